# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which std::thread and std::mutex need).
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DCMAKE_PREFIX_PATH=/path/to/windows/dependencies
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSSIMAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSSIMAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSSIMAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OSSIMAR_MINGW_TRIPLET}-windres)

# Look for Windows libraries only in the MinGW tree and in the prefixes the
# caller names; build tools (python3) still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${OSSIMAR_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets ctest and gtest discovery run the test executable through wine.
find_program(OSSIMAR_WINE wine)
if(OSSIMAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSSIMAR_WINE})
endif()
