#!/usr/bin/env bash
# A private RabbitMQ on loopback for the queue tests and the queue benchmark.
#   scripts/rabbitmq.sh start [DIR]   starts one on free ports, its data, logs and cookie under DIR
#                                     (default .rabbitmq), and writes DIR/env (KIV_AMQP_URL, ...); a TLS
#                                     listener beside the plain one (KIV_AMQPS_PORT) with certificates of a
#                                     private CA in DIR/tls (KIV_TLS_DIR: scripts/tls-certificates.sh)
#   scripts/rabbitmq.sh restart [DIR] stops the server and starts it again on the same data and port
#   scripts/rabbitmq.sh stop [DIR]    stops it and removes DIR
#   scripts/rabbitmq.sh ctl [DIR] ARGS...   rabbitmqctl against it
#   scripts/rabbitmq.sh cluster DIR [--management]   starts a three-node cluster on loopback: nodes in
#                                     DIR/1, DIR/2 and DIR/3 (one cookie, one name server port, free ports),
#                                     joined to the first; DIR/env lists KIV_AMQP_URL_1..3 and
#                                     KIV_NODE_DIR_1..3, and with --management KIV_MANAGEMENT_URL_1..3 (the
#                                     management's HTTP API on each node). Each node
#                                     folder takes restart, ctl and kill; stop DIR stops them all.
#   scripts/rabbitmq.sh kill NODE_DIR kills one node at once (SIGKILL), as a crash would
# Run as root, the server drops to the rabbitmq user, so DIR is handed to that user.
set -euo pipefail

