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
# A streaming standby of it, for the fail-over tests (its folder inside DIR, so `stop` ends both):
#   tools/pgtest.sh standby [DIR] sync|async
#                                     copy the server with pg_basebackup -R into DIR/standby, start
#                                     the copy on its own port and socket folder, and wait until it
#                                     streams (sync: each commit waits for it); prints the variables
#                                     again, with the standby's
#   tools/pgtest.sh detach [DIR]      cut the standby's WAL receiver: what commits from then on, it
#                                     never gets (pausing replay would not do: promotion replays
#                                     all that was received)
#   tools/pgtest.sh crash [DIR]       stop the primary at once (pg_ctl stop -m immediate)
#   tools/pgtest.sh promote [DIR]     promote the standby; returns once it takes writes
#
# TLS on 127.0.0.1 as well, for the tests that check certificates (never on the shared server):
#   tools/pgtest.sh tls [DIR] NAME    a certificate authority of its own and a server certificate for
#                                     NAME from it; the server listens on 127.0.0.1 at its port,
#                                     hostssl with a password only; prints the variables again, with
#                                     STATION_PGTEST_TLS_ROOTCERT and STATION_PGTEST_TLS_NAME
#
# DIR defaults to $STATION_PGTEST_DIR. Run as root, the server runs as the system user postgres
# (it refuses to run as root); run as anyone else, it runs as that user.
set -euo pipefail

bindir=${STATION_PG_BINDIR:-/usr/lib/postgresql/15/bin}
port=${STATION_PGTEST_PORT:-55432}
role=stationtest
owner=stationowner
# The counters' group (stationtest is made a member by every migrate) and root's supervisor role.
group=cardstation_counters
supervisor=cardstation_supervisor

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
export STATION_PGTEST_PORT=$(port_of "$base")
export STATION_PGTEST_USER=$role
export STATION_PGTEST_PASSWORD_FILE=$base/password
export STATION_PGTEST_OWNER=$owner
export STATION_PGTEST_OWNER_PASSWORD_FILE=$base/owner-password
export STATION_PGTEST_PGPASS=$base/pgpass
export STATION_PGTEST_SUPERVISOR=$supervisor
export STATION_PGTEST_SUPERVISOR_PASSWORD_FILE=$base/supervisor-password
EOF
    if [ -f "$base/tls/root.crt" ]; then
        cat <<EOF
export STATION_PGTEST_TLS_ROOTCERT=$base/tls/root.crt
export STATION_PGTEST_TLS_NAME=$(cat "$base/tls/name")
EOF
    fi
    if [ -d "$base/standby/data" ]; then
        cat <<EOF
export STATION_PGTEST_STANDBY_DIR=$base/standby
export STATION_PGTEST_STANDBY_HOST=$base/standby/socket
export STATION_PGTEST_STANDBY_PORT=$(port_of "$base/standby")
EOF
    fi
}

# The port a server in folder (DIR or DIR/standby) was given: its configuration's last word on it.
port_of() { sed -n 's/^port = \([0-9]*\)$/\1/p' "$1/data/postgresql.conf" | tail -n 1; }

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
local replication $server_user peer
local all all scram-sha-256
EOF
    if ! as_server "$bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 start >/dev/null; then
        cat "$base/server.log" >&2 || true
        rm -rf "$base"
        exit 1
    fi
    local password owner_password supervisor_password
    password=$(od -An -tx1 -N18 /dev/urandom | tr -d ' \n')
    owner_password=$(od -An -tx1 -N18 /dev/urandom | tr -d ' \n')
    supervisor_password=$(od -An -tx1 -N18 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$password" >"$base/password" &&
        printf '%s\n' "$owner_password" >"$base/owner-password" &&
        printf '%s\n' "$supervisor_password" >"$base/supervisor-password" &&
        printf '*:*:*:%s:%s\n' "$owner" "$owner_password" >"$base/pgpass")
    # Read from standard input, so the password shows in no process list.
    as_server "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$base/socket" -p "$port" -U "$server_user" -d postgres \
        >/dev/null <<EOF
