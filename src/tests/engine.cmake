# The inference service: stop buffer and hooks, the SafeTensors engine and
# the format adapter, the GPU engine and its loaded model (real stories model
# and fixture models), and the start-up warm-up.
tarvik_add_test(engine_stop_buffer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_stop_buffer_test.cpp
  LIBS tarvikapp)

tarvik_add_test(engine_safetensors_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_safetensors_test.cpp
  LIBS tarvikapp)

tarvik_add_test(engine_gpu_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_gpu_test.cpp
  LIBS tarvikapp tarviktesting_fixtures)

tarvik_add_test(engine_warmup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_warmup_test.cpp
  LIBS tarvikapp)

# Runs the built program.
tarvik_add_test(engine_program_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_program_test.cpp
  LIBS tarvikcommon tarviktesting_fixtures)
if(TARGET engine_program_tests AND TARGET tarvik)
  add_dependencies(engine_program_tests tarvik)
endif()

# Generated text over real vocabularies: token bytes joined into whole
# characters on the generation path.
tarvik_add_test(engine_token_text_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_token_text_test.cpp
  LIBS tarvik_http_test_support)
