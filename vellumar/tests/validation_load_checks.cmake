tarvik_add_test(vellumar_load_checks_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/load_checks_test.cpp
  LIBS vellumar tarviktesting_fixtures)
