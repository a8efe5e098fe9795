#!/usr/bin/env bash
# Seconds from the start of `blemeshd -m 1` to the mesh being up (the gateway simulator holds a
# network, so the pass phrase has reached it), at time scale 1, in a fresh sandbox each run.
#
#   bench/bringup_time.sh [RUNS]        BUILD=DIR for another build tree (default build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$src/build}" && pwd)
ctl=$build/tools/blemesh-ctl/blemesh-ctl
sim=$build/sim/meshgw/meshgw-sim
mkroot=$src/sim/sandbox/blemesh-mkroot
runs=${1:-3}
root=""
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
    if [ -n "$root" ]; then
        "$mkroot" --stop "$root" >/dev/null 2>&1 || true
        rm -rf "$root"
        root=""
    fi
}
trap cleanup EXIT

for ((run = 1; run <= runs; run++)); do
    root=$(mktemp -d /tmp/bringup.XXXXXX)
    "$mkroot" "$root" >/dev/null
    export BLEMESHD_ROOT=$root BLEMESHD_TIME_SCALE=1
    "$ctl" serve >/dev/null 2>&1 &
    pids+=($!)
    for ((i = 0; i < 400; i++)); do
        [ -S "$root/var/run/iotmsg/6.sock" ] && break
        sleep 0.01
    done
    start=$(date +%s%N)
    "$build/src/blemeshd" -m 1 >/dev/null 2>&1 &
    pids+=($!)
    up=""
    for ((i = 0; i < 3000; i++)); do
        if "$sim" --control-send "$root/var/run/meshgw-sim.sock" '{"cmd":"status"}' 2>/dev/null |
            grep -q '"network"'; then
            up=$(date +%s%N)
            break
        fi
        sleep 0.01
    done
    if [ -z "$up" ]; then
        echo "bringup_time: the mesh did not come up in 30 s" >&2
        exit 1
    fi
    awk -v ns=$((up - start)) 'BEGIN { printf "bring-up %.2f s\n", ns / 1e9 }'
    cleanup
done
