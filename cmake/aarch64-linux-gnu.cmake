# Cross build for 64-bit ARM Linux (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu, against a Debian arm64 root that holds the build's
# -dev packages: its headers, libraries, CMake packages and pkg-config files
# are the ones the programs are built and linked against. The compiler and
# the root must come from the same Debian release, so that the C++ library
# the programs are compiled against is the one they run with.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DQUILLVANE_SYSROOT=/path/to/the/arm64/root
#
# scripts/arm64.sh makes the root and calls this. The test programs cannot
# run where they are built: CTest runs them inside the root, where the
# kernel's binfmt handler hands them to qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT QUILLVANE_SYSROOT)
  message(FATAL_ERROR "QUILLVANE_SYSROOT must name a Debian arm64 root with the build's -dev packages")
endif()
# try_compile's projects read this file again: hand them the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLVANE_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${QUILLVANE_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and packages from the root alone; programs (gzip,
# pkg-config) from the machine that builds.
set(CMAKE_FIND_ROOT_PATH ${QUILLVANE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUILLVANE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUILLVANE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUILLVANE_SYSROOT}/usr/share/pkgconfig")
