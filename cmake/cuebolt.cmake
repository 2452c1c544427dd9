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
    set_target_properties(cuebolt_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# cuebolt_tests(NAME [SERIAL] DEPS ...): one GoogleTest binary for the *_test.cpp files
# of a tests/ folder; every test case is registered with CTest. SERIAL: each case runs
# alone (tests that act on a display as a user would, with its timing).
function(cuebolt_tests name)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS;EXTRA" ${ARGN})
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
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    CUEBOLT_TEST_ASSETS_DIR="${PROJECT_SOURCE_DIR}/tests/assets"
    CUEBOLT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 240)
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(WIN32)
    # Under Wine a process costs a fraction of a second to start: the binary runs
    # once with all its cases.
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
