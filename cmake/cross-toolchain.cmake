# SPDX-License-Identifier: MIT
# Cross-compiling with one of Debian's cross toolchains (g++-<triplet>), the
# tests run under qemu-user. Set, as cache variables:
#   ROTAMO_TRIPLET      the GNU triplet, e.g. arm-linux-gnueabihf
#   ROTAMO_QEMU         the qemu-user program, e.g. qemu-arm; empty where
#                       the host runs the target's code itself (i386 on
#                       x86_64), which it then does through the target's
#                       own dynamic loader
#   ROTAMO_CROSS_FLAGS  flags for every compile, e.g. -D_TIME_BITS=64
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     ROTAMO_TRIPLET ROTAMO_QEMU ROTAMO_CROSS_FLAGS)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${ROTAMO_TRIPLET}")
set(CMAKE_C_COMPILER ${ROTAMO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ROTAMO_TRIPLET}-g++)
string(APPEND CMAKE_C_FLAGS_INIT " ${ROTAMO_CROSS_FLAGS}")
string(APPEND CMAKE_CXX_FLAGS_INIT " ${ROTAMO_CROSS_FLAGS}")
set(CMAKE_FIND_ROOT_PATH /usr/${ROTAMO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(ROTAMO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROTAMO_QEMU} -L /usr/${ROTAMO_TRIPLET})
else()
  file(GLOB _loader /usr/${ROTAMO_TRIPLET}/lib/ld-linux*.so.*)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_loader}
      --library-path /usr/${ROTAMO_TRIPLET}/lib)
endif()
