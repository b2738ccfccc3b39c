tarvik_add_test(vellumar_admission_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/admission_test.cpp
  LIBS vellumar tarviktesting_fixtures)
