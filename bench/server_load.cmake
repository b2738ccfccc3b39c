# Load test of the HTTP server: keep-alive connections on /health.
tarvik_add_bench(server_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_load.cpp LIBS tarvikapp)
