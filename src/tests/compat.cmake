# Compatibility endpoints: request records and helpers, then the endpoints
# over HTTP against a fake engine.
tarvik_add_test(compat_record_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compat_records_test.cpp
  LIBS tarvikapp)

tarvik_add_test(compat_endpoint_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compat_endpoints_test.cpp
  LIBS tarvik_http_test_support tarviktesting_gguf)

tarvik_add_test(compat_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compat_model_test.cpp
  LIBS tarvik_http_test_support)

# The official client libraries (npm, pinned by compat_clients/package-lock.json)
# as test clients.
tarvik_add_test(compat_client_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compat_client_test.cpp
  LIBS tarvik_http_test_support)
