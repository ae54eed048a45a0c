# Cross-builds for 32-bit Windows with Debian's MinGW-w64 (packages g++-mingw-w64-i686-posix and
# binutils-mingw-w64-i686). The -posix compilers are the ones whose C++ library builds GoogleTest;
# the -win32 ones lack std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Not the build machine's own GoogleTest (Debian's libgtest-dev), which is built for Linux.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
