# Cross builds with Debian's cross compilers (g++-<triplet>) and a sysroot of the target's
# libraries unpacked by tools/cross-sysroot.sh. Included by the per-target toolchain files, which
# set BLEMESHD_CROSS_TRIPLET, BLEMESHD_CROSS_PROCESSOR and BLEMESHD_CROSS_QEMU:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#         -DBLEMESHD_CROSS_SYSROOT=$PWD/build-s390x/sysroot/root
# The tests run under the target's user-mode emulator (qemu-<arch>-static) through CTest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${BLEMESHD_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${BLEMESHD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BLEMESHD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BLEMESHD_CROSS_TRIPLET})

# try_compile projects read the toolchain file again and need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BLEMESHD_CROSS_SYSROOT)
if(NOT BLEMESHD_CROSS_SYSROOT)
  if(DEFINED ENV{BLEMESHD_CROSS_SYSROOT})
    set(BLEMESHD_CROSS_SYSROOT $ENV{BLEMESHD_CROSS_SYSROOT})
  else()
    message(FATAL_ERROR "Set BLEMESHD_CROSS_SYSROOT to the sysroot of tools/cross-sysroot.sh")
  endif()
endif()
# Kept in the environment for the try_compile runs, which do not see the cache.
set(ENV{BLEMESHD_CROSS_SYSROOT} ${BLEMESHD_CROSS_SYSROOT})

# The cross compiler's own C library lives in /usr/<triplet>; the sysroot adds the rest.
set(CMAKE_FIND_ROOT_PATH ${BLEMESHD_CROSS_SYSROOT} /usr/${BLEMESHD_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# After the compiler's own directories, so libstdc++'s #include_next still finds the C library.
set(_blemeshd_cross_includes
  "-idirafter ${BLEMESHD_CROSS_SYSROOT}/usr/include/${BLEMESHD_CROSS_TRIPLET} -idirafter ${BLEMESHD_CROSS_SYSROOT}/usr/include")
# BLEMESHD_CROSS_CPU_FLAGS: what a toolchain file adds to pick the target's CPU.
set(CMAKE_C_FLAGS_INIT "${BLEMESHD_CROSS_CPU_FLAGS} ${_blemeshd_cross_includes}")
set(CMAKE_CXX_FLAGS_INIT "${BLEMESHD_CROSS_CPU_FLAGS} ${_blemeshd_cross_includes}")
set(_blemeshd_cross_libdir ${BLEMESHD_CROSS_SYSROOT}/usr/lib/${BLEMESHD_CROSS_TRIPLET})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_blemeshd_cross_libdir} -Wl,-rpath,${_blemeshd_cross_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_blemeshd_cross_libdir}")

set(ENV{PKG_CONFIG_LIBDIR} ${_blemeshd_cross_libdir}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${BLEMESHD_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# QEMU_LD_PREFIX rather than -L: a program the tests start (the daemon, the simulators) runs
# under the same emulator through binfmt_misc, and finds the target's loader through it too.
find_program(BLEMESHD_CROSS_QEMU_PROGRAM ${BLEMESHD_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_COMMAND} -E env QEMU_LD_PREFIX=/usr/${BLEMESHD_CROSS_TRIPLET} ${BLEMESHD_CROSS_QEMU_PROGRAM})
