# The libraries of the Windows build. Debian packages no MinGW build of Boost, fmt,
# nlohmann/json or GoogleTest, but their headers (and GoogleTest's sources) are
# platform-neutral: the host's copies are used from a folder that holds only them,
# so no Linux system header can be picked up. The targets carry the names the Linux
# build gets from find_package, so the libraries' CMake files do not care which
# platform they are built for. OpenSSL has no Windows build here: the crypto code has a
# Windows implementation of its own (files named *_windows.cpp).
set(CUEBOLT_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${CUEBOLT_HOST_INCLUDE})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${CUEBOLT_HOST_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${CUEBOLT_HOST_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

find_package(Threads REQUIRED)
# Linked statically like the runtimes: the program needs no DLL beside it.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED)
# Windows 10 is the oldest system the program runs on.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# -isystem: warnings inside these headers are theirs, not ours.
target_include_directories(Boost::headers SYSTEM INTERFACE ${CUEBOLT_HOST_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CUEBOLT_HOST_INCLUDE})

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${CUEBOLT_HOST_INCLUDE})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# The platform's own crypto (BCrypt) in place of OpenSSL.
add_library(cuebolt_platform_crypto INTERFACE)
target_link_libraries(cuebolt_platform_crypto INTERFACE bcrypt)

if(BUILD_TESTING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  # Its own CMake names the targets GTest::gtest, GTest::gmock and so on.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