create role $role login password '$password';
create role $owner login createdb createrole password '$owner_password';
create role $group nologin;
create role $supervisor login password '$supervisor_password';
grant $group to $role;
EOF
    say "server running in $base (socket $base/socket, port $port)"
    print_env "$base"
}

stop() {
    local base
    base=$(folder_of "${1:-}")
    if [ -d "$base/standby/data" ]; then
        as_server "$bindir/pg_ctl" -D "$base/standby/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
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

# psql as the server's own user on the server whose folder (DIR or DIR/standby) and port are given.
sql_at() {
    local folder=$1 at_port=$2
    shift 2
    as_server "$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$folder/socket" -p "$at_port" -U "$server_user" \
        -d postgres "$@"
}

# Waits until query gives "t" on that server, for at most the seconds given.
wait_for() {
    local folder=$1 at_port=$2 seconds=$3 query=$4
    local tries=$((seconds * 10))
    while [ "$tries" -gt 0 ]; do
        [ "$(sql_at "$folder" "$at_port" -c "$query" 2>/dev/null)" = t ] && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

standby_folder() {
    [ -d "$1/standby/data" ] || { say "$1 has no standby"; return 1; }
    echo "$1/standby"
}

standby() {
    local base mode=$2 sby port
    base=$(folder_of "$1")
    sby=$base/standby
    port=$(port_of "$base")
    # Each server has a socket folder of its own, so the number only names the socket.
    local standby_port=${STATION_PGTEST_STANDBY_PORT:-$((port + 1))}
    case $mode in
    sync | async) ;;
    *)
        say "standby: sync or async, not '$mode'"
        exit 2
        ;;
    esac
    [ -d "$sby/data" ] && { say "$base has a standby already"; exit 1; }
    as_server mkdir -m 0755 "$sby" "$sby/socket"
    if ! as_server "$bindir/pg_basebackup" -h "$base/socket" -p "$port" -U "$server_user" -D "$sby/data" -R \
        -X stream -c fast --no-sync >"$sby/basebackup.log" 2>&1; then
        cat "$sby/basebackup.log" >&2
        exit 1
    fi
    # The copy has the primary's settings; the standby's own come after them. The primary knows it
    # by its cluster name.
    as_server tee -a "$sby/data/postgresql.conf" >/dev/null <<EOF
port = $standby_port
unix_socket_directories = '$sby/socket'
cluster_name = 'standby'
EOF
    if ! as_server "$bindir/pg_ctl" -D "$sby/data" -l "$sby/server.log" -w -t 60 start >/dev/null; then
        tail -n 20 "$sby/server.log" >&2 || true
        exit 1
    fi
    # A commit returns once the primary's WAL is written at least, so that its immediate stop
    # loses only what the standby missed. Set after the copy: the promoted standby waits for no one.
    local sync_state=async
    sql_at "$base" "$port" -c "alter system set synchronous_commit = on" >/dev/null
    if [ "$mode" = sync ]; then
        sql_at "$base" "$port" -c "alter system set synchronous_standby_names = 'standby'" >/dev/null
        sync_state=sync
    fi
    sql_at "$base" "$port" -c "select pg_reload_conf()" >/dev/null
    if ! wait_for "$base" "$port" 60 "select exists(select from pg_stat_replication where application_name =
        'standby' and state = 'streaming' and sync_state = '$sync_state')"; then
        say "the standby in $sby does not stream"
        tail -n 20 "$sby/server.log" >&2 || true
        exit 1
    fi
    say "standby running in $sby (socket $sby/socket, port $standby_port), $mode"
    print_env "$base"
}

