#!/usr/bin/env bash
# How many lights one getlist answer holds: for each N given, the real daemon (-m 0, so the
# answer is built from the configuration) in a fresh sandbox whose iot_ble describes N lights
# with every option, and one getlist. Prints the result, the elements and the answer's length,
# or the daemon's own line when the answer does not fit.
#
#   bench/getlist_capacity.sh [N...]        BUILD=DIR for another build tree (default build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$src/build}" && pwd)
ctl=$build/tools/blemesh-ctl/blemesh-ctl
mkroot=$src/sim/sandbox/blemesh-mkroot
root=$(mktemp -d /tmp/glcap.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
    "$mkroot" --stop "$root" >/dev/null 2>&1 || true
}
trap 'cleanup; rm -rf "$root"' EXIT

wait_socket() {
    local i
    for ((i = 0; i < 400; i++)); do
        [ -S "$1" ] && return 0
        sleep 0.05
    done
    echo "getlist_capacity: no socket $1" >&2
    return 1
}

export BLEMESHD_TIME_SCALE=0.05 BLEMESHD_ROOT=$root PATH=$root/bin:$PATH
[ $# -gt 0 ] || set -- 500 502 503 700
for n in "$@"; do
    cleanup
    rm -rf "$root"
    for ((i = 0; i < n; i++)); do
        a=$((32770 + i))
        printf "config device 'ble_%s'\n\toption module 'ble'\n\toption category 'light'\n" "$a"
        printf "\toption subcategory '1'\n\toption supportTriggers '1'\n\toption model 'Light'\n"
        printf "\toption name 'TGl2aW5nIHJvb20='\n\toption bindStatus '1'\n\toption spaceId '2'\n"
        printf "\toption uniqueId '%032x'\n\toption devId '%s'\n\n" "$a" "$a"
    done >"$root.iot_ble"
    "$mkroot" --build "$build" --iot-ble "$root.iot_ble" "$root" >/dev/null
    rm -f "$root.iot_ble"
    "$ctl" serve >/dev/null 2>&1 &
    pids+=($!)
    wait_socket "$root/var/run/iotmsg/6.sock"
    "$build/src/blemeshd" -m 0 >/dev/null 2>&1 &
    pids+=($!)
    wait_socket "$root/var/run/iotmsg/10.sock"
    reply=$("$ctl" call getlist '[]' --timeout 20 || true)
    result=$(printf '%s' "$reply" | sed -n 's/.*"result":\([0-9-]*\).*/\1/p')
    payload=${reply#*\"payload\":}
    payload=${payload%\}}
    elements=$(printf '%s' "$payload" | { grep -o '"devId":' || true; } | wc -l)
    line=$(grep -a 'does not fit the payload' "$root/dev/console" | head -1 || true)
    printf '%s lights: result %s, %s elements, %s characters%s\n' "$n" "$result" "$elements" \
        "${#payload}" "${line:+ (${line#*]: })}"
done
