tarvik_add_test(vellumar_controls_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_grammar_test.cpp ${CMAKE_CURRENT_LIST_DIR}/controls_sievo_test.cpp
  LIBS vellumar)
