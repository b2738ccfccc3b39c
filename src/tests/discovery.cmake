# Model discovery, Ollama stores, the registry and the list/discover listings.
tarvik_add_test(discovery_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/discovery_paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/discovery_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/discovery_ollama_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console_list_test.cpp
  LIBS tarvikapp tarviktesting_gguf)
# The listing tests also run the built program.
if(TARGET discovery_test AND TARGET tarvik)
  add_dependencies(discovery_test tarvik)
endif()
