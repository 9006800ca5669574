# Helpers that give every target of ours the same flags, include root and
# precompiled header (shared through REUSE_FROM so it is built once).

set(MRVN_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)
# GCC 12 reports a false mismatched-new-delete on Asio coroutine frames.
set(MRVN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(MRVN_FUZZ)
  # The warning set is tuned for GCC; clang's own findings do not stop the
  # fuzz build.
  list(APPEND MRVN_WARNINGS -Wno-error)
endif()

function(mrvn_common target)
  target_compile_options(${target} PRIVATE ${MRVN_WARNINGS})
  target_include_directories(${target} PUBLIC ${MRVN_SRC_ROOT})
  # The precompiled header is built with boost_net's definitions.
  target_link_libraries(${target} PRIVATE boost_net)
  if(TARGET mrvn_pch AND NOT target STREQUAL "mrvn_pch")
    target_precompile_headers(${target} REUSE_FROM mrvn_pch)
  endif()
endfunction()

# mrvn_library(<name> SOURCES ... [DEPS ...])
function(mrvn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  mrvn_common(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MRVN_CORE_LIBRARIES ${name})
endfunction()

# Unit test programs can be left out of a tree's default build and its tests
# (CI runs them under the sanitizers, and only the integration programs in the
# plain build). Each test case is its own CTest test, unless the tree asks for
# one test per program: a sanitizer's start-up then costs once per program
# instead of once per case.
option(MRVN_BUILD_UNIT_TESTS "Build the unit test programs" ON)
option(MRVN_TEST_PER_PROGRAM "Register each test program as one CTest test" OFF)

# mrvn_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENVIRONMENT VAR=value ...])
function(mrvn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  mrvn_common(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT MRVN_BUILD_UNIT_TESTS AND ARG_LABELS STREQUAL "unit")
    # Kept as a target (others name it), built only when asked for.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(props LABELS "${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(MRVN_TEST_PER_PROGRAM)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ${props} TIMEOUT 1800)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} TIMEOUT 300)
  endif()
endfunction()

# Adds every direct subfolder of `dir` that has a CMakeLists.txt, in name
# order, so that areas can be added without editing a shared list.
function(mrvn_add_subdirectories dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
