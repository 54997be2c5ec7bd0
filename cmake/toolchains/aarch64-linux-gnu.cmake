# Cross-compiles for 64-bit Arm Linux with Debian's cross compilers (g++-aarch64-linux-gnu) and
# runs the built programs (tests, test discovery) under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's C library and loader, where the emulator looks them up.
set(QUORVANE_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH
    "Where the AArch64 C and C++ libraries live, for the emulator")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QUORVANE_AARCH64_SYSROOT})

# Programs (Python, code generators) come from the host; libraries and headers from the target.
set(CMAKE_FIND_ROOT_PATH ${QUORVANE_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
