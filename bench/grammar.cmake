# Developer grammar over a 150,000-token vocabulary: building the piece index
# once per request, the mask per step, and a whole constrained walk.
tarvik_add_bench(grammar_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grammar_bench.cpp
  LIBS vellumar tarviktesting_gguf)
