#!/usr/bin/env bash
# flowhost on a three-node NATS JetStream cluster (streams replicated 3 times) against the bare relay
# (bench/nats_relay: the same client, message IDs, the stream's acknowledgements and explicit acks, no
# flow) in the same run: N messages of 1 KiB (default 20,000) through one PackNode (zstd:3), 1 and 2
# threads against 1 and 2 relay processes, each given all three addresses. Time is until the last
# acknowledgement. Uses a private cluster (scripts/nats.sh).
# Usage: scripts/bench-stream.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-20000}
flowhost="$build/flowhost"
relay="$build/bench/nats_relay"
[ -x "$flowhost" ] && [ -x "$relay" ] || { echo "bench-stream: build first (scripts/build.sh normal)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-stream.XXXXXX)
cleanup() { bash scripts/nats.sh stop "$work/cluster" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash scripts/nats.sh cluster "$work/cluster" >/dev/null
. "$work/cluster/env"
urls="$KIV_NATS_URL_1,$KIV_NATS_URL_2,$KIV_NATS_URL_3"
all=(--from "$KIV_NATS_URL_1" --from "$KIV_NATS_URL_2" --from "$KIV_NATS_URL_3")
to_all=(--to "$KIV_NATS_URL_1" --to "$KIV_NATS_URL_2" --to "$KIV_NATS_URL_3")

. scripts/bench-queue-messages.sh
queue_messages "$work" "$build" "$count"

# A stream of three replicas for each run, and one for its outputs, filled with the plain messages (not
# measured).
stream() { # NAME
  python3 - "$KIV_NATS_URL_1" "$1" <<'PY'
import sys
sys.path.insert(0, "tests/flowhost")
from nats_client import Nats
with Nats(sys.argv[1]) as client:
    for name in (sys.argv[2], sys.argv[2] + "_OUT"):
        client.add_stream(name, [name + ".in"], replicas=3)
PY
  "$flowhost" run "$work/plain.flow.json" "$work/in" "${to_all[@]}" --to-subject "$1.in" -q -t 2
}

declare -A rates
run_flowhost() { # threads
  local name="F$1"
  stream "$name"
  "$flowhost" run "$work/pack.flow.json" "${all[@]}" --from-stream "$name" "${to_all[@]}" --to-subject "${name}_OUT.in" -t "$1" \
    --until-idle 1 > "$work/flowhost-$1.log"
  rates[flowhost-$1]=$(rate "$(sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$work/flowhost-$1.log")")
}
run_relay() { # processes, sharing one consumer as flowhost's threads do
  local name="R$1"
  stream "$name"
  local pids=()
  for p in $(seq 1 "$1"); do
    "$relay" "$urls" "$name" "$urls" "${name}_OUT.in" 64 1 > "$work/relay-$p.log" &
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
echo "three-node JetStream cluster, streams of 3 replicas, $count messages of 1 KiB (messages per second)"
printf '  %-40s %10s %14s\n' "" "msg/s" "against relay"
printf '  %-40s %10s %14s\n' "bare relay, 1 process" "${rates[relay-1]}" "1.00"
printf '  %-40s %10s %14s\n' "flowhost PackNode zstd:3, 1 thread" "${rates[flowhost-1]}" "$(ratio "${rates[flowhost-1]}" "${rates[relay-1]}")"
printf '  %-40s %10s %14s\n' "bare relay, 2 processes" "${rates[relay-2]}" "1.00"
printf '  %-40s %10s %14s\n' "flowhost PackNode zstd:3, 2 threads" "${rates[flowhost-2]}" "$(ratio "${rates[flowhost-2]}" "${rates[relay-2]}")"
