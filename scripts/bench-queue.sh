#!/usr/bin/env bash
# Messages per second through a RabbitMQ queue against the same flow over files: N messages of 1 KiB
# (default 20,000) compressed by one PackNode (zstd:3), consumed from one queue and published to another
# by flowhost on 1 and 2 threads and by 1 and 2 processes, beside flowhost over the same messages as
# files on 1 and 2 threads. A queue run's time is until its last acknowledgement (the summary says it),
# so the idle wait that ends the run is not counted. Uses a private RabbitMQ (scripts/rabbitmq.sh).
# Usage: scripts/bench-queue.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-20000}
flowhost="$build/flowhost"
[ -x "$flowhost" ] || { echo "bench-queue: build first (scripts/build.sh normal)" >&2; exit 1; }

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
# Seconds until the last acknowledgement, from a queue run's summary.
busy() { sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$1"; }

declare -A rates
run_files() {
  rm -rf "$work/out"
  "$flowhost" run "$work/pack.flow.json" "$work/in" -o "$work/out" -t "$1" > "$work/files.log"
  rates[files-$1]=$(rate "$(sed -n 's/^  time *\([0-9.]*\) s.*/\1/p' "$work/files.log")")
}
run_queue() { # threads processes
  local queue="q$1$2"
  fill "$queue"
  local pids=()
  for p in $(seq 1 "$2"); do
    "$flowhost" run "$work/pack.flow.json" --from "$KIV_AMQP_URL" --from-queue "$queue" --to "$KIV_AMQP_URL" --to-queue "$queue.out" -t "$1" \
      --until-idle 1 > "$work/queue-$p.log" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  local longest=0
  for p in $(seq 1 "$2"); do longest=$(python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$longest" "$(busy "$work/queue-$p.log")"); done
  rates[queue-$1-$2]=$(rate "$longest")
}

for t in 1 2; do run_files "$t"; done
run_queue 1 1
run_queue 2 1
run_queue 1 2
echo "flowhost, $count messages of 1 KiB through PackNode zstd:3 (messages per second)"
printf '  %-34s %10s %14s\n' "" "msg/s" "against files"
printf '  %-34s %10s %14s\n' "files, 1 thread" "${rates[files-1]}" "1.00"
printf '  %-34s %10s %14s\n' "files, 2 threads" "${rates[files-2]}" "1.00"
printf '  %-34s %10s %14s\n' "queue to queue, 1 thread" "${rates[queue-1-1]}" "$(ratio "${rates[queue-1-1]}" "${rates[files-1]}")"
printf '  %-34s %10s %14s\n' "queue to queue, 2 threads" "${rates[queue-2-1]}" "$(ratio "${rates[queue-2-1]}" "${rates[files-2]}")"
printf '  %-34s %10s %14s\n' "queue to queue, 2 processes" "${rates[queue-1-2]}" "$(ratio "${rates[queue-1-2]}" "${rates[files-2]}")"
