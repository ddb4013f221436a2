# Builds for Debian arm64 on another Debian machine: Debian's cross compiler
# (crossbuild-essential-arm64) against a root of Debian's arm64 packages made by scripts/sysroot,
# given as RECORDER_SYSROOT. Test programs run under the user-mode emulator with that root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(RECORDER_DEBIAN_ARCHITECTURE arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects read this file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RECORDER_SYSROOT)
if(NOT RECORDER_SYSROOT)
    message(FATAL_ERROR "Set RECORDER_SYSROOT to a root of Debian's arm64 packages "
                        "(scripts/sysroot arm64 PACKAGE... prints one)")
endif()
set(CMAKE_SYSROOT ${RECORDER_SYSROOT})

# Libraries, headers and CMake packages from the root only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files and puts the root before the paths they name.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# A library's own dependencies are looked up in the root when linking.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       " -Wl,-rpath-link,${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
       " -Wl,-rpath-link,${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")

find_program(RECORDER_QEMU qemu-aarch64-static)
if(RECORDER_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${RECORDER_QEMU} -L ${CMAKE_SYSROOT})
endif()
