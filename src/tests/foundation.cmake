# Tests of the foundation: runtime, command line, start-up, settings,
# templates and invariants.
tarvik_add_test(tarvik_runtime_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime_test.cpp
  LIBS tarvikapp)

tarvik_add_test(tarvik_cli_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_test.cpp
  LIBS tarvikapp)

tarvik_add_test(tarvik_settings_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/origin_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_test.cpp
  LIBS tarvikapp)
