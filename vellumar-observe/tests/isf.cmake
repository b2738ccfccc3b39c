tarvik_add_test(vellumar_observe_isf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/isf_rules_test.cpp LIBS vellumar_observe)
