#!/usr/bin/env bash
# The servers the suites need, as CTest fixtures, so that a suite run alone with ctest gets its
# server: the setup test starts one and writes its variables to BUILD_DIR/testservers/NAME.env;
# every suite runs through `run`, which reads them (a test's environment reaches no other test);
# the cleanup test stops what its setup started. A server whose variables are already in the
# environment (./test, or one started by hand) is used as is and left running.
#
#   tools/testservers.sh setup postgresql|pcscd BUILD_DIR
#   tools/testservers.sh cleanup postgresql|pcscd BUILD_DIR
#   tools/testservers.sh run BUILD_DIR -- COMMAND...
set -euo pipefail

tools=$(cd "$(dirname "$0")" && pwd)

say() { echo "testservers: $*" >&2; }

# The variable that says the server is there, for each server.
marker_of() {
    case $1 in
    postgresql) echo STATION_PGTEST_DIR ;;
    pcscd) echo STATION_PCSC_DIR ;;
    *)
        say "unknown server '$1' (postgresql or pcscd)"
        exit 2
        ;;
    esac
}

env_file() { echo "$2/testservers/$1.env"; }

# Stops the server an earlier setup left behind (a run that was cut short), from its file.
stop_from_file() {
    local server=$1 file=$2
    [ -f "$file" ] || return 0
    (
        unset STATION_PGTEST_DIR STATION_PCSC_DIR
        # shellcheck disable=SC1090
        source "$file"
        case $server in
        postgresql) "$tools/pgtest.sh" stop "$STATION_PGTEST_DIR" ;;
        pcscd) "$tools/pcscd-test.sh" stop ;;
        esac
    ) || true
    rm -f "$file"
}

setup() {
    local server=$1 build=$2 marker file variables
    marker=$(marker_of "$server")
    file=$(env_file "$server" "$build")
    if [ -n "${!marker:-}" ]; then
        say "$server: using the one in the environment ($marker=${!marker})"
        return 0
    fi
    stop_from_file "$server" "$file"
    mkdir -p "$(dirname "$file")"
    case $server in
    postgresql) variables=$("$tools/pgtest.sh" start) ;;
    pcscd) variables=$("$tools/pcscd-test.sh" start "$build") ;;
    esac
    (umask 077 && printf '%s\n' "$variables" >"$file")
    say "$server: started for this run ($file)"
}

cleanup() {
    local server=$1 build=$2
    marker_of "$server" >/dev/null
    stop_from_file "$server" "$(env_file "$server" "$build")"
}

run() {
    local build=$1
    shift
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || { say "run: no command given"; exit 2; }
    local server marker file
    for server in postgresql pcscd; do
        marker=$(marker_of "$server")
        file=$(env_file "$server" "$build")
        if [ -z "${!marker:-}" ] && [ -f "$file" ]; then
            # shellcheck disable=SC1090
            source "$file"
        fi
    done
    exec "$@"
}

command=${1:-}
shift || true
case $command in
setup | cleanup)
    [ $# -eq 2 ] || { sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2; }
    "$command" "$1" "$2"
    ;;
run)
    [ $# -ge 1 ] || { sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2; }
    run "$@"
    ;;
*)
    sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
