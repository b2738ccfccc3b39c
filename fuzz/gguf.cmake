# Fuzzing of the GGUF reader (libFuzzer with ASan and UBSan; clang only).
#
# Build and run for 60 s:   fuzz/run-gguf-fuzz.sh 60
# That script configures a separate clang tree with -DTARVIK_FUZZ=ON. In an
# ordinary build the CTest test "fuzz.gguf_manifest" runs the script when
# clang++ is installed.
option(TARVIK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(TARVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARVIK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_executable(fuzz_gguf_manifest ${CMAKE_CURRENT_LIST_DIR}/gguf_manifest_fuzz.cpp)
  target_compile_options(fuzz_gguf_manifest PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_gguf_manifest PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_gguf_manifest PRIVATE tarviktok)

  add_executable(gguf_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/gguf_fuzz_seeds.cpp)
  target_link_libraries(gguf_fuzz_seeds PRIVATE tarviktesting_gguf)
elseif(TARVIK_BUILD_TESTS)
  find_program(TARVIK_CLANGXX clang++)
  if(TARVIK_CLANGXX)
    add_test(NAME fuzz.gguf_manifest
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-gguf-fuzz.sh 60 ${PROJECT_BINARY_DIR}/fuzz-tree)
    set_tests_properties(fuzz.gguf_manifest PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77 LABELS fuzz)
  endif()
endif()
