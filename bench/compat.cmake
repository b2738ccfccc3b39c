# Chat streaming: the cost of one token chunk (written by the chunk writer,
# against the same record built as an ordered JSON value).
tarvik_add_bench(compat_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/compat_bench.cpp LIBS tarvikapp)
