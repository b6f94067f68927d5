#!/usr/bin/env bash
# A private NATS server with JetStream on loopback for the stream tests and the stream benchmark.
#   scripts/nats.sh start [DIR]     starts one on free ports, its store and log under DIR (default .nats),
#                                   and writes DIR/env (KIV_NATS_URL, KIV_NATS_MONITOR)
#   scripts/nats.sh cluster DIR     starts a three-node JetStream cluster on loopback: nodes in DIR/1, DIR/2
#                                   and DIR/3 (free client, cluster and monitoring ports); DIR/env lists
#                                   KIV_NATS_URL_1..3, KIV_NATS_MONITOR_1..3 and KIV_NATS_NODE_DIR_1..3, and
#                                   returns once the cluster has a JetStream leader
#   scripts/nats.sh restart NODE_DIR  starts a stopped or killed node again on its store and ports
#   scripts/nats.sh kill NODE_DIR   kills one node at once (SIGKILL), as a crash would
#   scripts/nats.sh stop [DIR]      stops every server under DIR and removes DIR
set -euo pipefail

command=${1:-}
dir=$(realpath -m "${2:-.nats}")

free_ports() { python3 "$(dirname "$0")/free-ports.py" "$@"; }

# Waits until a node's monitoring port says it is healthy (JetStream ready): wait_ready PORT [SECONDS].
wait_ready() {
  local port=$1 seconds=${2:-30}
  python3 - "$port" "$seconds" <<'EOF'
import sys, time, urllib.request
port, seconds = sys.argv[1], float(sys.argv[2])
end = time.time() + seconds
while time.time() < end:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz?js-enabled-only=true", timeout=2) as r:
            if r.status == 200:
                sys.exit(0)
    except Exception:
        pass
    time.sleep(0.2)
sys.exit(1)
EOF
}

# Starts the node of NODE_DIR from its configuration, in the background.
launch() {
  local node=$1
  nats-server -c "$node/server.conf" >> "$node/server.log" 2>&1 &
  echo $! > "$node/server.pid"
}

# Writes one node's configuration: make_node NODE_DIR NAME CLIENT_PORT MONITOR_PORT [CLUSTER_PORT ROUTES].
make_node() {
  local node=$1 name=$2 port=$3 monitor=$4 cluster_port=${5:-} routes=${6:-}
  mkdir -p "$node/store"
  {
    echo "server_name: $name"
    echo "listen: 127.0.0.1:$port"
    echo "http: 127.0.0.1:$monitor"
    echo "jetstream { store_dir: \"$node/store\", max_memory_store: 256MB, max_file_store: 2GB }"
    if [ -n "$cluster_port" ]; then
      echo "cluster { name: kivnodes, listen: 127.0.0.1:$cluster_port, routes: [$routes] }"
    fi
  } > "$node/server.conf"
}

case "$command" in
start)
  mkdir -p "$dir"
  { read -r port; read -r monitor; } < <(free_ports 2)
  make_node "$dir" kivnodes-single "$port" "$monitor"
  launch "$dir"
  if ! wait_ready "$monitor" 30; then
    echo "nats.sh: the server did not start; its log:" >&2
    tail -n 30 "$dir/server.log" >&2 || true
    exit 1
  fi
  printf 'KIV_NATS_URL=nats://127.0.0.1:%s\nKIV_NATS_MONITOR=http://127.0.0.1:%s\n' "$port" "$monitor" > "$dir/env"
  echo "NATS JetStream on nats://127.0.0.1:$port (monitoring on $monitor), data in $dir"
  ;;
cluster)
  mkdir -p "$dir"
  ports=() monitors=() routes=()
  mapfile -t chosen < <(free_ports 9)
  ports=("${chosen[@]:0:3}") monitors=("${chosen[@]:3:3}") routes=("${chosen[@]:6:3}")
  route_list=$(printf 'nats-route://127.0.0.1:%s,' "${routes[@]}")
  : > "$dir/env"
  for i in 1 2 3; do
    make_node "$dir/$i" "kivnodes-$i" "${ports[$i - 1]}" "${monitors[$i - 1]}" "${routes[$i - 1]}" "${route_list%,}"
    launch "$dir/$i"
    printf 'KIV_NATS_URL_%s=nats://127.0.0.1:%s\nKIV_NATS_MONITOR_%s=http://127.0.0.1:%s\nKIV_NATS_NODE_DIR_%s=%s\n' \
      "$i" "${ports[$i - 1]}" "$i" "${monitors[$i - 1]}" "$i" "$dir/$i" >> "$dir/env"
  done
  for i in 1 2 3; do
    if ! wait_ready "${monitors[$i - 1]}" 60; then
      echo "nats.sh: node $i did not become ready; its log:" >&2
      tail -n 30 "$dir/$i/server.log" >&2 || true
      exit 1
    fi
  done
  echo "NATS JetStream cluster on ports ${ports[*]}, data in $dir"
  ;;
restart)
  launch "$dir"
  monitor=$(sed -n 's/^http: 127.0.0.1://p' "$dir/server.conf")
  wait_ready "$monitor" 60 || { echo "nats.sh: $dir did not come back" >&2; exit 1; }
  ;;
kill)
  kill -9 "$(cat "$dir/server.pid")" 2>/dev/null || true
  ;;
stop)
  [ -d "$dir" ] || exit 0
  while IFS= read -r pidfile; do
    pid=$(cat "$pidfile")
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done < <(find "$dir" -name server.pid)
  rm -rf "$dir"
  ;;
*)
  echo "usage: scripts/nats.sh start|cluster|stop [DIR]; restart|kill NODE_DIR" >&2
  exit 2
  ;;
esac
