#!/usr/bin/env bash
# The demo: blemeshd and the IoT manager's side (blemesh-ctl serve) in a sandbox under
# BUILD/demo-root, a short scripted session, then the daemon's console log. Everything started
# here is stopped on the way out, also on Ctrl-C.
#
#   tools/demo.sh [BUILD]          BUILD defaults to build
#
# To show more, add steps to session() below. After that first part (-m 0), a second runs the
# daemon with -m 1 on the gateway simulator of BUILD (lights switched, dimmed, coloured and
# blinked, an action list, a trigger notice, a new light scanned, linked and removed), and a
# third an installation of three units with sync-sim between them. MESH=1 runs only the first
# part, with -m 1.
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
printf "config ble\n\toption key '6f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0'\n\toption ubus_status '1'\n" >"$mesh_files/ble_network"
# The IoT manager's configuration of the four devices (names are Base64).
{
    for d in 32770:light:RGVzaw==:0102030405060708090a0b0c0d0e0f10 32771:light:SGFsbA==:1112131415161718191a1b1c1d1e1f20 \
             32772:light:UG9yY2g=:2122232425262728292a2b2c2d2e2f30 32773:switch:V2FsbA==:3132333435363738393a3b3c3d3e3f40; do
        IFS=: read -r addr category name uuid <<<"$d"
        printf "config device 'ble_%s'\n\toption module 'ble'\n\toption category '%s'\n" "$addr" "$category"
        printf "\toption name '%s'\n\toption uniqueId '%s'\n\toption devId '%s'\n\n" "$name" "$uuid" "$addr"
    done
} >"$mesh_files/iot_ble"

if [ -e "$mesh_root" ]; then
    "$mkroot" --stop "$mesh_root"
    [ -e "$mesh_root/.blemesh-root" ] && rm -rf "$mesh_root"
fi
"$mkroot" --build "$build" --devices "$mesh_files/devices" --ble-network "$mesh_files/ble_network" \
    --iot-ble "$mesh_files/iot_ble" "$mesh_root"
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

say "\$ blemeshd -m 1"
: >"$mesh_root/var/log/blemeshd.stdout"
(
    export BLEMESHD_ROOT=$mesh_root BLEMESHD_TIME_SCALE=$mesh_scale PATH=$mesh_root/bin:$PATH
    exec "$daemon" -m 1 >>"$mesh_root/var/log/blemeshd.stdout" 2>"$mesh_root/var/log/blemeshd.stderr"
) &
mesh_daemon=$!
pids+=("$mesh_daemon")
# Each follower shows its file from the start and ends once the daemon has ended and the file
# is read to its end, so that none of this part prints into the next. The traces print a
# device name as its nine bytes, NULs included; a terminal has no use for those.
mesh_shows=()
tail --pid="$mesh_daemon" -n +1 -f "$mesh_root/var/log/blemeshd.stdout" | sed -u 's/\x00//g; s/^/  gateway | /' &
mesh_shows+=($!)
tail --pid="$mesh_daemon" -n +1 -f "$mesh_root/dev/console" | sed -u 's/\x00//g; s/\r$//; s/^/  console | /' &
mesh_shows+=($!)
tail --pid="$mesh_daemon" -n +1 -f "$mesh_root/var/log/commands.log" | sed -u 's/^/  command | /' &
mesh_shows+=($!)
pids+=("${mesh_shows[@]}")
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

