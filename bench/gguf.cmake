# GGUF reader: metadata and tensor table of a generated file shaped like a
# real 1B model (150,000-token vocabulary with merges, 200+ tensors).
tarvik_add_bench(gguf_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gguf_bench.cpp
  LIBS tarviktok tarviktesting_gguf)
