#!/usr/bin/env bash
# The server guide (docs/server-guide.md), step by step, on two throwaway servers on 127.0.0.1 laid out as
# Debian lays them out (configuration in an etc folder apart from the data): one certificate
# authority and a certificate for each server's name, the store's roles, `stationdb migrate`, a
# standby, a fail-over where the old primary committed what the standby never got, the CHECKPOINT
# and pg_rewind that bring it back, the switch back, and the nightly dump and its restore. A step
# that breaks fails, saying which. Everything runs in a fresh folder under /tmp, removed at the end
# with both servers stopped, whatever the outcome.
#
#   tools/guide/serverguide.sh sync|async [STATIONDB]
#
# The servers are db1.example.net and db2.example.net, reached at 127.0.0.1 (libpq's hostaddr,
# PGHOSTADDR for stationdb) so that sslmode=verify-full checks the names the guide uses. Ports:
# STATION_GUIDE_PORT and the next one (default 55450 for sync, 55452 for async; tools/pgtest.sh
# uses 55432 and 55433). STATIONDB, when given, migrates the store as the counters' settings name
# it and checks it as a counter would. Run as root, the servers run as the system user postgres.
set -euo pipefail

mode=${1:-}
stationdb=${2:-}
case $mode in
sync) default_port=55450 ;;
async) default_port=55452 ;;
*)
    sed -n '2,16s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
bindir=${STATION_PG_BINDIR:-/usr/lib/postgresql/15/bin}
port1=${STATION_GUIDE_PORT:-$default_port}
port2=$((port1 + 1))
db1=db1.example.net
db2=db2.example.net
address=127.0.0.1
# Seconds a commit may take before it counts as waiting for a standby that is not there.
commit_limit=10

say() { echo "guide ($mode): $*" >&2; }
step() { echo "==> guide ($mode): $*" >&2; }
die() {
    say "FAILED: $*"
    exit 1
}

if [ "$(id -u)" -eq 0 ]; then
    server_user=postgres
    as_server() { runuser -u postgres -- env PGPASSFILE="$home/.pgpass" "$@"; }
else
    server_user=$(id -un)
    as_server() { env PGPASSFILE="$home/.pgpass" "$@"; }
fi
# The station's group; a machine without the package has none, so the user's own stands in.
group=${STATION_GUIDE_GROUP:-$(getent group cardstation >/dev/null && echo cardstation || id -gn)}

for port in "$port1" "$port2"; do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
        die "port $port on $address is taken; set STATION_GUIDE_PORT"
    fi
done
[ -x "$bindir/initdb" ] || die "$bindir/initdb is missing: apt-get install postgresql"

base=$(mktemp -d /tmp/station-guide.XXXXXX)
chmod 0755 "$base"
# /var/lib/postgresql: the server user's home, with its .pgpass and the authority's certificate.
home=$base/postgres-home
# An administrator's machine: the authority's key never reaches a server.
ca=$base/ca
# A counter: its userconfig.ini, password file and the authority's certificate.
counter=$base/counter
# The owner's settings: a folder and a file only root may change, as /etc/cardstation is.
owner_etc=$(mktemp -d /tmp/station-guide-etc.XXXXXX)
chmod 0755 "$owner_etc"
backups=$base/backups
mkdir -m 0700 "$ca" "$counter"
mkdir -m 0755 "$home"
[ "$server_user" = postgres ] && chown postgres:postgres "$base" "$home"

etc_of() { echo "$base/$1/etc"; }    # /etc/postgresql/15/main
data_of() { echo "$base/$1/data"; }  # /var/lib/postgresql/15/main
sock_of() { echo "$base/$1/socket"; } # /var/run/postgresql
port_of() { if [ "$1" = db1 ]; then echo "$port1"; else echo "$port2"; fi; }
name_of() { if [ "$1" = db1 ]; then echo "$db1"; else echo "$db2"; fi; }

