#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: Unix socket only (no TCP), its own port and socket
# folder in a fresh folder under /tmp, and the store's two roles, each logging in with a password
# (scram on the socket) kept in a 0600 file: "stationowner", which creates the test databases and
# owns their schema (its password also in a pgpass file, as stationdb reads it), and "stationtest",
# the counters' role. Each test creates and drops databases of its own, so suites may run side by
# side against one server.
#
#   eval "$(tools/pgtest.sh start)"   start one; prints the variables the tests read
#   tools/pgtest.sh env [DIR]         print them again
#   tools/pgtest.sh stop [DIR]        stop it and remove its folder
#   tools/pgtest.sh halt [DIR]        stop it, keeping its folder (a store that went away)
#   tools/pgtest.sh resume [DIR]      start a halted one again on the same folder
#
# DIR defaults to $STATION_PGTEST_DIR. Run as root, the server runs as the system user postgres
# (it refuses to run as root); run as anyone else, it runs as that user.
set -euo pipefail

bindir=${STATION_PG_BINDIR:-/usr/lib/postgresql/15/bin}
port=${STATION_PGTEST_PORT:-55432}
role=stationtest
owner=stationowner

say() { echo "pgtest: $*" >&2; }

if [ "$(id -u)" -eq 0 ]; then
    server_user=postgres
    as_server() { runuser -u postgres -- "$@"; }
else
    server_user=$(id -un)
    as_server() { "$@"; }
fi

print_env() {
    local base=$1
    cat <<EOF
export STATION_PGTEST_DIR=$base
export STATION_PGTEST_HOST=$base/socket
export STATION_PGTEST_PORT=$port
export STATION_PGTEST_USER=$role
export STATION_PGTEST_PASSWORD_FILE=$base/password
export STATION_PGTEST_OWNER=$owner
export STATION_PGTEST_OWNER_PASSWORD_FILE=$base/owner-password
export STATION_PGTEST_PGPASS=$base/pgpass
EOF
}

folder_of() {
    local base=${1:-${STATION_PGTEST_DIR:-}}
    if [ -z "$base" ] || [ ! -d "$base/data" ]; then
        say "no test server folder given (argument or STATION_PGTEST_DIR)"
        exit 1
    fi
    echo "$base"
}

start() {
    [ -x "$bindir/initdb" ] || { say "$bindir/initdb is missing: apt-get install postgresql"; exit 1; }
    local base
    base=$(mktemp -d /tmp/station-pgtest.XXXXXX)
    chmod 0755 "$base"
    [ "$server_user" = postgres ] && chown postgres:postgres "$base"
    if ! as_server "$bindir/initdb" -D "$base/data" -U "$server_user" --auth-local=peer --auth-host=reject \
        -E UTF8 --locale=C.UTF-8 --no-sync >"$base/initdb.log" 2>&1; then
        cat "$base/initdb.log" >&2
        rm -rf "$base"
        exit 1
    fi
    as_server mkdir -m 0755 "$base/socket"
    as_server tee -a "$base/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = ''
port = $port
unix_socket_directories = '$base/socket'
unix_socket_permissions = 0777
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
max_connections = 60
EOF
    # The server's own user by peer, the test role only with its password.
    as_server tee "$base/data/pg_hba.conf" >/dev/null <<EOF
local all $server_user peer
local all all scram-sha-256
EOF
    if ! as_server "$bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 start >/dev/null; then
        cat "$base/server.log" >&2 || true
        rm -rf "$base"
        exit 1
    fi
    local password owner_password
    password=$(od -An -tx1 -N18 /dev/urandom | tr -d ' \n')
    owner_password=$(od -An -tx1 -N18 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$password" >"$base/password" &&
        printf '%s\n' "$owner_password" >"$base/owner-password" &&
        printf '*:*:*:%s:%s\n' "$owner" "$owner_password" >"$base/pgpass")
    # Read from standard input, so the password shows in no process list.
    as_server "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$base/socket" -p "$port" -U "$server_user" -d postgres \
        >/dev/null <<EOF
create role $role login password '$password';
create role $owner login createdb password '$owner_password';
EOF
    say "server running in $base (socket $base/socket, port $port)"
    print_env "$base"
}

stop() {
    local base
    base=$(folder_of "${1:-}")
    as_server "$bindir/pg_ctl" -D "$base/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$base"
    say "server in $base stopped"
}

# As a restart of the service does: open connections are ended. Not immediate: with
# synchronous_commit off, a crash would lose commits a real server keeps.
halt() {
    local base
    base=$(folder_of "${1:-}")
    as_server "$bindir/pg_ctl" -D "$base/data" -m fast -w stop >/dev/null
    say "server in $base halted"
}

resume() {
    local base
    base=$(folder_of "${1:-}")
    if ! as_server "$bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 start >/dev/null; then
        tail -n 20 "$base/server.log" >&2 || true
        exit 1
    fi
    say "server in $base running again"
}

case "${1:-}" in
start) start ;;
stop) stop "${2:-}" ;;
halt) halt "${2:-}" ;;
resume) resume "${2:-}" ;;
env) print_env "$(folder_of "${2:-}")" ;;
*)
    echo "usage: $0 start | env [DIR] | stop [DIR] | halt [DIR] | resume [DIR]" >&2
    exit 2
    ;;
esac
