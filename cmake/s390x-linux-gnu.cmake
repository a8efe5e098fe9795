# 64-bit big-endian (IBM Z): the byte-order check of the test suite.
set(BLEMESHD_CROSS_TRIPLET s390x-linux-gnu)
set(BLEMESHD_CROSS_PROCESSOR s390x)
set(BLEMESHD_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
