tarvik_add_bench(sampler_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_bench.cpp LIBS vellumar)
