tarvik_add_test(vellumar_spec_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/spec_test.cpp
  LIBS vellumar)
