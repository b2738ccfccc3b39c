tarvik_add_test(vellumar_descriptor_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/descriptor_test.cpp
  LIBS vellumar tarviktesting_fixtures)
