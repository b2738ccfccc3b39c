tarvik_add_test(vellumar_chunk_plan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/chunk_plan_test.cpp
  LIBS vellumar)
