# GGUF reader: header, typed metadata, tensor table and layout checks.
tarvik_add_test(tarviktok_gguf_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gguf_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  LIBS tarviktok tarviktesting_gguf)
