# Row-dot primitive against memory bandwidth and FMA peak (see the file head).
tarvik_add_bench(kernels_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernels_bench.cpp
  LIBS vellumar)
if(TARGET kernels_bench)
  # The bandwidth and FMA peak loops use AVX2 and FMA directly.
  target_compile_options(kernels_bench PRIVATE -mavx2 -mf16c -mfma -ffp-contract=off)
endif()
