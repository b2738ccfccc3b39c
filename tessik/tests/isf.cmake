tarvik_add_test(tessik_isf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/isf_test.cpp LIBS tessik)
