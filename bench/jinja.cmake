tarvik_add_bench(bench_jinja
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jinja_bench.cpp
  LIBS tarvikjinja)
if(TARGET bench_jinja)
  target_compile_definitions(bench_jinja PRIVATE TARVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
