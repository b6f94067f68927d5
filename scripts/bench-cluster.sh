#!/usr/bin/env bash
# flowhost on a three-node RabbitMQ cluster with quorum queues against the bare relay (bench/amqp_relay:
# the same client, confirms and acknowledgements, no flow) in the same run: N messages of 1 KiB (default
# 20,000) through one PackNode (zstd:3), 1 and 2 threads against 1 and 2 relay processes, each given all
# three addresses. Time is until the last acknowledgement. Uses a private cluster (scripts/rabbitmq.sh).
# Usage: scripts/bench-cluster.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-20000}
flowhost="$build/flowhost"
relay="$build/bench/amqp_relay"
[ -x "$flowhost" ] && [ -x "$relay" ] || { echo "bench-cluster: build first (scripts/build.sh normal)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-cluster.XXXXXX)
chmod 755 "$work" # the servers run as their own user, inside this folder
cleanup() { bash scripts/rabbitmq.sh stop "$work/cluster" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash scripts/rabbitmq.sh cluster "$work/cluster" >/dev/null
. "$work/cluster/env"
ctl() { bash scripts/rabbitmq.sh ctl "$KIV_NODE_DIR_1" "$@"; }
quorum() { # a durable quorum queue, led from node 1
  ctl eval "rabbit_amqqueue:declare(rabbit_misc:r(<<\"/\">>, queue, <<\"$1\">>), true, false, [{<<\"x-queue-type\">>, longstr, <<\"quorum\">>}], none, <<\"bench\">>)." >/dev/null
}
all=(--from "$KIV_AMQP_URL_1" --from "$KIV_AMQP_URL_2" --from "$KIV_AMQP_URL_3")
to_all=(--to "$KIV_AMQP_URL_1" --to "$KIV_AMQP_URL_2" --to "$KIV_AMQP_URL_3")

. scripts/bench-queue-messages.sh
queue_messages "$work" "$build" "$count"

# Fresh quorum queues filled with the plain messages (not measured).
fill() {
  for q in "$1" "$1.out" "$1.failed"; do quorum "$q"; done
  "$flowhost" run "$work/plain.flow.json" "$work/in" "${to_all[@]}" --to-queue "$1" -q -t 2
}

declare -A rates
run_flowhost() { # threads
  local queue="f$1"
  fill "$queue"
  "$flowhost" run "$work/pack.flow.json" "${all[@]}" --from-queue "$queue" "${to_all[@]}" --to-queue "$queue.out" -t "$1" \
    --until-idle 1 > "$work/flowhost-$1.log"
  rates[flowhost-$1]=$(rate "$(sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$work/flowhost-$1.log")")
}
run_relay() { # processes; each starts at another node, as flowhost's random start spreads them
  local queue="r$1"
  fill "$queue"
  local pids=() urls=("$KIV_AMQP_URL_1" "$KIV_AMQP_URL_2" "$KIV_AMQP_URL_3") first=$((RANDOM % 3))
  for p in $(seq 1 "$1"); do
    "$relay" "${urls[$(((first + p) % 3))]}" "$queue" "${urls[$(((first + p) % 3))]}" "$queue.out" 64 1 > "$work/relay-$p.log" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  local times=()
  for p in $(seq 1 "$1"); do times+=("$(sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$work/relay-$p.log")"); done
  rates[relay-$1]=$(rate "$(longest "${times[@]}")")
}

run_relay 1
run_flowhost 1
run_relay 2
run_flowhost 2
echo "three-node cluster, quorum queues led from node 1, $count messages of 1 KiB (messages per second)"
printf '  %-40s %10s %14s\n' "" "msg/s" "against relay"
printf '  %-40s %10s %14s\n' "bare relay, 1 process" "${rates[relay-1]}" "1.00"
printf '  %-40s %10s %14s\n' "flowhost PackNode zstd:3, 1 thread" "${rates[flowhost-1]}" "$(ratio "${rates[flowhost-1]}" "${rates[relay-1]}")"
printf '  %-40s %10s %14s\n' "bare relay, 2 processes" "${rates[relay-2]}" "1.00"
printf '  %-40s %10s %14s\n' "flowhost PackNode zstd:3, 2 threads" "${rates[flowhost-2]}" "$(ratio "${rates[flowhost-2]}" "${rates[relay-2]}")"
