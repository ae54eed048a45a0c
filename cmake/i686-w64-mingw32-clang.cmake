# Cross-builds for 32-bit Windows with LLVM: clang, lld and llvm-windres (Debian's packages clang,
# lld and llvm), on the MinGW-w64 headers and libraries that GCC's packages install
# (g++-mingw-w64-i686-posix brings them, and the C++ library that GoogleTest needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_SYSROOT /usr/${triple})

# Debian puts llvm-windres on PATH only under a versioned name (llvm-windres-14 on Debian 12,
# llvm-windres-19 on Debian 13); llvm-config, which the llvm package links to its version's, says
# where the plain one is. It preprocesses with clang for the target that --target names (pe-i386:
# this one); without it, for x86_64, and finds no windows.h.
execute_process(COMMAND llvm-config --bindir OUTPUT_VARIABLE llvm_bin OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_RC_COMPILER ${llvm_bin}/llvm-windres)
set(CMAKE_RC_FLAGS_INIT --target=pe-i386)

# clang does not take Debian's versioned -posix folders for a GCC version directory (clang 14 and
# 12-posix on Debian 12, clang 19 and 14-posix on Debian 13), so it finds neither GCC's C++ headers
# nor its libraries (libstdc++, libgcc): GCC itself says where they are. Their posix
# threads are a library of their own, which GCC's driver adds to every link; so does this file,
# since lld takes archives in any order.
execute_process(COMMAND ${triple}-g++-posix -print-libgcc-file-name OUTPUT_VARIABLE libgcc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_lib ${libgcc} DIRECTORY)
set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${gcc_lib}/include/c++ -isystem ${gcc_lib}/include/c++/${triple} -isystem ${gcc_lib}/include/c++/backward")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${gcc_lib} -lpthread")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Not the build machine's own GoogleTest (Debian's libgtest-dev), which is built for Linux.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
