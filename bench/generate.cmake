# Generation on the CPU device: decode steps and chunked prefill, on the
# stories model and on a generated quantised model.
tarvik_add_bench(generate_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/generate_bench.cpp LIBS vellumar tarviktesting_fixtures)
