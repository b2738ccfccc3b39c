tarvik_add_test(vellumar_gpu_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_load_test.cpp
  LIBS vellumar tarviktesting_fixtures tarviktesting_env)
