# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
#
# The compiler brings its own C library and libstdc++ (/usr/aarch64-linux-gnu). Everything else
# the link needs (Botan, its static archives, fmt and the header-only libraries) comes from a
# private sysroot of unpacked arm64 packages, made by scripts/setup-release.sh. The host's
# /usr/include and /usr/lib are never searched, so an amd64 header (Botan's build.h differs per
# architecture) cannot slip into the build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

get_filename_component(_tarnwick_source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(TARNWICK_ARM64_SYSROOT "${_tarnwick_source_dir}/build/release/sysroot-arm64"
    CACHE PATH "Unpacked arm64 packages that the aarch64 build links against")
if(NOT EXISTS "${TARNWICK_ARM64_SYSROOT}/usr/include/botan-2/botan/build.h")
  message(FATAL_ERROR "No arm64 sysroot at ${TARNWICK_ARM64_SYSROOT}: run scripts/setup-release.sh")
endif()

set(CMAKE_FIND_ROOT_PATH "${TARNWICK_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and prefixes their -I and -L paths with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TARNWICK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TARNWICK_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARNWICK_ARM64_SYSROOT}")

find_program(TARNWICK_QEMU_AARCH64 qemu-aarch64-static)
if(TARNWICK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARNWICK_QEMU_AARCH64}")
endif()
