# 64-bit ARM: Debian g++-aarch64-linux-gnu with the arm64 architecture's
# libraries, tests under qemu-aarch64.
set(GLACIO_CROSS_TRIPLET aarch64-linux-gnu)
set(GLACIO_CROSS_PROCESSOR aarch64)
set(GLACIO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
