tarvik_add_test(rulewright_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_test.cpp ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
  LIBS rulewright)
