# Layer V1, output head, INT4 KV and context-shift kernels.
tarvik_add_test(vellumar_layer_kernels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_kernels_test.cpp ${CMAKE_CURRENT_LIST_DIR}/layer_kernels_cases_test.cpp
  LIBS vellumar vellumar_observe tarviktesting_fixtures)
# A tiny model's forward pass by hand-dispatched kernels against a double
# reference.
tarvik_add_test(vellumar_layer_forward_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_forward_test.cpp
  LIBS vellumar vellumar_observe tarviktesting_fixtures)
