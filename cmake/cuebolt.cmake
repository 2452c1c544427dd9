# Precompiled headers: the standard library and the outside libraries nearly every
# file includes are parsed once per build instead of once per translation unit. One
# header serves the libraries, the program and the benchmarks, another (the same plus
# GoogleTest) the test binaries and their helpers; each is made by a
# target of its own and reused by the others, whose flags are the same. Only outside
# headers go in: a change to our own headers never remakes them, and no file sees a
# name of ours it does not include. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns them off
# (scripts/naming.sh does, as clang cannot read GCC's precompiled headers).
set(CUEBOLT_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# cuebolt_pch_owner(NAME HEADERS ... DEPS ... [OPTIONS ...]): a target that only makes
# the precompiled header of HEADERS, compiled with the flags DEPS give and OPTIONS.
function(cuebolt_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Compiled only for the precompiled header it brings.\n")
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# cuebolt_use_pch(TARGET OWNER): TARGET's files start from OWNER's precompiled header.
# The code under tests/ and under bench/ is compiled with other optimisation or debug
# flags than the libraries (CUEBOLT_TEST_CODE_OPTIONS, bench/CMakeLists.txt): GCC takes
# a header precompiled with other flags without a word, and its inline functions then
# keep the flags they were parsed with. So each of those folders has a header of its
# own, made with its flags, and a target may start only from its folder's.
function(cuebolt_use_pch target owner)
  get_target_property(dir ${target} SOURCE_DIR)
  cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
  if(rel MATCHES "^tests(/|$)")
    set(expected cuebolt_test_pch)
  elseif(rel MATCHES "^bench(/|$)")
    set(expected cuebolt_bench_pch)
  else()
    set(expected cuebolt_pch)
  endif()
  if(NOT owner STREQUAL expected)
    message(FATAL_ERROR "${target} (${rel}) may start only from ${expected}, not ${owner}")
  endif()
  if(TARGET ${owner})
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# cuebolt_platform_files(VAR): drops from the list in VAR the files of the other
# platform (*_windows.cpp on Linux; *_linux.cpp and *_posix.cpp on Windows).
function(cuebolt_platform_files var)
  set(files ${${var}})
  if(CUEBOLT_PLATFORM STREQUAL "windows")
    list(FILTER files EXCLUDE REGEX "_(linux|posix)(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# cuebolt_built_paths(TARGET NAME VALUE ...): paths of this build that TARGET needs at
# run time (the node program, say), as the constants built::NAME of
# tests/support/built_paths.h; VALUE may be a generator expression. They go into one
# small generated file rather than into flags of the target's sources: a flag holding
# the checkout's absolute path would make every one of them compile differently in
# each clone, and the compiler cache would reuse none.
function(cuebolt_built_paths target)
  set(body "#include \"support/built_paths.h\"\n\nnamespace built {\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs key value)
    string(APPEND body "const char* const ${key} = \"${value}\";\n")
  endwhile()
  string(APPEND body "}  // namespace built\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_built_paths.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# cuebolt_library(NAME DEPS ...): one library per internal/ folder, sources globbed,
# headers beside them, included as "NAME/header.h" from the internal/ root.
function(cuebolt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  cuebolt_platform_files(srcs)
  add_library(cuebolt_${name} STATIC ${srcs})
  target_include_directories(cuebolt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(cuebolt_${name} PUBLIC ${ARG_DEPS})
  if(CUEBOLT_UNITY)
    set_target_properties(cuebolt_${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${CUEBOLT_LIB_UNITY_BATCH})
  endif()
  cuebolt_use_pch(cuebolt_${name} cuebolt_pch)
endfunction()

# cuebolt_tests(NAME [SERIAL] DEPS ...): one GoogleTest binary for the *_test.cpp files
# of a tests/ folder; every test case is registered with CTest. SERIAL: each case runs
# alone (tests that act on a display as a user would, with its timing).
# WINDOWS_SHARDS N: on Windows the binary is registered as N runs (NAME_0 ...), each
# with a share of its cases; elsewhere it changes nothing.
function(cuebolt_tests name)
  cmake_parse_arguments(ARG "SERIAL" "WINDOWS_SHARDS" "DEPS;EXTRA" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  cuebolt_platform_files(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs} ${ARG_EXTRA})
  if(CUEBOLT_UNITY)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${CUEBOLT_TEST_UNITY_BATCH})
  endif()
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  cuebolt_use_pch(${name}_tests cuebolt_test_pch)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(props TIMEOUT 240)
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(WIN32 AND ARG_WINDOWS_SHARDS)
    # A binary too long to run whole in one go under Wine: GoogleTest's sharding
    # splits its cases into that many runs (every case in exactly one), which
    # `ctest -j` runs side by side.
    math(EXPR last "${ARG_WINDOWS_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name}_tests)
      # COST: the long runs start first, before CTest has timings of its own. The
      # time-out is for a hang: every run under Wine shares one wineserver, and the
      # longest shard took 180 s with two runs at once and 377 s with eight.
      set_tests_properties(${name}_${i} PROPERTIES TIMEOUT 1200 COST 100
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_WINDOWS_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  elseif(WIN32)
    # Under Wine a process costs a fraction of a second to start: the binary runs
    # once with all its cases.
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
