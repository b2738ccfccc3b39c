# Tests of the foundation: runtime, command line, start-up, settings,
# templates and invariants.
tarvik_add_test(tarvik_runtime_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime_test.cpp
  LIBS tarvikapp)
