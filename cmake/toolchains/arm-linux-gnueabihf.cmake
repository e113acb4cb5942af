# 32-bit ARM, hard-float ABI (the controller): Debian g++-arm-linux-gnueabihf
# with the armhf architecture's libraries, tests under qemu-arm.
set(GLACIO_CROSS_TRIPLET arm-linux-gnueabihf)
set(GLACIO_CROSS_PROCESSOR arm)
set(GLACIO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# GCC notes on 32-bit ARM that the way some library types are passed changed
# in GCC 7.1. The plugin and its host are built by the same compiler, so the
# note says nothing here and only buries real diagnostics.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
