# Cross build for 64-bit ARM Linux with Debian's toolchain; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# Found here so that a machine without them is told which packages bring them.
find_program(TAMBERLY_AARCH64_CC aarch64-linux-gnu-gcc)
find_program(TAMBERLY_AARCH64_CXX aarch64-linux-gnu-g++)
if(NOT TAMBERLY_AARCH64_CC OR NOT TAMBERLY_AARCH64_CXX)
  message(FATAL_ERROR "The AArch64 cross build needs Debian's cross compiler, and its tests qemu: "
    "apt-get install --no-install-recommends g++-aarch64-linux-gnu qemu-user")
endif()
set(CMAKE_C_COMPILER ${TAMBERLY_AARCH64_CC})
set(CMAKE_CXX_COMPILER ${TAMBERLY_AARCH64_CXX})
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The LV2 headers are architecture-independent and live in the host's /usr/include.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
