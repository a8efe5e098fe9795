# 32-bit ARM (armhf): 32-bit longs, pointers and time_t on a 64-bit file offset build.
set(BLEMESHD_CROSS_TRIPLET arm-linux-gnueabihf)
set(BLEMESHD_CROSS_PROCESSOR arm)
set(BLEMESHD_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
