# Tokenizers: vocabulary, the six algorithms, the encode entry, and the
# comparison with the packaged reference tokenizers.
if(TARVIK_BUILD_TESTS)
  add_library(tarviktok_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/vocab_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/hf_convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/reference_packages.cpp)
  target_include_directories(tarviktok_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tarviktok_test_support PUBLIC tarviktok tarviktesting_gguf nlohmann_json::nlohmann_json)
endif()

tarvik_add_test(tarviktok_tokenizer_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_vocab_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_entry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_spm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_bpe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_others_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_costs_test.cpp
  LIBS tarviktok_test_support)
if(TARVIK_BUILD_TESTS)
  target_include_directories(tarviktok_tokenizer_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endif()

tarvik_add_test(tarviktok_reference_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tokenizer_reference_test.cpp
  LIBS tarviktok_test_support ICU::uc
  PROPERTIES PROPERTIES TIMEOUT 900)
