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
# ar, nm, objdump, strip and the rest are found by the compiler's prefix, so
# CMAKE_NM (the plugin's symbol check) is the cross nm that reads ARM objects.

# Libraries and package files from the cross sysroot and the system dirs, where
# the library architecture selects /usr/lib/<triplet>; the build machine's own
# libraries under /usr/lib/x86_64-linux-gnu are not searched. Header-only and
# architecture-independent packages (CLI11 in /usr/share/cmake) are shared.
set(CMAKE_LIBRARY_ARCHITECTURE ${GLACIO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${GLACIO_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's test discovery) run under qemu's user-mode
# emulator. With -L / they load the target architecture's own dynamic loader
# and C library (Debian's multiarch packages, /lib/<triplet>), the two from
# one package: the cross toolchain's copy under /usr/<triplet> is another
# build of the C library, and a program that starts a thread crashes when
# its loader and C library come from different builds.
find_program(GLACIO_QEMU ${GLACIO_CROSS_QEMU})
if(GLACIO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GLACIO_QEMU} -L /)
else()
  # Without the emulator the plugin and the suite still build; the tests are
  # then listed at test time, where they fail for want of it.
  get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
  if(NOT in_try_compile)
    message(WARNING "${GLACIO_CROSS_QEMU} not found (Debian package qemu-user): "
                    "the suite builds but cannot run on this machine")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GLACIO_CROSS_QEMU} -L /)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
