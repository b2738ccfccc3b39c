# One full 1.1B-shaped layer through the Layer V1 kernels (decode at
# contexts 2, 512 and 1500 and a 512-token micro-batch, Q4_0 and Q8_0).
tarvik_add_bench(layer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_bench.cpp
  LIBS vellumar)
