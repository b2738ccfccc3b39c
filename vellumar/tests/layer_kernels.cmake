# Layer V1, output head, INT4 KV and context-shift kernels.
tarvik_add_test(vellumar_layer_kernels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_kernels_test.cpp
  LIBS vellumar tarviktesting_fixtures)