# --- Acts on the mesh --------------------------------------------------------------------------
# What the IoT manager does with the lights, each request shown with its reply, and what the
# simulated device did.
mstep() {
    local op=$1
    shift
    printf '\n$ blemesh-ctl call %s' "$op"
    [ $# -eq 0 ] || printf " '%s'" "$1"
    [ $# -lt 2 ] || printf ' %s' "${@:2}"
    printf '\n'
    "$ctl" --root "$mesh_root" call "$op" "$@" --timeout 30 || echo "(no reply: exit $?)"
}
device() { # address: the simulator's record of it
    control "{\"cmd\":\"device\",\"address\":$1}" | sed 's/.*"device":\({[^}]*}\).*/  device \1/'
}
light() { # id category detail
    printf '[{"fixed":{"id":"%s","category":"%s","module":"ble"},"detail":%s}]' "$1" "$2" "$3"
}

say "The IoT manager lists the devices (states from the mesh) and reads one:"
mstep getlist '[]'
mstep get '[{"fixed":{"id":"ble_32771","category":"light"}}]'

say "An administrator reads the daemon's status object on the bus (no request to the IoT manager's endpoint):"
printf '\n$ blemesh-ctl status\n'
"$ctl" --root "$mesh_root" status || echo "(no status: exit $?)"

say "It switches Hall on, dims Desk to 30 %, colours Porch blue and gives Desk warm white:"
mstep set "$(light ble_32771 light '{"on":1}')"
device 32771
mstep set "$(light ble_32770 light '{"bri":30}')"
device 32770
mstep set "$(light ble_32772 light '{"rgb":255}')"
device 32772
mstep set "$(light ble_32770 light '{"ct":2700}')"
device 32770

say "It blinks Porch to find it (identify: on, off, on, off; the cache is left alone):"
mstep set "$(light ble_32772 light '{"identify":1}')"
echo "The simulator counted $(control '{"cmd":"counters"}' | sed 's/.*"0x8901":\([0-9]*\).*/\1/') power sets so far."

say "An action list (act_QR): Desk off and Hall at 80 %, each device with its own code:"
mstep act_QR '[{"fixed":{"id":"ble_32770","category":"light"},"detail":{"on":0}},{"fixed":{"id":"ble_32771","category":"light"},"detail":{"bri":80}}]'
device 32770
device 32771

say "A trigger on Hall being on: the answer, then the notices at the automation module:"
mstep trig_reg '[{"fixed":{"id":"ble_32771","category":"light"},"detail":{"onoff":1,"triggerType":0}}]' --category trigger --seq 7001
mstep set "$(light ble_32771 light '{"on":0}')"
wait_for grep -q '"operation":"trig_notice".*"triggered":0' "$mesh_root/var/run/blemesh-ctl/records.jsonl"
echo "Notices received by the IoT manager (records.jsonl):"
grep '"trig_notice"' "$mesh_root/var/run/blemesh-ctl/records.jsonl" | sed 's/^/  /'

say "A new light is switched on in range of the gateway: scan, link, switch, remove."
control '{"cmd":"add_device","device":{"uuid":"00112233445566778899aabbccddeeff","name":"NewLamp","on":1}}' >/dev/null
mstep startscan '{}'
echo "getscan answers 2 (not ready) while the scan runs..."
found=
for ((i = 0; i < 200; i++)); do
    reply=$("$ctl" --root "$mesh_root" call getscan '' --timeout 30 || true)
    if ! grep -q '"result":2' <<<"$reply"; then found=$reply; break; fi
    sleep 0.2
done
printf '$ blemesh-ctl call getscan\n%s\n' "$found"
new_id=$(grep -o '"id":"ble_[0-9]*"' <<<"$found" | head -n 1 | sed 's/.*"\(ble_[0-9]*\)"/\1/')
new_addr=${new_id#ble_}
if [ -n "$new_id" ]; then
    echo "The simulator has it in the network as $new_id, switched off by the association:"
    device "$new_addr"
    mstep link "[{\"fixed\":{\"id\":\"$new_id\"}}]"
    echo "The IoT manager writes it into its configuration, then switches it on:"
    printf "config device '%s'\n\toption module 'ble'\n\toption category 'light'\n\toption devId '%s'\n\toption uniqueId '00112233445566778899aabbccddeeff'\n" \
        "$new_id" "$new_addr" >>"$mesh_root/etc/config/iot_ble"
    mstep set "$(light "$new_id" light '{"on":1}')"
    device "$new_addr"
    mstep unlink "[{\"fixed\":{\"id\":\"$new_id\"}}]"
    echo "Blacklisted with its reset signature, it has left the network:"
    control '{"cmd":"devices"}' | grep -o '{[^{}]*"uuid":"00112233445566778899aabbccddeeff"[^{}]*}' | sed 's/^/  /'
else
    echo "demo: the scan found nothing" >&2
fi
# The mesh part ends here: the daemon, then what shows its output, then its stand-ins.
kill "$mesh_daemon" 2>/dev/null || true
wait "$mesh_daemon" 2>/dev/null || true
for pid in "${mesh_shows[@]}"; do
    wait "$pid" 2>/dev/null || true
done
cleanup_mesh

# --- Three units --------------------------------------------------------------------------------
# A main unit and two satellites, each its own daemon and gateway simulator, with sync-sim
# carrying the forwarded requests: the main unit's list holds the lights of three meshes, and a
# light that only a satellite reaches is switched through it.
install_dir=$build/demo-install
if [ -e "$install_dir/.blemesh-install" ]; then
    "$install_dir/installation" stop >/dev/null 2>&1 || true
    rm -rf "$install_dir"
fi
"$mkroot" --install "$install_dir" --satellites 2 --build "$build" >/dev/null
cleanup_install() { "$install_dir/installation" stop >/dev/null 2>&1 || true; }
trap 'cleanup_install; cleanup' EXIT
say "Three units: $install_dir/{main,sat1,sat2}; Desk is heard by the main unit, Hall by sat1, Porch by sat2"
BLEMESHD_TIME_SCALE=0.05 "$install_dir/installation" start -m 1
# The satellites learn that they are satellites at their first role look-up.
for unit in sat1 sat2; do
    wait_for grep -q 'repacd.repacd.DeviceType' "$install_dir/$unit/var/log/commands.log"
done
# Seven status polls of the main unit (each asks its lights once; the satellites started first
# and have polled as often). Until a satellite has missed a light it cannot hear five times, its
# list shows that light online with no state, and the main unit's merge keeps such a copy.
polls_of_main() {
    local n
    n=$("$sim" --control-send "$install_dir/main/var/run/meshgw-sim.sock" '{"cmd":"counters"}' |
        sed -n 's/.*"0x8a07":\([0-9]*\).*/\1/p')
    [ "${n:-0}" -ge 7 ]
}
wait_for polls_of_main
ictl() { printf '\n$ blemesh-ctl call %s %s\n' "$1" "$2"; "$ctl" --root "$install_dir/main" call "$1" "$2" --timeout 30 || echo "(no reply)"; }
ictl getlist '[]'
ictl set "$(light ble_32771 light '{"on":1}')"
echo "sat1's gateway simulator: Hall is on"
"$sim" --control-send "$install_dir/sat1/var/run/meshgw-sim.sock" '{"cmd":"device","address":32771}' |
    sed 's/.*"device":\({[^}]*}\).*/  device \1/'
echo "sync-sim forwarded:"
"$build/sim/sync/sync-sim" --control-send "$install_dir/main/var/run/sync-sim.sock" '{"cmd":"counters"}' | sed 's/^/  /'
cleanup_install
