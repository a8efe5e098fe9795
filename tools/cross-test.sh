#!/bin/bash
# Builds the tests for another CPU with Debian's cross compiler and runs them under its user-mode
# emulator: s390x is big-endian, armhf is 32-bit, mipsel is a router's 32-bit MIPS (no 8-byte
# atomics, no unaligned loads).
#
#   tools/cross-test.sh ARCH BUILD_DIR [ctest arguments]     ARCH: s390x, armhf or mipsel
#
# The target's libraries come from tools/cross-sysroot.sh, into BUILD_DIR/sysroot. The test
# programs run under qemu through CTest. The integration tests start the daemon and the
# simulators themselves, which needs the kernel to hand those programs to qemu as well: the
# tests then run in a user namespace of their own with a private binfmt_misc instance (Linux 6.7
# and later), so nothing is registered for the rest of the machine. Where no such namespace can
# be made, only the tests that start no program of the target run, and the script says so.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 s390x|armhf|mipsel BUILD_DIR [ctest arguments]" >&2
    exit 2
fi
arch=$1
build=$2
shift 2
case $arch in
s390x) triplet=s390x-linux-gnu qemu=qemu-s390x-static binfmt=qemu-s390x ;;
armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm-static binfmt=qemu-arm ;;
mipsel)
    triplet=mipsel-linux-gnu qemu=qemu-mipsel-static binfmt=qemu-mipsel
    # A 24K core with the FPU Debian's libraries need: like a router's, it takes no unaligned
    # load, and qemu ends the program with SIGBUS on one (a router's kernel may mend it slowly).
    export QEMU_CPU=24Kf
    ;;
*)
    echo "$0: no cross build for $arch" >&2
    exit 2
    ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
jobs=${NPROC:-$(nproc)}

"$source_dir/tools/cross-sysroot.sh" "$arch" "$build/sysroot"
sysroot=$(cd "$build/sysroot/root" && pwd)
cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$triplet.cmake" \
    -DBLEMESHD_CROSS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DBLEMESHD_WERROR=ON \
    -DBLEMESHD_BENCH=OFF >"$build/configure.log" || {
    cat "$build/configure.log" >&2
    exit 1
}
cmake --build "$build" -j"$jobs"

# A 64-bit atomic on a 32-bit MIPS is a call into libatomic, which the package does not ship;
# the link fails on such a call unless a library brings libatomic in, so look at the daemon too.
if [ "$arch" = mipsel ]; then
    if "$triplet-nm" -D --undefined-only "$build/src/blemeshd" | grep -E '__atomic_[a-z_]+_[0-9]+'; then
        echo "cross-test: the daemon calls libatomic (above): no 8-byte atomics on this target" >&2
        exit 1
    fi
fi

# Debian's registration for the emulator, with the static emulator opened at once (F), so it is
# found from inside the namespace's mounts too.
rule=$(grep -v '^#' "/usr/lib/binfmt.d/$binfmt.conf" | head -n 1)
magic_mask=$(echo "$rule" | cut -d: -f5-6)
interpreter=$(command -v "$qemu")
registration=":blemeshd-$arch:M::$magic_mask:$interpreter:F"

export QEMU_LD_PREFIX=/usr/$triplet
cd "$build"
namespaced() {
    # The inner script expands its own arguments.
    # shellcheck disable=SC2016
    unshare --user --map-root-user --mount bash -c '
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null &&
            printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register || exit 125
        shift
        exec "$@"' namespaced "$registration" "$@"
}
if namespaced true 2>/dev/null; then
    namespaced ctest --output-on-failure -j"$jobs" "$@"
else
    echo "cross-test: no private binfmt_misc here (needs user namespaces and Linux 6.7):" \
        "only the tests that start no $arch program run"
    ctest --output-on-failure -j"$jobs" -L unit -E '^meshgw_sim_tests$' "$@"
fi
