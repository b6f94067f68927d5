#!/usr/bin/env bash
# flowhost against the packing relay (bench/nats_relay: the same client, message IDs, the stream's
# acknowledgements and explicit acks, each body packed with the codec library at the same level; no flow,
# no tree) on NATS JetStream: N messages of 1 KiB (default 20,000) through one PackNode (zstd:3), 1 and 2
# threads against 1 and 2 relay processes, in ROUNDS alternating rounds (default 3). Time is until the last
# acknowledgement. On one server (default) or on a three-node cluster (streams of three replicas), where
# each round starts both at the next address in turn. Uses private servers (scripts/nats.sh).
# Usage: scripts/bench-stream.sh [BUILD_DIR] [N] [ROUNDS] [single|cluster]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-20000}
rounds=${3:-3}
mode=${4:-single}
flowhost="$build/flowhost"
relay="$build/bench/nats_relay"
[ -x "$flowhost" ] && [ -x "$relay" ] || { echo "bench-stream: build first (scripts/build.sh normal)" >&2; exit 1; }
case "$mode" in single | cluster) ;; *) echo "bench-stream: the mode is single or cluster, not $mode" >&2; exit 2 ;; esac

work=$(mktemp -d /tmp/bench-stream.XXXXXX)
cleanup() { bash scripts/nats.sh stop "$work/servers" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
if [ "$mode" = cluster ]; then
  bash scripts/nats.sh cluster "$work/servers" >/dev/null
  . "$work/servers/env"
  urls=("$KIV_NATS_URL_1" "$KIV_NATS_URL_2" "$KIV_NATS_URL_3")
  replicas=3
else
  bash scripts/nats.sh start "$work/servers" >/dev/null
  . "$work/servers/env"
  urls=("$KIV_NATS_URL")
  replicas=1
fi

. scripts/bench-queue-messages.sh
queue_messages "$work" "$build" "$count"

# The addresses from the round's own first one on: "--from A --from B ..." and "A,B,...".
starting() { # ROUND
  local n=${#urls[@]} i
  ordered=()
  for i in $(seq 0 $((n - 1))); do ordered+=("${urls[$(((i + $1) % n))]}"); done
  from=() to=()
  for u in "${ordered[@]}"; do from+=(--from "$u"); to+=(--to "$u"); done
  list=$(IFS=,; echo "${ordered[*]}")
}

# A stream for a run, and one for its outputs, filled with the plain messages (not measured).
stream() { # NAME
  nats_streams "${urls[0]}" "$1" "$replicas"
  "$flowhost" run "$work/plain.flow.json" "$work/in" "${to[@]}" --to-subject "$1.in" -q -t 2
}
# Deletes a run's streams once measured, so that many rounds fit the servers' store.
drop() { # NAME
  python3 - "${urls[0]}" "$1" <<'PY'
import sys
sys.path.insert(0, "tests/flowhost")
from nats_client import Nats
with Nats(sys.argv[1]) as client:
    for name in (sys.argv[2], sys.argv[2] + "_OUT"):
        client.api("STREAM.DELETE." + name, {})
PY
}
acknowledged() { sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$1"; }

run_flowhost() { # ROUND THREADS
  local name="F$1T$2"
  stream "$name"
  measured "$work/flowhost.usage" "$flowhost" run "$work/pack.flow.json" "${from[@]}" --from-stream "$name" "${to[@]}" --to-subject "${name}_OUT.in" -t "$2" \
    --until-idle 1 > "$work/flowhost.log"
  round_rates "flowhost-$2" "$(rate "$(acknowledged "$work/flowhost.log")")"
  round_usage "flowhost-$2" "$work/flowhost.usage"
  drop "$name"
}
run_relay() { # ROUND PROCESSES, sharing one consumer as flowhost's threads do
  local name="R$1P$2" pids=() p
  stream "$name"
  for p in $(seq 1 "$2"); do
    measured "$work/relay-$p.usage" "$relay" "$list" "$name" "$list" "${name}_OUT.in" 64 1 zstd:3 > "$work/relay-$p.log" &
    pids+=($!)
  done
  await_relays "$2" "${pids[@]}"
  drop "$name"
}

alternate_rounds "$rounds" starting
if [ "$mode" = cluster ]; then where="a three-node JetStream cluster (streams of 3 replicas, each round from the next address)"; else where="one JetStream server"; fi
echo "$where: $count messages of 1 KiB through zstd:3, messages per second (medians)"
round_header
round_row "1 thread, against 1 relay" flowhost-1 relay-1
round_row "2 threads, against 2 relays" flowhost-2 relay-2
usage_header
usage_row "1 thread, against 1 relay" flowhost-1 relay-1
usage_row "2 threads, against 2 relays" flowhost-2 relay-2