stop_all() {
    local status=$?
    for server in db1 db2; do
        if [ -f "$(data_of $server)/postmaster.pid" ]; then
            as_server "$bindir/pg_ctl" -D "$(data_of $server)" -m immediate -w stop >/dev/null 2>&1 || true
        fi
    done
    if [ "$status" -ne 0 ]; then
        for server in db1 db2; do
            [ -f "$base/$server/server.log" ] || continue
            say "last lines of $server's log:"
            tail -n 15 "$base/$server/server.log" >&2 || true
        done
    fi
    if [ -n "${STATION_GUIDE_KEEP:-}" ]; then
        say "kept $base and $owner_etc"
    else
        rm -rf "$base" "$owner_etc"
    fi
    exit "$status"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

# psql as the server's own user on its socket (runuser -u postgres -- psql on the server itself).
sql() {
    local server=$1
    shift
    as_server "$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$(sock_of "$server")" -p "$(port_of "$server")" \
        -d "${database:-postgres}" "$@"
}

wait_for() {
    local server=$1 seconds=$2 query=$3 tries
    tries=$((seconds * 10))
    while [ "$tries" -gt 0 ]; do
        [ "$(sql "$server" -c "$query" 2>/dev/null)" = t ] && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

pg_ctl_at() {
    local server=$1
    shift
    # As pg_ctlcluster does: -D names the configuration folder, which names the data folder.
    as_server "$bindir/pg_ctl" -D "$(etc_of "$server")" -l "$base/$server/server.log" -w -t 60 "$@" >/dev/null
}

# One row in the probe table; fails when the commit waits longer than commit_limit seconds.
commit_row() {
    local server=$1 row=$2
    sql "$server" -c "insert into guide_probe values ('$row')" &
    local pid=$! tries=$((commit_limit * 10))
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
        sleep 0.1
        tries=$((tries - 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        die "a commit on $server waits for a standby that is not there (synchronous_standby_names =" \
            "'$(sql "$server" -c 'show synchronous_standby_names')')"
    fi
    wait "$pid" || die "the commit of '$row' on $server failed"
}

rows_on() { sql "$1" -c "select string_agg(step, ',' order by step) from guide_probe"; }

expect_rows() {
    local server=$1 want=$2 got
    got=$(rows_on "$server")
    [ "$got" = "$want" ] || die "$server holds '$got', not '$want'"
}

# A standby of `primary` is streaming to it under `name`, in the given sync_state.
wait_streaming() {
    local primary=$1 name=$2 state=$3
    wait_for "$primary" 60 "select exists(select from pg_stat_replication where application_name = '$name'
        and state = 'streaming' and sync_state = '$state')" ||
        die "$name does not stream from $primary ($state)"
}

# Sets or clears synchronous_standby_names in a server's postgresql.conf; a running server reloads.
set_sync_names() {
    local server=$1 names=$2 conf
    conf=$(etc_of "$server")/postgresql.conf
    as_server sed -i '/^synchronous_standby_names/d' "$conf"
    echo "synchronous_standby_names = '$names'" | as_server tee -a "$conf" >/dev/null
    if [ -f "$(data_of "$server")/postmaster.pid" ]; then
        pg_ctl_at "$server" reload
    fi
}

# ---- Certificates: one authority, a certificate for each server's name ---------------------------
step "one certificate authority, and a certificate for each server from it"
(
    cd "$ca"
    openssl req -new -x509 -days 3650 -nodes -subj "/CN=cardstation store CA" -keyout root.key -out root.crt \
        2>/dev/null
    for name in "$db1" "$db2"; do
        openssl req -new -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr" 2>/dev/null
        printf 'subjectAltName=DNS:%s\n' "$name" >"$name.ext"
        openssl x509 -req -in "$name.csr" -days 825 -CA root.crt -CAkey root.key -CAcreateserial \
            -extfile "$name.ext" -out "$name.crt" 2>/dev/null
    done
    openssl verify -CAfile root.crt "$db1.crt" "$db2.crt" >/dev/null
) || die "the certificates"

# ---- Each server as the package sets it up, with the guide's settings ----------------------------
make_server() {
    local server=$1 etc data sock name
    etc=$(etc_of "$server")
    data=$(data_of "$server")
    sock=$(sock_of "$server")
    name=$(name_of "$server")
    as_server mkdir -m 0700 -p "$base/$server"
    as_server mkdir -m 0755 "$etc" "$sock"
    install -m 0600 -o "$server_user" "$ca/$name.key" "$etc/server.key"
    install -m 0644 -o "$server_user" "$ca/$name.crt" "$etc/server.crt"
    as_server tee "$etc/postgresql.conf" >/dev/null <<EOF
data_directory = '$data'
hba_file = '$etc/pg_hba.conf'
ident_file = '$etc/pg_ident.conf'
listen_addresses = '$address'
port = $(port_of "$server")
unix_socket_directories = '$sock'
max_connections = 30
shared_buffers = 16MB
# Only a process stops here, never the machine.
fsync = off
ssl = on
ssl_cert_file = '$etc/server.crt'
ssl_key_file = '$etc/server.key'
password_encryption = scram-sha-256
wal_log_hints = on
wal_keep_size = 1GB
EOF
    as_server tee "$etc/pg_hba.conf" >/dev/null <<EOF
local      all          $server_user                                peer
hostssl    cardstation  cardstation_owner,cardstation_supervisor,+cardstation_counters  $address/32  scram-sha-256
hostssl    replication  replicator                     $address/32  scram-sha-256
hostssl    postgres     rewinder                       $address/32  scram-sha-256
hostnossl  all          all                            0.0.0.0/0    reject
hostnossl  all          all                            ::/0         reject
EOF
    as_server touch "$etc/pg_ident.conf"
}

step "db1: the server, TLS and pg_hba.conf"
make_server db1
as_server "$bindir/initdb" -D "$(data_of db1)" -U "$server_user" -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$base/db1/initdb.log" 2>&1 || die "initdb (see $base/db1/initdb.log)"
# Debian keeps these in /etc/postgresql; the data folder has none.
as_server rm "$(data_of db1)"/{postgresql.conf,pg_hba.conf,pg_ident.conf}
pg_ctl_at db1 start || die "db1 does not start"

# ---- Roles, the store and its migration ----------------------------------------------------------
step "db1: the owner role, its database, the counters' roles, the supervisor, replicator and rewinder"
password() { od -An -tx1 -N18 /dev/urandom | tr -d ' \n'; }
owner_pw=$(password)
counter_pw=$(password)
supervisor_pw=$(password)
replicator_pw=$(password)
rewinder_pw=$(password)
# createuser --pwprompt asks on a terminal; here the passwords come on standard input.
sql db1 >/dev/null <<EOF
create role cardstation_owner login createrole password '$owner_pw';
create database cardstation owner cardstation_owner;
create role cardstation login password '$counter_pw';
create role cardstation_counters nologin;
create role cardstation_supervisor login password '$supervisor_pw';
create role replicator login replication password '$replicator_pw';
create role rewinder login password '$rewinder_pw';
grant execute on function pg_catalog.pg_ls_dir(text, boolean, boolean) to rewinder;
grant execute on function pg_catalog.pg_stat_file(text, boolean) to rewinder;
grant execute on function pg_catalog.pg_read_binary_file(text) to rewinder;
grant execute on function pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean) to rewinder;
create table guide_probe (step text primary key);
EOF

step "the server user's .pgpass and root.crt"
as_server install -m 0600 /dev/null "$home/.pgpass"
printf '*:*:replication:replicator:%s\n*:*:postgres:rewinder:%s\n' "$replicator_pw" "$rewinder_pw" |
    as_server tee "$home/.pgpass" >/dev/null
install -m 0644 -o "$server_user" "$ca/root.crt" "$home/root.crt"

step "a counter's settings: root.crt, the password file (0640, the station's group), userconfig.ini"
install -m 0644 "$ca/root.crt" "$counter/root.crt"
# The README's line, with the password on standard input instead of the terminal.
printf '%s\n' "$counter_pw" |
    bash -c 'umask 077; read -rs pw; printf "%s\n" "$pw" > "$1"; chgrp "$2" "$1" && chmod 0640 "$1"' \
        - "$counter/store-password" "$group" || die "the counter's password file"
[ "$(stat -c %a "$counter/store-password")" = 640 ] || die "the password file is $(stat -c %a "$counter/store-password")"
cat >"$counter/userconfig.ini" <<EOF
[records]
driver=QPSQL
host=$db1,$db2
port=$port1,$port2
target_session_attrs=read-write
database=cardstation
user=cardstation
password_file=$counter/store-password
sslrootcert=$counter/root.crt
station=guide
EOF
chmod 0640 "$counter/userconfig.ini"
(umask 077 && printf '*:*:cardstation:cardstation_owner:%s\n' "$owner_pw" >"$counter/owner-pgpass")

counter_env=(env PGHOSTADDR="$address,$address" PGPASSFILE="$counter/owner-pgpass")
if [ -n "$stationdb" ]; then
    step "stationdb refuses the counter's own settings, which the station's group reads"
    if "${counter_env[@]}" "$stationdb" migrate --user cardstation_owner --config "$counter/userconfig.ini" \
        >"$base/refused.out" 2>&1; then
        die "stationdb migrate took the counter's settings"
    fi
    step "stationdb migrate --user cardstation_owner, with owner.ini: the counter's [records], no password_file"
    install -m 0644 /dev/null "$owner_etc/owner.ini"
    grep -v '^password_file=' "$counter/userconfig.ini" >"$owner_etc/owner.ini"
    "${counter_env[@]}" "$stationdb" migrate --user cardstation_owner --config "$owner_etc/owner.ini" \
        >"$base/migrate.out" 2>&1 || { cat "$base/migrate.out" >&2; die "stationdb migrate"; }
    grep -q '^store identity: ' "$base/migrate.out" || die "stationdb migrate named no store identity"
fi

# ---- The standby ---------------------------------------------------------------------------------
step "db2: a copy of db1 with pg_basebackup -R over TLS, verify-full"
make_server db2
as_server "$bindir/pg_basebackup" -R -X stream -c fast --no-sync -D "$(data_of db2)" \
    -d "host=$db1 hostaddr=$address port=$port1 user=replicator application_name=db2 sslmode=verify-full sslrootcert=$home/root.crt" \
    >"$base/db2-basebackup.log" 2>&1 || { cat "$base/db2-basebackup.log" >&2; die "pg_basebackup"; }
pg_ctl_at db2 start || die "db2 does not start"
if [ "$mode" = sync ]; then
    set_sync_names db1 db2
    wait_streaming db1 db2 sync
else
    wait_streaming db1 db2 async
fi
[ "$(sql db1 -c "select ssl from pg_stat_ssl join pg_stat_replication using (pid)")" = t ] ||
    die "db2 streams without TLS"
[ -z "$(sql db2 -c 'show synchronous_standby_names')" ] || die "the standby names a synchronous standby"
commit_row db1 1-before
wait_for db2 30 "select exists(select from guide_probe where step = '1-before')" || die "db2 lacks 1-before"

# ---- Fail-over: db1 committed what db2 never got ------------------------------------------------
step "db2 away for a moment, db1 commits 2-lost, db1 is lost"
pg_ctl_at db2 stop -m fast
if [ "$mode" = sync ]; then
    # Written to db1's WAL, then waiting for db2: the commit its client never saw confirmed.
    sql db1 -c "insert into guide_probe values ('2-lost')" >/dev/null 2>&1 &
    lost_pid=$!
    wait_for db1 30 "select exists(select from pg_stat_activity where wait_event = 'SyncRep')" ||
        die "the commit on db1 does not wait for db2"
else
    commit_row db1 2-lost
    lost_pid=
fi
as_server "$bindir/pg_ctl" -D "$(data_of db1)" -m immediate -w stop >/dev/null
[ -n "$lost_pid" ] && { wait "$lost_pid" 2>/dev/null || true; }

step "promote db2, then CHECKPOINT on it"
pg_ctl_at db2 start || die "db2 does not start"
pg_ctl_at db2 promote || die "db2 is not promoted"
wait_for db2 60 "select not pg_is_in_recovery()" || die "db2 is not promoted"
sql db2 -c checkpoint >/dev/null
# What pg_rewind reads: without the checkpoint it may still find the old timeline and rewind nothing.
[ "$(sql db2 -c 'select timeline_id from pg_control_checkpoint()')" -gt 1 ] ||
    die "db2's control file still names the old timeline after CHECKPOINT"
commit_row db2 3-promoted
expect_rows db2 1-before,3-promoted

step "db1 back as db2's standby: pg_rewind --config-file, one primary_conninfo with replicator"
as_server "$bindir/pg_rewind" -R --progress --target-pgdata="$(data_of db1)" \
    --config-file="$(etc_of db1)/postgresql.conf" \
    --source-server="host=$db2 hostaddr=$address port=$port2 user=rewinder dbname=postgres sslmode=verify-full sslrootcert=$home/root.crt" \
    >"$base/rewind-db1.log" 2>&1 || { cat "$base/rewind-db1.log" >&2; die "pg_rewind of db1"; }
grep -q 'no rewind required' "$base/rewind-db1.log" && die "pg_rewind found nothing to rewind on db1"
grep -q 'servers diverged' "$base/rewind-db1.log" || { cat "$base/rewind-db1.log" >&2; die "pg_rewind"; }

# -R adds its own line with rewinder after the one the rewind copied from db2: the last one wins.
replace_conninfo() {
    local server=$1 source=$2 auto
    auto=$(data_of "$server")/postgresql.auto.conf
    as_server sed -i '/^primary_conninfo/d' "$auto"
    echo "primary_conninfo = 'host=$(name_of "$source") hostaddr=$address port=$(port_of "$source") user=replicator application_name=$server sslmode=verify-full sslrootcert=$home/root.crt'" |
        as_server tee -a "$auto" >/dev/null
    [ "$(grep -c '^primary_conninfo' "$auto")" = 1 ] || die "$auto holds several primary_conninfo lines"
}
replace_conninfo db1 db2
# A standby names no synchronous standby: promoted, it would wait for one that is not there.
set_sync_names db1 ''
pg_ctl_at db1 start || die "db1 does not start as a standby"
if [ "$mode" = sync ]; then
    set_sync_names db2 db1
    wait_streaming db2 db1 sync
else
    wait_streaming db2 db1 async
fi
commit_row db2 4-streams
wait_for db1 30 "select exists(select from guide_probe where step = '4-streams')" || die "db1 lacks 4-streams"
expect_rows db1 1-before,3-promoted,4-streams

# ---- Switching back: db1 the primary again -------------------------------------------------------
step "switch back: db2 stopped, db1 promoted with no synchronous standby named, CHECKPOINT"
pg_ctl_at db2 stop -m fast
set_sync_names db1 ''
pg_ctl_at db1 promote || die "db1 is not promoted"
wait_for db1 60 "select not pg_is_in_recovery()" || die "db1 is not promoted"
sql db1 -c checkpoint >/dev/null
commit_row db1 5-switched

step "db2 back as db1's standby the same way"
as_server "$bindir/pg_rewind" -R --progress --target-pgdata="$(data_of db2)" \
    --config-file="$(etc_of db2)/postgresql.conf" \
    --source-server="host=$db1 hostaddr=$address port=$port1 user=rewinder dbname=postgres sslmode=verify-full sslrootcert=$home/root.crt" \
    >"$base/rewind-db2.log" 2>&1 || { cat "$base/rewind-db2.log" >&2; die "pg_rewind of db2"; }
replace_conninfo db2 db1
set_sync_names db2 ''
pg_ctl_at db2 start || die "db2 does not start as a standby"
if [ "$mode" = sync ]; then
    set_sync_names db1 db2
    wait_streaming db1 db2 sync
else
    wait_streaming db1 db2 async
fi
commit_row db1 6-back
wait_for db2 30 "select exists(select from guide_probe where step = '6-back')" || die "db2 lacks 6-back"
expect_rows db2 1-before,3-promoted,4-streams,5-switched,6-back
for server in db1 db2; do
    [ "$(sql "$server" -c "select count(*) from pg_stat_activity where wait_event = 'SyncRep'")" = 0 ] ||
        die "a commit on $server waits for a standby"
done
[ -z "$(sql db2 -c 'show synchronous_standby_names')" ] || die "the standby db2 names a synchronous standby"

# ---- The counter, as it would connect ------------------------------------------------------------
if [ -n "$stationdb" ]; then
    step "stationdb check with the counter's settings"
    env PGHOSTADDR="$address,$address" "$stationdb" check --config "$counter/userconfig.ini" \
        >"$base/check.out" 2>&1 || { cat "$base/check.out" >&2; die "stationdb check"; }
    cat "$base/check.out" >&2
    grep -q "^ok  *server: $db1 port $port1, host 1 of 2" "$base/check.out" || die "stationdb check did not reach $db1"
    grep -q "^ok  *tls: .*verify-full" "$base/check.out" || die "stationdb check saw no verified TLS"
    grep -q "^ok  *host 2: $db2 port $port2, a standby" "$base/check.out" || die "stationdb check did not see $db2"
fi

# ---- The nightly dump and its restore ------------------------------------------------------------
step "pg_dump -Fc into a folder of its own, readable by the server user only"
install -d -m 0750 -o "$server_user" -g "$(id -gn "$server_user")" "$backups"
dump=$backups/cardstation-$(date +%F).dump
as_server sh -c 'umask 077 && "$1" -h "$2" -p "$3" -Fc -f "$4" cardstation' - \
    "$bindir/pg_dump" "$(sock_of db1)" "$port1" "$dump" || die "pg_dump"
[ "$(stat -c '%a %U' "$dump")" = "600 $server_user" ] || die "the dump is $(stat -c '%a %U' "$dump")"

step "the dump restored into a scratch database, as the server user"
as_server "$bindir/createdb" -h "$(sock_of db1)" -p "$port1" scratch || die "createdb scratch"
as_server "$bindir/pg_restore" -h "$(sock_of db1)" -p "$port1" -d scratch "$dump" || die "pg_restore"
for table in '"SchemaVersion"' '"StoreIdentity"'; do
    [ -n "$stationdb" ] || break
    original=$(database=cardstation sql db1 -c "select count(*) from $table")
    restored=$(database=scratch sql db1 -c "select count(*) from $table")
    [ "$original" = "$restored" ] || die "scratch holds $restored rows of $table, the store $original"
done
as_server "$bindir/dropdb" -h "$(sock_of db1)" -p "$port1" scratch

step "done: every step of the guide worked"
