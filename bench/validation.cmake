tarvik_add_bench(vellumar_validation_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/validation_bench.cpp
  LIBS vellumar tarviktesting_fixtures)
