# 32-bit little-endian MIPS, the CPU of most routers (MIPS 24Kc class, MIPS32 release 2): no
# 8-byte atomics, so a 64-bit std::atomic would call libatomic, which nothing here links; such a
# use fails this build's link. Loads must be aligned: qemu raises SIGBUS on an unaligned one.
set(BLEMESHD_CROSS_TRIPLET mipsel-linux-gnu)
set(BLEMESHD_CROSS_PROCESSOR mipsel)
set(BLEMESHD_CROSS_QEMU qemu-mipsel-static)
set(BLEMESHD_CROSS_CPU_FLAGS "-march=24kc")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
