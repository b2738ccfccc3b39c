# Model discovery over generated folder trees.
tarvik_add_bench(discovery_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cpp LIBS tarvikapp)
