tarvik_add_test(sievo_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automaton_test.cpp ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS sievo)
