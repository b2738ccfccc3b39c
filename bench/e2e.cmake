# End-to-end generation on a generated 1.1B-shaped model (Q4_0, Q8_0):
# prefill and decode rates, fractions of the in-run bandwidth and FMA peak,
# cold time to first token and peak RSS.
tarvik_add_bench(e2e_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cpp LIBS vellumar tarviktesting_fixtures)
