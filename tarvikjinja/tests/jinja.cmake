tarvik_add_test(tarvikjinja_reference_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/corpus_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fuzz_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reference_support.cpp
  LIBS tarvikjinja nlohmann_json::nlohmann_json)

tarvik_add_test(tarvikjinja_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
  LIBS tarvikjinja)
