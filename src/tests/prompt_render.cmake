# Tests of prompt rendering: family choice, fallback formats, thinking rules,
# strict and falling-back entries, the render guard.
tarvik_add_test(tarvik_prompt_render_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/prompt_render_test.cpp
  LIBS tarvikapp)
