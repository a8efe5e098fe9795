#!/usr/bin/env bash
# The demo: blemeshd and the IoT manager's side (blemesh-ctl serve) in a sandbox under
# BUILD/demo-root, a short scripted session, then the daemon's console log. Everything started
# here is stopped on the way out, also on Ctrl-C.
#
#   tools/demo.sh [BUILD]          BUILD defaults to build
#
# To show more, add steps to session() below; MESH=1 runs the daemon with -m 1 (the sandbox's
# meshgwd then runs the gateway simulator of BUILD).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
root=$build/demo-root
mesh=${MESH:-0}
ctl=$build/tools/blemesh-ctl/blemesh-ctl
daemon=$build/src/blemeshd
mkroot=$src/sim/sandbox/blemesh-mkroot

for f in "$ctl" "$daemon"; do
    [ -x "$f" ] || { echo "demo: $f is not built (run make demo)" >&2; exit 1; }
done

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    "$mkroot" --stop "$root" || true
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# Waits until the command succeeds, at most 10 s.
wait_for() {
    local i
    for ((i = 0; i < 200; i++)); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    echo "demo: gave up waiting for: $*" >&2
    return 1
}

registered() { grep -q '"type":2002' "$root/var/run/blemesh-ctl/records.jsonl" 2>/dev/null; }

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }

# One operation as the IoT manager sends it; prints the reply.
step() {
    local op=$1
    shift
    printf '\n$ blemesh-ctl call %s' "$op"
    [ $# -eq 0 ] || printf " '%s'" "$@"
    printf '\n'
    "$ctl" call "$op" "$@" || echo "(no reply: exit $?)"
}

session() {
    say "Operations with a handler go through the request queue and its worker:"
    step getlist '[]'
    step get '[{"fixed":{"id":"ble_32769"}}]'
    step set '[{"fixed":{"id":"ble_32769"},"detail":{"on":1}}]'
    say "Operations without a handler, and unknown ones, are answered at once with result 1:"
    step click '[]'
    step reboot '{}'
}

if [ -e "$root" ]; then
    "$mkroot" --stop "$root"
    [ -e "$root/.blemesh-root" ] && rm -rf "$root"
fi
"$mkroot" --build "$build" "$root"

export BLEMESHD_ROOT=$root
export BLEMESHD_TIME_SCALE=0.05
export PATH=$root/bin:$PATH

say "Sandbox $root (time scale $BLEMESHD_TIME_SCALE)"
"$ctl" serve >"$root/var/log/blemesh-ctl.log" 2>&1 &
pids+=($!)
wait_for test -S "$root/var/run/iotmsg/6.sock"

"$daemon" -m "$mesh" >"$root/var/log/blemeshd.stdout" 2>"$root/var/log/blemeshd.stderr" &
pids+=($!)
wait_for registered
echo "blemeshd -m $mesh is up (pid ${pids[1]}) and registered with the IoT manager:"
grep '"type":2002' "$root/var/run/blemesh-ctl/records.jsonl"

session

say "Console log ($root/dev/console):"
tr -d '\r' <"$root/dev/console"
say "Platform commands run (commands.log):"
cat "$root/var/log/commands.log"
