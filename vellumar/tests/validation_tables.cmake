tarvik_add_test(vellumar_rope_env_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rope_env_test.cpp
  LIBS vellumar)
tarvik_add_test(vellumar_layer_table_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/layer_table_test.cpp
  LIBS vellumar)
