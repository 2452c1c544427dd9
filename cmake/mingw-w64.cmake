# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads
# flavour, which std::thread and std::mutex need). scripts/windows.sh uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CUEBOLT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CUEBOLT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CUEBOLT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CUEBOLT_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CUEBOLT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs run from a copied folder on a machine with no MinGW runtime: link the
# C and C++ runtimes and winpthreads statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests and tools of the build run under Wine (cmake/wine-run.sh says how).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# GCC 12 reports copies inlined from MinGW's string and wide-character headers as
# out of bounds, or as reading past their source, when they come through a
# precompiled header (a literal joined to a std::string, for one), where no such copy
# is; the Linux builds keep these checks.
set(CMAKE_CXX_FLAGS_INIT "-Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow")
