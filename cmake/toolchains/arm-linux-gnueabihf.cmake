# 32-bit ARM, hard-float ABI (the controller): Debian g++-arm-linux-gnueabihf
# with the armhf architecture's libraries, tests under qemu-arm.
set(GLACIO_CROSS_TRIPLET arm-linux-gnueabihf)
set(GLACIO_CROSS_PROCESSOR arm)
set(GLACIO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