command=${1:-}
dir=$(realpath -m "${2:-.rabbitmq}")
[ $# -ge 2 ] && shift 2 || shift $#

free_ports() { python3 "$(dirname "$0")/free-ports.py" "$@"; }

# The server's and the tools' environment: everything private to DIR.
load_env() {
  [ -f "$dir/env" ] || { echo "rabbitmq.sh: no server in $dir (start one first)" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$dir/env"
  export HOME="$dir" RABBITMQ_NODENAME="$KIV_RABBITMQ_NODE" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$KIV_RABBITMQ_PORT" RABBITMQ_DIST_PORT="$KIV_RABBITMQ_DIST_PORT"
  export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_PID_FILE="$dir/server.pid"
  export RABBITMQ_FEATURE_FLAGS_FILE="$dir/feature_flags" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq" RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
  export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" ERL_EPMD_PORT="$KIV_RABBITMQ_EPMD_PORT"
  export ERL_CRASH_DUMP="$dir/log/erl_crash.dump"
}

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=rabbitmq --regid=rabbitmq --init-groups --inh-caps=-all "$@"
  else
    "$@"
  fi
}

ctl() { as_server_user /usr/lib/rabbitmq/bin/rabbitmqctl -q "$@"; }

# Starts the server described by DIR/env and waits until it takes connections; fails with its log.
launch() {
  load_env
  as_server_user /usr/lib/rabbitmq/bin/rabbitmq-server >> "$dir/log/console.log" 2>&1 &
  echo $! > "$dir/launcher.pid"
  if ! timeout 120 bash -c "$(declare -f as_server_user ctl); until ctl await_startup --timeout 5 >/dev/null 2>&1; do kill -0 $! 2>/dev/null || exit 1; sleep 1; done"; then
    echo "rabbitmq.sh: the server did not start; its log:" >&2
    tail -n 30 "$dir/log/console.log" >&2 || true
    return 1
  fi
}

# Stops the server, keeping its data.
halt() {
  load_env
  ctl stop >/dev/null 2>&1 || true
  if [ -f "$dir/launcher.pid" ]; then
    pid=$(cat "$dir/launcher.pid")
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

# Makes the folder of one node: make_node COOKIE EPMD_PORT (with $dir set).
make_node() {
  local cookie=$1 epmd=$2 port tls_port dist
  mkdir -p "$dir/mnesia" "$dir/log"
  { read -r port; read -r tls_port; read -r dist; } < <(free_ports 3)
  printf '%s' "$cookie" > "$dir/.erlang.cookie"
  chmod 400 "$dir/.erlang.cookie"
  # EXTERNAL: a client certificate's common name logs in (the user must exist: add_user NAME ...).
  printf '[rabbitmq_auth_mechanism_ssl].\n' > "$dir/enabled_plugins"
  bash "$(dirname "$0")/tls-certificates.sh" "$dir/tls"
  # Loopback only; a guest login from loopback; small disk and memory alarms so tests on a full
  # machine do not block publishers. A server closes a connection it could not write to for a while (30 s
  # by default): 5 s here, so that a client that stops reading its deliveries shows within a test.
  cat > "$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$port
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = false
auth_mechanisms.1 = PLAIN
auth_mechanisms.2 = AMQPLAIN
auth_mechanisms.3 = EXTERNAL
ssl_cert_login_from = common_name
loopback_users = none
disk_free_limit.absolute = 50MB
vm_memory_high_watermark.relative = 0.6
tcp_listen_options.send_timeout = 5000
EOF
  printf '[].\n' > "$dir/advanced.config"
  : > "$dir/rabbitmq-env.conf"
  cat > "$dir/env" <<EOF
KIV_RABBITMQ_NODE=kivnodes-$port@localhost
KIV_RABBITMQ_PORT=$port
KIV_RABBITMQ_DIST_PORT=$dist
KIV_RABBITMQ_EPMD_PORT=$epmd
KIV_AMQP_URL=amqp://guest:guest@127.0.0.1:$port
KIV_AMQPS_PORT=$tls_port
KIV_TLS_DIR=$dir/tls
EOF
  if [ "$(id -u)" -eq 0 ]; then
    chown -R rabbitmq:rabbitmq "$dir"
    if ! as_server_user test -w "$dir/mnesia"; then
      echo "rabbitmq.sh: the rabbitmq user cannot reach $dir (a folder above it is closed to others)" >&2
      rm -rf "$dir"
      exit 1
    fi
  fi
  # shellcheck disable=SC1091
  . "$dir/env"
}

case "$command" in
start)
  command -v /usr/lib/rabbitmq/bin/rabbitmq-server >/dev/null || { echo "rabbitmq.sh: rabbitmq-server is not installed (scripts/setup.sh)" >&2; exit 1; }
  if [ -f "$dir/env" ]; then
    echo "rabbitmq.sh: $dir already holds a server; stop it first" >&2
    exit 1
  fi
  # A port taken between choosing it and the server binding it fails the start: new ports, twice more.
  for attempt in 1 2 3; do
    make_node "$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')" "$(free_ports 1)"
    if launch; then break; fi
    halt
    epmd -port "$KIV_RABBITMQ_EPMD_PORT" -kill >/dev/null 2>&1 || true
    [ "$attempt" -lt 3 ] || { rm -rf "$dir"; exit 1; }
    echo "rabbitmq.sh: starting again on other ports" >&2
    rm -rf "$dir"
  done
  echo "rabbitmq.sh: RabbitMQ on 127.0.0.1:$KIV_RABBITMQ_PORT (node $KIV_RABBITMQ_NODE, folder $dir)"
  ;;
cluster)
  command -v /usr/lib/rabbitmq/bin/rabbitmq-server >/dev/null || { echo "rabbitmq.sh: rabbitmq-server is not installed (scripts/setup.sh)" >&2; exit 1; }
  if [ -f "$dir/env" ]; then
    echo "rabbitmq.sh: $dir already holds a cluster; stop it first" >&2
    exit 1
  fi
  mkdir -p "$dir"
  chmod 755 "$dir"
  cookie=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
  epmd=$(free_ports 1)
  top=$dir
  : > "$top/env.part"
  # With --management each node also serves the management's HTTP API on loopback, which says where a
  # queue is led (its statistics cost every node some work, so only when asked).
  with_management=false
  [ "${1:-}" = --management ] && with_management=true
  for n in 1 2 3; do
    (dir=$top/$n; make_node "$cookie" "$epmd"; . "$dir/env"
     printf 'KIV_NODE_DIR_%s=%s\nKIV_AMQP_URL_%s=%s\nKIV_RABBITMQ_NODE_%s=%s\n' "$n" "$dir" "$n" "$KIV_AMQP_URL" "$n" "$KIV_RABBITMQ_NODE" >> "$top/env.part"
     if $with_management; then
       management=$(free_ports 1)
       printf '[rabbitmq_auth_mechanism_ssl,rabbitmq_management].\n' > "$dir/enabled_plugins"
       printf 'management.tcp.ip = 127.0.0.1\nmanagement.tcp.port = %s\n' "$management" >> "$dir/rabbitmq.conf"
       printf 'KIV_MANAGEMENT_URL_%s=http://127.0.0.1:%s\n' "$n" "$management" >> "$top/env.part"
     fi)
  done
  # The three start side by side; the second and third then join the first.
  pids=()
  for n in 1 2 3; do (dir=$top/$n; launch || exit 1) & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid"; done
  first=$(. "$top/1/env"; echo "$KIV_RABBITMQ_NODE")
  for n in 2 3; do
    (dir=$top/$n; load_env; ctl stop_app && ctl join_cluster "$first" && ctl start_app) >/dev/null
  done
  mv "$top/env.part" "$top/env"
  echo "KIV_CLUSTER_EPMD_PORT=$epmd" >> "$top/env"
  echo "rabbitmq.sh: a three-node RabbitMQ cluster on loopback, nodes in $top/1, $top/2 and $top/3"
  ;;
kill)
  load_env
  # The Erlang VM's own process (its pid file), then the launcher script that waited on it.
  [ -f "$dir/server.pid" ] && kill -9 "$(cat "$dir/server.pid")" 2>/dev/null || true
  [ -f "$dir/launcher.pid" ] && kill -9 "$(cat "$dir/launcher.pid")" 2>/dev/null || true
  ;;
restart)
  halt
  launch || exit 1
  ;;
stop)
  [ -f "$dir/env" ] || exit 0
  if grep -q '^KIV_CLUSTER_EPMD_PORT=' "$dir/env"; then
    top=$dir
    for n in 1 2 3; do (dir=$top/$n; halt) & done
    wait
    epmd -port "$(sed -n 's/^KIV_CLUSTER_EPMD_PORT=//p' "$top/env")" -kill >/dev/null 2>&1 || true
    rm -rf "$top"
    exit 0
  fi
  halt
  # The name server that the server started on its private port goes with it.
  epmd -port "$KIV_RABBITMQ_EPMD_PORT" -kill >/dev/null 2>&1 || true
  rm -rf "$dir"
  ;;
ctl)
  load_env
  ctl "$@"
  ;;
*)
  echo "usage: scripts/rabbitmq.sh start|cluster|kill|restart|stop|ctl [DIR] [ARGS...]" >&2
  exit 2
  ;;
esac
