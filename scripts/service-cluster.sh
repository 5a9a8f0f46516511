#!/usr/bin/env bash
# The vendor service as several instances, on this machine and loopback only: a PostgreSQL
# cluster of its own, two velquist-service processes over it and HAProxy in front of them. It
# runs a bounded load through HAProxy (logins of several accounts at once, and update checks),
# checks that no login was answered twice for one time hash, prints what it saw, and stops
# everything it started, also when it fails or is interrupted.
#
#   bash scripts/service-cluster.sh [WORKERS [LOGINS_EACH]]
#
# WORKERS (default 8) clients log in LOGINS_EACH times (default 5), each with an account of its
# own, one login a second (a login's time hash is its second: a second login of one account
# within it is refused as a replay, by design). Needs a build (scripts/build.sh) and the packages
# of scripts/setup.sh (postgresql, haproxy). Under root, PostgreSQL runs as "nobody", since it
# refuses root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/service.sh  # point_client_at

workers=${1:-8}
logins_each=${2:-5}
build=${VELQUIST_BUILD_DIR:-build}
service=$build/server/velquist-service
client=$build/cli/velquist
pg_bin=/usr/lib/postgresql/15/bin
# Everything started here stops by itself after this long, should this script be killed hard.
lifetime=600

for program in "$service" "$client" "$pg_bin/initdb" "$pg_bin/pg_ctl" haproxy curl; do
  case $program in */*) ;; *) program=$(command -v "$program" || echo "$program") ;; esac
  if [ ! -x "$program" ]; then
    echo "service-cluster: missing $program; run scripts/setup.sh and scripts/build.sh" >&2
    exit 1
  fi
done
case "$workers$logins_each" in
  *[!0-9]*) echo "usage: $0 [WORKERS [LOGINS_EACH]]" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/velquist-cluster-XXXXXX)
as_postgres=()
if [ "$(id -u)" -eq 0 ]; then
  # From the cluster's own folder: nobody may not enter the one the script was started in.
  as_postgres=(setpriv --reuid=65534 --regid=65534 --clear-groups -- env -C "$work/pg")
fi
mkdir -p "$work/pg"
if [ ${#as_postgres[@]} -gt 0 ]; then
  # nobody passes through the run's folder to its own.
  chmod 711 "$work"
  chown 65534:65534 "$work/pg"
fi

pids=()
pg_started=0
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$pg_started" = 1 ]; then
    "${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w -t 60 stop >/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# A loopback port nothing answers on (a race with another program remains: starts retry).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_for_file() {
  local file=$1 _
  for _ in $(seq 1 150); do [ -s "$file" ] && return 0; sleep 0.1; done
  return 1
}

echo "== PostgreSQL cluster in $work/pg"
"${as_postgres[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U velquist -A trust -E UTF8 \
  --locale=C --no-sync >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
for _ in 1 2 3 4 5; do
  pg_port=$(free_port)
  if "${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" \
    -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $work/pg" -w -t 60 start >/dev/null; then
    pg_started=1
    break
  fi
done
if [ "$pg_started" != 1 ]; then
  cat "$work/pg/server.log" >&2
  exit 1
fi
"$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U velquist velquist
database="postgresql://velquist@127.0.0.1:$pg_port/velquist"
echo "== database $database"

# Two data folders, each with a copy of the one key file the instances share.
mkdir -p "$work/a" "$work/b"
"$service" --data "$work/a" --database "$database" account add demo demo1234 >/dev/null
cp -p "$work/a/service.key" "$work/b/service.key"
for w in $(seq 1 "$workers"); do
  "$service" --data "$work/a" --database "$database" account add "load$w" "load-pass-$w" >/dev/null
done

declare -A service_port
for name in a b; do
  "$service" serve --data "$work/$name" --database "$database" --port 0 \
    --port-file "$work/$name/service.port" --lifetime "$lifetime" \
    --trusted-proxy 127.0.0.1 --connections-per-address 64 \
    >"$work/$name/service.log" 2>&1 &
  pids+=($!)
  if ! wait_for_file "$work/$name/service.port"; then
    cat "$work/$name/service.log" >&2
    exit 1
  fi
  service_port[$name]=$(cat "$work/$name/service.port")
  echo "== instance $name on 127.0.0.1:${service_port[$name]}"
done

# HAProxy as in packaging/haproxy/velquist-service.cfg, reduced to what this run needs, on
# loopback ports of its own: checks on /healthz, and the client's address passed on.
for _ in 1 2 3 4 5; do
  front_port=$(free_port)
  cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 1024
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend velquist
  bind 127.0.0.1:$front_port
  default_backend services
  http-request del-header X-Forwarded-For
  option forwardfor
backend services
  balance roundrobin
  option httpchk GET /healthz
  server a 127.0.0.1:${service_port[a]} check inter 1s
  server b 127.0.0.1:${service_port[b]} check inter 1s
EOF
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  haproxy_pid=$!
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$front_port") 2>/dev/null && break
    kill -0 "$haproxy_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$haproxy_pid" 2>/dev/null; then
    pids+=("$haproxy_pid")
    break
  fi
  haproxy_pid=
done
if [ -z "${haproxy_pid:-}" ]; then
  cat "$work/haproxy.log" >&2
  exit 1
fi
front="127.0.0.1:$front_port"
echo "== HAProxy on $front"

# The load: each worker logs in with its own account through HAProxy, one login a second.
login_worker() {
  local w=$1 folder=$work/client$1 i
  mkdir -p "$folder"
  point_client_at "$folder" "$front"
  for i in $(seq 1 "$logins_each"); do
    if echo "load-pass-$w" | XDG_RUNTIME_DIR= timeout 60 "$client" --data-dir "$folder" \
      login --user "load$w" --password-stdin >/dev/null 2>>"$folder/errors"; then
      echo ok
    else
      echo refused
    fi
    if [ "$i" -lt "$logins_each" ]; then sleep 1; fi
  done >"$folder/results"
}

echo "== load: $workers clients x $logins_each logins, and update checks"
started=$(date +%s.%N)
worker_pids=()
for w in $(seq 1 "$workers"); do
  login_worker "$w" &
  worker_pids+=($!)
done
checks_ok=0
checks=$((workers * logins_each * 4))
for _ in $(seq 1 "$checks"); do
  answer=$(curl -s --max-time 10 "http://$front/control/dl.php?appid=13&appversion=1.0.0.0&ischeck=1" || true)
  [ "$answer" = 404 ] && checks_ok=$((checks_ok + 1))
done
for pid in "${worker_pids[@]}"; do wait "$pid"; done
ended=$(date +%s.%N)

answered=$(cat "$work"/client*/results | grep -c '^ok$' || true)
refused=$(cat "$work"/client*/results | grep -c '^refused$' || true)
claimed=$("$pg_bin/psql" -h 127.0.0.1 -p "$pg_port" -U velquist -d velquist -tAc \
  "SELECT count(*) FROM seen_time WHERE scope='login'")
echo "== logins answered: $answered of $((workers * logins_each)), refused: $refused"
echo "== update checks answered (no release: 404): $checks_ok of $checks"
echo "== time hashes claimed in the database: $claimed"
awk -v s="$started" -v e="$ended" 'BEGIN { printf "== load took %.1f s\n", e - s }'
status=0
if [ "$answered" != "$claimed" ]; then
  echo "service-cluster: $answered logins answered but $claimed time hashes claimed" >&2
  status=1
fi
if [ "$refused" != 0 ] || [ "$checks_ok" != "$checks" ]; then
  echo "service-cluster: some requests failed; first errors:" >&2
  cat "$work"/client*/errors 2>/dev/null | head -5 >&2
  status=1
fi
for name in a b; do
  if [ -s "$work/$name/service.log" ]; then
    echo "== instance $name logged:"
    head -5 "$work/$name/service.log"
  fi
done
echo "== stopping"
exit "$status"
