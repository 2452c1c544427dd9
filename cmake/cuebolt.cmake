# cuebolt_library(NAME DEPS ...): one library per internal/ folder, sources globbed,
# headers beside them, included as "NAME/header.h" from the internal/ root.
function(cuebolt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
