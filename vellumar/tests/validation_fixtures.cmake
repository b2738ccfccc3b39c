tarvik_add_test(vellumar_fixture_generator_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures_test.cpp
  LIBS vellumar tarviktesting_fixtures)
