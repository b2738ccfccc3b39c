# tarvik_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; every test case becomes its own CTest test.
function(tarvik_add_test name)
  if(NOT TARVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests find fixtures, the shared test models and built programs through
  # these paths.
  target_compile_definitions(${name} PRIVATE
    TARVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARVIK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TARVIK_SHARED_MODELS_DIR="${TARVIK_SHARED_MODELS_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    ${ARG_PROPERTIES})
endfunction()

# tarvik_add_bench(<name> SOURCES <files...> LIBS <targets...>)
# The real test models (stories260K) ship in models/ of the checkout;
# TARVIK_SHARED_MODELS_DIR names another folder holding the same files.
if(NOT TARVIK_SHARED_MODELS_DIR)
  set(TARVIK_SHARED_MODELS_DIR "${PROJECT_SOURCE_DIR}/models")
endif()

function(tarvik_add_bench name)
  if(NOT TARVIK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE TARVIK_SHARED_MODELS_DIR="${TARVIK_SHARED_MODELS_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# Kernel translation units follow a strict numeric contract: no contraction of
# a*b+c into FMA and no fast-math, so vectorised code matches scalar code bit
# for bit.
function(tarvik_strict_fp target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()

# tarvik_module(<target> [DEPS <targets...>] [STRICT_FP])
# A library made of every .cpp under src/ of the current folder, with public
# headers under include/. Test and benchmark definitions of the module live in
# tests/*.cmake (each included here), so several areas of one module can add
# their own test programs independently.
function(tarvik_module target)
  cmake_parse_arguments(ARG "STRICT_FP" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC tarvikcommon ${ARG_DEPS})
    if(ARG_STRICT_FP)
      tarvik_strict_fp(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE tarvikcommon ${ARG_DEPS})
  endif()
  tarvik_include_parts(${CMAKE_CURRENT_SOURCE_DIR}/tests)
endfunction()

# Includes every *.cmake file of a folder (sorted), if the folder exists.
macro(tarvik_include_parts dir)
  file(GLOB _tarvik_parts CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT _tarvik_parts)
  foreach(_part IN LISTS _tarvik_parts)
    include(${_part})
  endforeach()
endmacro()
