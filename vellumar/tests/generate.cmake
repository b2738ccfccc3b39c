tarvik_add_test(vellumar_generate_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/generate_test.cpp
  LIBS vellumar tarviktesting_fixtures tarviktesting_env)
tarvik_add_test(vellumar_forward_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/forward_test.cpp
  LIBS vellumar tarviktesting_fixtures tarviktesting_env)
tarvik_add_test(vellumar_drivers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/drivers_test.cpp
  LIBS vellumar)
tarvik_add_test(vellumar_determinism_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/determinism_test.cpp
  LIBS vellumar tarviktesting_fixtures tarviktesting_env)
