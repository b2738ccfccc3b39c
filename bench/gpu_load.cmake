# The GPU model load on the CPU device: the stories model and a generated
# quantised model with a large vocabulary (output-head decode dominates).
tarvik_add_bench(gpu_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_load_bench.cpp LIBS vellumar tarviktesting_fixtures)
