# Shared part of the Debian cross toolchains. The including file sets
# GLACIO_CROSS_TRIPLET (the GNU triplet, also Debian's multiarch directory
# name), GLACIO_CROSS_PROCESSOR and GLACIO_CROSS_QEMU (the user-mode emulator).
#
# Compiler and binutils come from Debian's cross packages (g++-<triplet>);
# libraries (JsonCpp, Boost, GoogleTest) come from the target architecture's
# own -dev packages, installed through multiarch under /usr/lib/<triplet>.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${GLACIO_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${GLACIO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GLACIO_CROSS_TRIPLET}-g++)

# Packages and libraries only from the cross sysroot and the target's multiarch
# directories: /usr/lib/<triplet> is searched because the library architecture
# is set; the build machine's own x86-64 libraries are never picked up.
set(CMAKE_LIBRARY_ARCHITECTURE ${GLACIO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${GLACIO_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's test discovery at build time) run under
# qemu's user-mode emulator; -L points it at the target's dynamic loader and C
# library, and libraries it does not find there come from /usr/lib/<triplet>.
find_program(GLACIO_QEMU ${GLACIO_CROSS_QEMU})
if(NOT GLACIO_QEMU)
  message(WARNING "${GLACIO_CROSS_QEMU} not found (Debian package qemu-user): "
                  "the suite can be built but not run on this machine")
  set(GLACIO_QEMU ${GLACIO_CROSS_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${GLACIO_QEMU} -L /usr/${GLACIO_CROSS_TRIPLET})
