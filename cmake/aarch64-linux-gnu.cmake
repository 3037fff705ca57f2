# Cross-builds for 64-bit Arm with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the target's own libraries from Debian's
# arm64 packages (dpkg --add-architecture arm64; libseccomp-dev:arm64,
# libgtest-dev:arm64 for the tests), found in their multiarch folder:
#   cmake --preset serve-arm64   (or: cmake --toolchain cmake/aarch64-linux-gnu.cmake ...)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The package's architecture, in Debian's name for it.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
# Headers and libraries from the target's folders (and /usr/include, which
# multiarch shares), programs from the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
