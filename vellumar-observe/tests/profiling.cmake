tarvik_add_test(vellumar_observe_profiling_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiling_test.cpp
  LIBS vellumar_observe)
