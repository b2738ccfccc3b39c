tarvik_add_test(vellumar_metadata_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/metadata_test.cpp
  LIBS vellumar tarviktesting_fixtures)
