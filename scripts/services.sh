#!/bin/bash
# Starts (or stops) the test database servers on loopback, as root, with no /etc changes.
#   scripts/services.sh start   -> writes $SVC/env (source it: LUMORA_TEST_* variables)
#   scripts/services.sh stop    -> stops what start started, by pid
# PostgreSQL: superuser postgres/postgres, app/app owns database app.
# MariaDB:    app/app@127.0.0.1 with all rights (it may create databases).
set -eu
SVC=${LUMORA_SVC_DIR:-${TMPDIR:-/tmp}/lumora-services}
PGPORT=${LUMORA_PGPORT:-25432}
MYPORT=${LUMORA_MYPORT:-23306}
PGBIN=/usr/lib/postgresql/15/bin

# The first port from $1 upwards that no socket uses (another server, or a client's local port,
# may hold the default). The defaults lie below the ephemeral port range.
free_port() {
  local p=$1
  while ss -Htan "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
  echo "$p"
}

start() {
  # Servers of an earlier start in this folder are stopped before their files are removed.
  stop_and_wait
  rm -rf "$SVC"; mkdir -p "$SVC"; chmod 755 "$SVC"
  cd "$SVC"  # the servers run as other users, who may not enter the caller's folder
  PGPORT=$(free_port "$PGPORT")
  MYPORT=$(free_port "$MYPORT")
  install -d -o postgres -g postgres -m 700 "$SVC/pg"
  echo postgres > "$SVC/pg.pw"; chown postgres "$SVC/pg.pw"
  runuser -u postgres -- $PGBIN/initdb -D "$SVC/pg" -U postgres --pwfile="$SVC/pg.pw" \
    --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$SVC/initdb.log" 2>&1
  runuser -u postgres -- $PGBIN/pg_ctl -D "$SVC/pg" -l "$SVC/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $PGPORT -c unix_socket_directories=$SVC/pg -c fsync=off -c max_connections=300" start >/dev/null
  PGPASSWORD=postgres psql -q -h 127.0.0.1 -p $PGPORT -U postgres -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE app LOGIN CREATEDB PASSWORD 'app'" -c "CREATE DATABASE app OWNER app" >/dev/null

  install -d -o mysql -g mysql "$SVC/my" "$SVC/my/data" "$SVC/my/tmp"
  mariadb-install-db --no-defaults --datadir="$SVC/my/data" --tmpdir="$SVC/my/tmp" --user=mysql \
    --skip-test-db --auth-root-authentication-method=socket >"$SVC/my-install.log" 2>&1
  mariadbd --no-defaults --datadir="$SVC/my/data" --tmpdir="$SVC/my/tmp" --user=mysql \
    --bind-address=127.0.0.1 --port=$MYPORT --socket="$SVC/my/mysqld.sock" \
    --pid-file="$SVC/my/mysqld.pid" --log-error="$SVC/my.log" --skip-name-resolve \
    --max-connections=500 --innodb-flush-log-at-trx-commit=2 </dev/null >/dev/null 2>&1 &
  for _ in $(seq 300); do
    mariadb-admin --no-defaults -S "$SVC/my/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults -S "$SVC/my/mysqld.sock" -uroot -e \
    "CREATE DATABASE app; CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'app'; GRANT ALL ON *.* TO 'app'@'127.0.0.1';"

  # A private ODBC registry: the PostgreSQL driver stands in for SQL Server in tests.
  mkdir -p "$SVC/odbc"
  cat > "$SVC/odbc/odbcinst.ini" <<INI
[PostgreSQL Unicode]
Driver=$(find /usr/lib -name psqlodbcw.so | head -1)
[FreeTDS]
Driver=$(find /usr/lib -name libtdsodbc.so | head -1)
INI
  : > "$SVC/odbc/odbc.ini"

  cat > "$SVC/env" <<ENV
export LUMORA_SVC_DIR=$SVC
export LUMORA_TEST_PG_HOST=127.0.0.1 LUMORA_TEST_PG_PORT=$PGPORT LUMORA_TEST_PG_USER=app LUMORA_TEST_PG_PASSWORD=app LUMORA_TEST_PG_DB=app
export LUMORA_TEST_PG_SUPERUSER=postgres LUMORA_TEST_PG_SUPERPASSWORD=postgres
export LUMORA_TEST_MY_HOST=127.0.0.1 LUMORA_TEST_MY_PORT=$MYPORT LUMORA_TEST_MY_USER=app LUMORA_TEST_MY_PASSWORD=app LUMORA_TEST_MY_DB=app
export LUMORA_TEST_MY_SOCKET=$SVC/my/mysqld.sock
export LUMORA_TEST_ODBCSYSINI=$SVC/odbc
ENV
  echo "test services up: PostgreSQL 127.0.0.1:$PGPORT, MariaDB 127.0.0.1:$MYPORT (env in $SVC/env)"
}

stop() {
  [ -f "$SVC/pg/postmaster.pid" ] && kill -INT "$(head -1 "$SVC/pg/postmaster.pid")" 2>/dev/null || true
  [ -f "$SVC/my/mysqld.pid" ] && kill -TERM "$(cat "$SVC/my/mysqld.pid")" 2>/dev/null || true
  return 0
}

# stop, then wait (at most 30 s) until both servers are gone.
stop_and_wait() {
  local pids=""
  [ -f "$SVC/pg/postmaster.pid" ] && pids="$pids $(head -1 "$SVC/pg/postmaster.pid")"
  [ -f "$SVC/my/mysqld.pid" ] && pids="$pids $(cat "$SVC/my/mysqld.pid")"
  stop
  for pid in $pids; do
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
