# Cross-build for the camera's own architecture, 32-bit ARMv7 with hard float
# (Debian's armhf), with Debian's cross toolchain (package crossbuild-essential-armhf):
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#
# Test programs run on the build machine under qemu-user (package qemu-user), called
# explicitly because a machine need not have binfmt handlers registered; -L points it
# at the target's C library. ctest and gtest_discover_tests go through it unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARMHF_TRIPLET arm-linux-gnueabihf)
set(ARMHF_SYSROOT /usr/${ARMHF_TRIPLET})
set(CMAKE_C_COMPILER ${ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARMHF_TRIPLET}-g++)

find_program(ARMHF_QEMU qemu-arm)
if(NOT ARMHF_QEMU)
  message(FATAL_ERROR "qemu-arm not found (package qemu-user): the armhf tests run under it")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ARMHF_QEMU} -L ${ARMHF_SYSROOT})

# Libraries and headers from the target's tree only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH ${ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