detach() {
    local base sby
    base=$(folder_of "$1")
    sby=$(standby_folder "$base")
    as_server sed -i "/^primary_conninfo/d" "$sby/data/postgresql.auto.conf"
    echo "primary_conninfo = ''" | as_server tee -a "$sby/data/postgresql.auto.conf" >/dev/null
    as_server "$bindir/pg_ctl" -D "$sby/data" reload >/dev/null
    if ! wait_for "$sby" "$(port_of "$sby")" 30 "select not exists(select from pg_stat_wal_receiver)"; then
        say "the standby in $sby still receives WAL"
        exit 1
    fi
    # Replayed up to what it received, so that what it shows now is what a promotion would keep.
    if ! wait_for "$sby" "$(port_of "$sby")" 30 "select pg_last_wal_replay_lsn() >= pg_last_wal_receive_lsn()"; then
        say "the standby in $sby does not replay what it received"
        exit 1
    fi
    # A synchronous primary would wait for it for ever.
    sql_at "$base" "$(port_of "$base")" -c "alter system reset synchronous_standby_names" -c "select pg_reload_conf()" \
        >/dev/null
    say "standby in $sby receives no more WAL"
}

crash() {
    local base
    base=$(folder_of "$1")
    as_server "$bindir/pg_ctl" -D "$base/data" -m immediate -w stop >/dev/null
    say "server in $base stopped at once"
}

promote() {
    local sby
    sby=$(standby_folder "$(folder_of "$1")")
    as_server "$bindir/pg_ctl" -D "$sby/data" -w -t 60 promote >/dev/null
    if ! wait_for "$sby" "$(port_of "$sby")" 60 "select not pg_is_in_recovery()"; then
        say "the standby in $sby was not promoted"
        exit 1
    fi
    say "standby in $sby promoted"
}

tls() {
    local base name=$2 dir
    base=$(folder_of "$1")
    [ -n "$name" ] || { say "tls: name the certificate's host name"; exit 2; }
    dir=$base/tls
    as_server mkdir -m 0755 "$dir"
    if ! (cd "$dir" &&
        as_server openssl req -new -x509 -days 30 -nodes -subj "/CN=station test CA" -keyout root.key \
            -out root.crt &&
        as_server openssl req -new -nodes -subj "/CN=$name" -keyout server.key -out server.csr &&
        printf 'subjectAltName=DNS:%s\n' "$name" | as_server tee server.ext >/dev/null &&
        as_server openssl x509 -req -in server.csr -days 30 -CA root.crt -CAkey root.key -CAcreateserial \
            -extfile server.ext -out server.crt) >"$base/tls.log" 2>&1; then
        cat "$base/tls.log" >&2
        exit 1
    fi
    as_server chmod 0600 "$dir/server.key" "$dir/root.key"
    as_server chmod 0644 "$dir/root.crt"
    printf '%s\n' "$name" | as_server tee "$dir/name" >/dev/null
    as_server tee -a "$base/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
ssl = on
ssl_cert_file = '$dir/server.crt'
ssl_key_file = '$dir/server.key'
EOF
    echo "hostssl all all 127.0.0.1/32 scram-sha-256" | as_server tee -a "$base/data/pg_hba.conf" >/dev/null
    if ! as_server "$bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -m fast -w -t 60 restart >/dev/null; then
        tail -n 20 "$base/server.log" >&2 || true
        exit 1
    fi
    say "server in $base takes TLS on 127.0.0.1 port $(port_of "$base"), certificate for $name"
    print_env "$base"
}

case "${1:-}" in
start) start ;;
stop) stop "${2:-}" ;;
halt) halt "${2:-}" ;;
resume) resume "${2:-}" ;;
env) print_env "$(folder_of "${2:-}")" ;;
standby)
    # standby [DIR] MODE
    if [ $# -ge 3 ]; then standby "$2" "$3"; else standby "" "${2:-}"; fi
    ;;
detach) detach "${2:-}" ;;
crash) crash "${2:-}" ;;
promote) promote "${2:-}" ;;
tls)
    # tls [DIR] NAME
    if [ $# -ge 3 ]; then tls "$2" "$3"; else tls "" "${2:-}"; fi
    ;;
*)
    echo "usage: $0 start | env [DIR] | stop [DIR] | halt [DIR] | resume [DIR]" \
        "| standby [DIR] sync|async | detach [DIR] | crash [DIR] | promote [DIR] | tls [DIR] NAME" >&2
    exit 2
    ;;
esac
