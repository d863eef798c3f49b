#!/usr/bin/env bash
# pcscd for the PC/SC tests and for trying the station on a simulated PC/SC reader: a pcscd of its
# own on a generated reader.conf whose only reader is vpcd's in reverse mode, connected to
# 127.0.0.1 through build/bin/vpcdrelay, which hands it on to whatever simulator listens on
# 127.0.0.1:$STATION_PCSC_PORT (readersim --pcsc, or a test's in-process simulator).
#
#   tools/pcscd-test.sh run [BUILD_DIR] -- COMMAND...  start, run COMMAND with the variables, stop
#   eval "$(tools/pcscd-test.sh start [BUILD_DIR])"     start; prints the variables to export
#   tools/pcscd-test.sh stop                            stop what start started
#   tools/pcscd-test.sh stop-pcscd | start-pcscd        take pcscd away and bring it back (tests)
#
# The variables: STATION_PCSC_PORT (the simulator's port; it uses PORT+1 too), STATION_PCSC_READER
# (the reader's PC/SC name) and STATION_PCSC_DIR (this run's folder: reader.conf and the logs).
# pcscd has one socket, /run/pcscd/pcscd.comm, so it cannot run beside another pcscd.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
friendly_name="Station Simulated Reader"
vpcd_driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
pcscd_socket=/run/pcscd/pcscd.comm
pcscd_pidfile=/run/pcscd/pcscd.pid
wait_steps=100 # of 0.1 s

say() {
    echo "pcscd-test: $*" >&2
}

fail() {
    say "$@"
    exit 1
}

# Zombies count as gone: in a container nothing may reap a pcscd whose parent has left.
alive() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"
}

port_taken() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Two free ports side by side (vpcd opens two readers, at PORT and PORT+1), below the range the
# kernel hands out for outgoing connections, and away from the ports given as arguments.
free_port_pair() {
    local port
    for _ in $(seq 200); do
        port=$((20000 + RANDOM % 12000))
        case " $* " in *" $port "* | *" $((port + 1)) "* | *" $((port - 1)) "*) continue ;; esac
        if ! port_taken "$port" && ! port_taken $((port + 1)); then
            echo "$port"
            return 0
        fi
    done
    return 1
}

no_other_pcscd() {
    if [ -e "$pcscd_socket" ] || pidof pcscd >/dev/null 2>&1 ||
        { [ -f "$pcscd_pidfile" ] && alive "$(cat "$pcscd_pidfile")"; }; then
        say "another pcscd is running, or left $pcscd_socket behind, and pcscd cannot run twice.
Stop it first (with systemd: systemctl stop pcscd.socket pcscd.service), or, if no pcscd runs,
remove $pcscd_socket and $pcscd_pidfile."
        return 1
    fi
}

require_dir() {
    if [ -z "${STATION_PCSC_DIR:-}" ] || [ ! -f "$STATION_PCSC_DIR/reader.conf" ]; then
        fail "STATION_PCSC_DIR names no folder made by 'tools/pcscd-test.sh start'"
    fi
    dir=$STATION_PCSC_DIR
}

start_pcscd() {
    no_other_pcscd || return 1
    # No -a or -d: those log the APDUs, and a load key APDU carries the key.
    pcscd --foreground -c "$dir/reader.conf" </dev/null >>"$dir/pcscd.log" 2>&1 &
    local pid=$!
    echo "$pid" >"$dir/pcscd.pid"
    for _ in $(seq $wait_steps); do
        [ -S "$pcscd_socket" ] && alive "$pid" && return 0
        alive "$pid" || break
        sleep 0.1
    done
    tail -n 20 "$dir/pcscd.log" >&2 || true
    say "pcscd did not start (log: $dir/pcscd.log)"
    stop_pcscd
    return 1
}

stop_pcscd() {
    local pid
    pid=$(cat "$dir/pcscd.pid" 2>/dev/null) || return 0
    if alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            alive "$pid" || break
            sleep 0.1
        done
        if alive "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    # Killed or crashed, pcscd leaves its socket behind, and no pcscd starts after it.
    if [ "$(cat "$pcscd_pidfile" 2>/dev/null)" = "$pid" ]; then
        rm -f "$pcscd_socket" "$pcscd_pidfile"
    fi
    rm -f "$dir/pcscd.pid"
}

start() {
    local build=${1:-build}
    [[ $build = /* ]] || build=$root/$build
    local relay=$build/bin/vpcdrelay
    [ -x "$relay" ] || fail "$relay is missing: build it first (cmake --build $build --target vpcdrelay)"
    [ -f "$vpcd_driver" ] || fail "$vpcd_driver is missing: install vsmartcard-vpcd"
    command -v pcscd >/dev/null || fail "pcscd is missing: install pcscd"
    no_other_pcscd || exit 1

    local relay_port simulator_port
    relay_port=$(free_port_pair) || fail "no two free ports side by side for the relay"
    simulator_port=$(free_port_pair "$relay_port" $((relay_port + 1))) || fail "no two free ports for the simulator"
    dir=$(mktemp -d "${TMPDIR:-/tmp}/station-pcsc.XXXXXX")
    # vpcd in reverse mode: it connects to this address instead of listening on every interface.
    cat >"$dir/reader.conf" <<EOF
FRIENDLYNAME "$friendly_name"
DEVICENAME   127.0.0.1:$relay_port
LIBPATH      $vpcd_driver
EOF
    "$relay" "$relay_port" "$simulator_port" </dev/null >"$dir/relay.log" 2>&1 &
    echo $! >"$dir/relay.pid"
    for _ in $(seq $wait_steps); do
        grep -qs '^vpcdrelay:' "$dir/relay.log" && break
        alive "$(cat "$dir/relay.pid")" || break
        sleep 0.1
    done
    if ! grep -q '^vpcdrelay:' "$dir/relay.log"; then
        cat "$dir/relay.log" >&2
        rm -rf "$dir"
        fail "the relay did not start"
    fi
    # The relay goes only after pcscd: vpcd brings pcscd down when it loses the relay.
    if ! start_pcscd; then
        stop_all
        exit 1
    fi
    printf 'export STATION_PCSC_DIR=%q\n' "$dir"
    printf 'export STATION_PCSC_PORT=%q\n' "$simulator_port"
    printf 'export STATION_PCSC_READER=%q\n' "$friendly_name 00 00"
}

stop_all() {
    stop_pcscd
    local pid
    pid=$(cat "$dir/relay.pid" 2>/dev/null) || true
    if [ -n "$pid" ] && alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

command=${1:-}
shift || true
case $command in
start)
    start "$@"
    ;;
stop)
    require_dir
    stop_all
    ;;
stop-pcscd)
    require_dir
    stop_pcscd
    ;;
start-pcscd)
    require_dir
    start_pcscd || exit 1
    ;;
run)
    build=build
    if [ "${1:-}" != "--" ] && [ $# -gt 0 ]; then
        build=$1
        shift
    fi
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || fail "run: no command given"
    variables=$(start "$build") || exit 1
    eval "$variables"
    dir=$STATION_PCSC_DIR
    trap 'stop_all' EXIT
    "$@"
    ;;
*)
    sed -n '2,14s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
