# HTTP layer and server tests.
tarvik_add_test(json_record_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_record_test.cpp
  LIBS tarvikapp)

if(TARVIK_BUILD_TESTS)
  add_library(tarvik_http_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/http_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/token_script.cpp)
  target_link_libraries(tarvik_http_test_support PUBLIC tarvikapp tarviktok_test_support)
  target_include_directories(tarvik_http_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(tarvik_http_test_support PRIVATE TARVIK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TARVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TARVIK_SHARED_MODELS_DIR="${TARVIK_SHARED_MODELS_DIR}")
endif()

tarvik_add_test(server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  LIBS tarvik_http_test_support)

# The serve command through the built program. The tests share the port range
# of the automatic address choice, so they run one at a time.
tarvik_add_test(serve_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp
  LIBS tarvik_http_test_support
  PROPERTIES PROPERTIES RESOURCE_LOCK tarvik_serve_ports)

tarvik_add_test(generate_endpoint_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/generate_test.cpp
  LIBS tarvik_http_test_support)

# Clients that leave, against an engine that runs one generation at a time.
tarvik_add_test(disconnect_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/disconnect_test.cpp
  LIBS tarvik_http_test_support)
