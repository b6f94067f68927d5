#!/usr/bin/env bash
# flowhost on a three-node RabbitMQ cluster with quorum queues (led from node 1) against the packing relay
# (bench/amqp_relay: the same client, confirms and acknowledgements, each body packed with the codec
# library at the same level; no flow, no tree) consuming at the leader: N messages of 1 KiB (default
# 20,000) through one PackNode (zstd:3), 1 and 2 threads against 1 and 2 relay processes, in ROUNDS
# alternating rounds (default 3). flowhost is given the three addresses from the next one each round and
# the management of node 2, which says where the queue is led. Time is until the last acknowledgement.
# Uses a private cluster (scripts/rabbitmq.sh).
# Usage: scripts/bench-cluster.sh [BUILD_DIR] [N] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-20000}
rounds=${3:-3}
flowhost="$build/flowhost"
relay="$build/bench/amqp_relay"
[ -x "$flowhost" ] && [ -x "$relay" ] || { echo "bench-cluster: build first (scripts/build.sh normal)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-cluster.XXXXXX)
chmod 755 "$work" # the servers run as their own user, inside this folder
cleanup() { bash scripts/rabbitmq.sh stop "$work/cluster" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash scripts/rabbitmq.sh cluster "$work/cluster" --management >/dev/null
. "$work/cluster/env"
ctl() { bash scripts/rabbitmq.sh ctl "$KIV_NODE_DIR_1" "$@"; }
quorum() { # a durable quorum queue, led from node 1
  ctl eval "rabbit_amqqueue:declare(rabbit_misc:r(<<\"/\">>, queue, <<\"$1\">>), true, false, [{<<\"x-queue-type\">>, longstr, <<\"quorum\">>}], none, <<\"bench\">>)." >/dev/null
}
urls=("$KIV_AMQP_URL_1" "$KIV_AMQP_URL_2" "$KIV_AMQP_URL_3")
to_all=(--to "$KIV_AMQP_URL_1" --to "$KIV_AMQP_URL_2" --to "$KIV_AMQP_URL_3")

. scripts/bench-queue-messages.sh
queue_messages "$work" "$build" "$count"

# Fresh quorum queues filled with the plain messages (not measured).
fill() {
  for q in "$1" "$1.out" "$1.failed"; do quorum "$q"; done
  "$flowhost" run "$work/plain.flow.json" "$work/in" "${to_all[@]}" --to-queue "$1" -q -t 2
}
acknowledged() { sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$1"; }

run_flowhost() { # ROUND THREADS
  local queue="f$1t$2" from=() i
  fill "$queue"
  for i in 0 1 2; do from+=(--from "${urls[$(((i + $1) % 3))]}"); done
  measured "$work/flowhost.usage" "$flowhost" run "$work/pack.flow.json" "${from[@]}" --from-queue "$queue" --from-management "$KIV_MANAGEMENT_URL_2" "${to_all[@]}" --to-management "$KIV_MANAGEMENT_URL_2" \
    --to-queue "$queue.out" -t "$2" --until-idle 1 > "$work/flowhost.log" 2> "$work/flowhost.err"
  grep -o "through its leader [^ ]*" "$work/flowhost.err" | head -1 >> "$work/leaders"
  round_rates "flowhost-$2" "$(rate "$(acknowledged "$work/flowhost.log")")"
  round_usage "flowhost-$2" "$work/flowhost.usage"
}
run_relay() { # ROUND PROCESSES, at the leader
  local queue="r$1p$2" pids=() p
  fill "$queue"
  for p in $(seq 1 "$2"); do
    measured "$work/relay-$p.usage" "$relay" "$KIV_AMQP_URL_1" "$queue" "$KIV_AMQP_URL_1" "$queue.out" 64 1 zstd:3 > "$work/relay-$p.log" &
    pids+=($!)
  done
  await_relays "$2" "${pids[@]}"
}

alternate_rounds "$rounds"
echo "three-node RabbitMQ cluster, quorum queues led from node 1 ($KIV_RABBITMQ_NODE_1): $count messages of 1 KiB through zstd:3,"
echo "flowhost from each address in turn, messages per second (medians)"
round_header
round_row "1 thread, against 1 relay" flowhost-1 relay-1
round_row "2 threads, against 2 relays" flowhost-2 relay-2
usage_header
usage_row "1 thread, against 1 relay" flowhost-1 relay-1
usage_row "2 threads, against 2 relays" flowhost-2 relay-2
echo "flowhost consumed $(sort "$work/leaders" | uniq -c | sed 's/^ *//' | paste -sd ';' -)"
