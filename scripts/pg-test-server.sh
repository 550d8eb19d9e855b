#!/bin/bash
# A throw-away PostgreSQL server for the tests of the central record:
#   pg-test-server.sh start DIR   initdb into DIR/data, start it, socket in DIR
#   pg-test-server.sh stop DIR    stop it and remove DIR
# Unix socket only (no TCP port, no network), trust authentication for the
# one local user. initdb refuses to run as root: as root, the server is run
# as the postgres user of Debian's postgresql package, in a directory under
# /tmp that DIR then links to (the postgres user may not be able to reach a
# build directory under /root). Clients connect with
#   host=DIR port=5432 user=postgres dbname=postgres
set -euo pipefail

action=${1:-}
dir=${2:-}
if [[ -z "$action" || -z "$dir" ]]; then
    echo "usage: $0 start|stop DIR" >&2
    exit 1
fi
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$bindir" || ! -x "$bindir/initdb" ]]; then
    echo "$0: PostgreSQL's server programs are not installed (Debian package postgresql)" >&2
    exit 1
fi

as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

remove() {
    local real
    if [[ -L "$dir" ]]; then
        real=$(readlink -f "$dir")
        # Only a directory this script made.
        [[ "$real" == /tmp/u517pg.* ]] && rm -rf -- "$real"
    fi
    rm -rf -- "$dir"
}

case "$action" in
start)
    # A server left over from a run that was killed goes first.
    if [[ -f "$dir/data/postmaster.pid" ]]; then
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    remove
    if [[ $(id -u) -eq 0 ]]; then
        mkdir -p "$(dirname "$dir")"
        real=$(mktemp -d /tmp/u517pg.XXXXXX)
        chown postgres: "$real"
        ln -s "$real" "$dir"
        dir=$real
    else
        mkdir -p "$dir"
    fi
    as_owner "$bindir/initdb" -D "$dir/data" --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
        --username=postgres >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $dir -p 5432 -c fsync=off" start >/dev/null ||
        { cat "$dir/server.log" >&2; exit 1; }
    echo "PostgreSQL for the tests: host=$dir port=5432 user=postgres"
    ;;
stop)
    if [[ -f "$dir/data/postmaster.pid" ]]; then
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    remove
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 1
    ;;
esac
