#!/usr/bin/env bash
# flowhost between RabbitMQ queues against the packing relay (bench/amqp_relay: the same client, confirms
# and acknowledgements, each body packed with the codec library at the same level; no flow, no tree), and
# beside the same flow over files: N messages of 1 KiB (default 20,000) through one PackNode (zstd:3),
# 1 and 2 threads against 1 and 2 relay processes in ROUNDS alternating rounds (default 3), and over files
# once on 1 and 2 threads. A queue run's time is until its last acknowledgement (the summary says it), so
# the idle wait that ends the run is not counted. Uses a private RabbitMQ (scripts/rabbitmq.sh).
# Usage: scripts/bench-queue.sh [BUILD_DIR] [N] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-20000}
rounds=${3:-3}
flowhost="$build/flowhost"
relay="$build/bench/amqp_relay"
[ -x "$flowhost" ] && [ -x "$relay" ] || { echo "bench-queue: build first (scripts/build.sh normal)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-queue.XXXXXX)
chmod 755 "$work" # the server runs as its own user, inside this folder
cleanup() { bash scripts/rabbitmq.sh stop "$work/rabbitmq" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash scripts/rabbitmq.sh start "$work/rabbitmq" >/dev/null
. "$work/rabbitmq/env"

. scripts/bench-queue-messages.sh
queue_messages "$work" "$build" "$count"

# Fills a queue with the plain messages (not measured).
fill() { "$flowhost" run "$work/plain.flow.json" "$work/in" --to "$KIV_AMQP_URL" --to-queue "$1" -q -t 2; }
acknowledged() { sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$1"; }

declare -A rates
run_files() { # THREADS
  rm -rf "$work/out"
  "$flowhost" run "$work/pack.flow.json" "$work/in" -o "$work/out" -t "$1" > "$work/files.log"
  rates[files-$1]=$(rate "$(sed -n 's/^  time *\([0-9.]*\) s.*/\1/p' "$work/files.log")")
}
run_flowhost() { # ROUND THREADS
  local queue="f$1t$2"
  fill "$queue"
  measured "$work/flowhost.usage" "$flowhost" run "$work/pack.flow.json" --from "$KIV_AMQP_URL" --from-queue "$queue" --to "$KIV_AMQP_URL" --to-queue "$queue.out" \
    -t "$2" --until-idle 1 > "$work/queue.log"
  round_rates "flowhost-$2" "$(rate "$(acknowledged "$work/queue.log")")"
  round_usage "flowhost-$2" "$work/flowhost.usage"
}
run_relay() { # ROUND PROCESSES
  local queue="r$1p$2" pids=() p
  fill "$queue"
  for p in $(seq 1 "$2"); do
    measured "$work/relay-$p.usage" "$relay" "$KIV_AMQP_URL" "$queue" "$KIV_AMQP_URL" "$queue.out" 64 1 zstd:3 > "$work/relay-$p.log" &
    pids+=($!)
  done
  await_relays "$2" "${pids[@]}"
}

for t in 1 2; do run_files "$t"; done
alternate_rounds "$rounds"
echo "one RabbitMQ server: $count messages of 1 KiB through zstd:3, messages per second (medians)"
round_header
round_row "queue to queue, 1 thread, against 1 relay" flowhost-1 relay-1
round_row "queue to queue, 2 threads, against 2 relays" flowhost-2 relay-2
printf '  %-44s %10s\n' "files, 1 thread" "${rates[files-1]}"
printf '  %-44s %10s\n' "files, 2 threads" "${rates[files-2]}"
usage_header
usage_row "queue to queue, 1 thread, against 1 relay" flowhost-1 relay-1
usage_row "queue to queue, 2 threads, against 2 relays" flowhost-2 relay-2
