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

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }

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

# --- The mesh --------------------------------------------------------------------------------
# A second sandbox with three virtual lights and a switch behind the gateway simulator, and
# blemeshd -m 1 bringing the mesh up as on a router: the platform commands, the session
# handshake, the network made from the pass phrase, the model registrations, the registration
# with the IoT manager, then the gateway traces while the devices report on their own. The
# daemon's standard output (the gateway traces) and its console are shown as they are written.
[ "$mesh" = 0 ] || exit 0
mesh_root=$build/demo-mesh-root
mesh_scale=0.2
sim=$build/sim/meshgw/meshgw-sim
[ -x "$sim" ] || { echo "demo: $sim is not built (run make demo)" >&2; exit 1; }

cleanup_mesh() { "$mkroot" --stop "$mesh_root" || true; }
trap 'cleanup_mesh; cleanup' EXIT

mesh_files=$build/demo-mesh-files
mkdir -p "$mesh_files"
cat >"$mesh_files/devices" <<'DEVICES'
[
  {"uuid": "0102030405060708090a0b0c0d0e0f10", "name": "Desk", "address": 32770, "on": 1, "level": 136},
  {"uuid": "1112131415161718191a1b1c1d1e1f20", "name": "Hall", "address": 32771, "rgb": [255, 128, 0]},
  {"uuid": "2122232425262728292a2b2c2d2e2f30", "name": "Porch", "address": 32772, "meta": true, "ct": 2700},
  {"uuid": "3132333435363738393a3b3c3d3e3f40", "name": "Wall", "models": [19, 21], "address": 32773}
]
DEVICES
printf "config ble\n\toption key '6f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0'\n" >"$mesh_files/ble_network"

if [ -e "$mesh_root" ]; then
    "$mkroot" --stop "$mesh_root"
    [ -e "$mesh_root/.blemesh-root" ] && rm -rf "$mesh_root"
fi
"$mkroot" --build "$build" --devices "$mesh_files/devices" --ble-network "$mesh_files/ble_network" "$mesh_root"
rm -rf "$mesh_files"

control() { "$sim" --control-send "$mesh_root/var/run/meshgw-sim.sock" "$1"; }
mesh_registered() { grep -q '"type":2002' "$mesh_root/var/run/blemesh-ctl/records.jsonl" 2>/dev/null; }

say "The mesh: sandbox $mesh_root (time scale $mesh_scale), three lights and a switch"
echo "The UCI key ble_network.@ble[0].key is a UUID text; the gateway has no network yet."
(
    export BLEMESHD_ROOT=$mesh_root BLEMESHD_TIME_SCALE=$mesh_scale PATH=$mesh_root/bin:$PATH
    "$ctl" serve >"$mesh_root/var/log/blemesh-ctl.log" 2>&1 &
    echo $! >"$mesh_root/var/run/demo-ctl.pid"
)
pids+=("$(cat "$mesh_root/var/run/demo-ctl.pid")")
wait_for test -S "$mesh_root/var/run/iotmsg/6.sock"

: >"$mesh_root/var/log/blemeshd.stdout"
tail --pid=$$ -n +1 -f "$mesh_root/var/log/blemeshd.stdout" | sed -u 's/^/  gateway | /' &
pids+=($!)
tail --pid=$$ -n +1 -f "$mesh_root/dev/console" | sed -u 's/\r$//; s/^/  console | /' &
pids+=($!)
tail --pid=$$ -n +1 -f "$mesh_root/var/log/commands.log" | sed -u 's/^/  command | /' &
pids+=($!)

say "\$ blemeshd -m 1"
(
    export BLEMESHD_ROOT=$mesh_root BLEMESHD_TIME_SCALE=$mesh_scale PATH=$mesh_root/bin:$PATH
    exec "$daemon" -m 1 >>"$mesh_root/var/log/blemeshd.stdout" 2>"$mesh_root/var/log/blemeshd.stderr"
) &
pids+=($!)
wait_for mesh_registered
sleep 0.5

say "Bring-up ran these platform commands (commands.log of the mesh sandbox):"
cat "$mesh_root/var/log/commands.log"
say "The gateway simulator's view: a secured session, the network made from the pass phrase"
echo "(its 32 hex digits) with the daemon as device 0x8001, and the 23 model registrations:"
control '{"cmd":"status"}'
control '{"cmd":"counters"}' | sed 's/.*"registrations":\(\[[^]]*\]\).*/registrations \1/'
say "blemeshd registered with the IoT manager:"
grep '"type":2002' "$mesh_root/var/run/blemesh-ctl/records.jsonl"

say "The devices report on their own; the gateway reader prints each event and files the replies:"
for report in '{"cmd":"report","address":32770,"kind":"light"}' \
              '{"cmd":"report","address":32771,"kind":"light"}' \
              '{"cmd":"report","address":32772,"kind":"light"}' \
              '{"cmd":"report","address":32773,"kind":"power"}' \
              '{"cmd":"report","address":32770,"kind":"info"}'; do
    printf '\n$ meshgw-sim --control-send ... %s\n' "$report"
    control "$report" >/dev/null
    sleep 0.7
done
sleep 0.5
echo
