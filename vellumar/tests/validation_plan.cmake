tarvik_add_test(vellumar_plan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/plan_test.cpp
  LIBS vellumar tarviktesting_fixtures)
