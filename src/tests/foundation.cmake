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

tarvik_add_test(tarvik_startup_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup_test.cpp
  LIBS tarvikapp tarviktesting_env)

# Runs the built program.
tarvik_add_test(tarvik_program_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/program_test.cpp
  LIBS tarvikcommon)
if(TARGET tarvik_program_tests AND TARGET tarvik)
  add_dependencies(tarvik_program_tests tarvik)
endif()
