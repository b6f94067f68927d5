#!/usr/bin/env bash
# Instructions a message costs, flowhost against the packing relay (bench/nats_relay), counted by
# callgrind on one NATS JetStream server: 1 KiB messages through one PackNode (zstd:3), one thread and one
# relay. Each side runs over N and 2N messages (default 1,000) and the difference is divided by N, so
# that starting and stopping count for neither. Printed: instructions a message in all, in the codec
# (compressData and what it calls) and outside it, and in the C heap (malloc, free and their kin), with
# flowhost's figures over the relay's. Counts do not vary from run to run as times do, so a change of a few
# per cent shows; what they miss is what an instruction costs (cache misses, waits, the kernel).
# Usage: scripts/bench-instructions.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-1000}
flowhost="$build/flowhost"
relay="$build/bench/nats_relay"
[ -x "$flowhost" ] && [ -x "$relay" ] || { echo "bench-instructions: build first (scripts/build.sh normal)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "bench-instructions: valgrind is needed (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-instructions.XXXXXX)
cleanup() { bash scripts/nats.sh stop "$work/servers" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash scripts/nats.sh start "$work/servers" >/dev/null
. "$work/servers/env"
. scripts/bench-queue-messages.sh
queue_messages "$work" "$build" "$((2 * count))"
mkdir "$work/half"
ls "$work/in" | sed -n "1,${count}p" | while read -r f; do ln "$work/in/$f" "$work/half/$f"; done

# A stream named NAME and its output stream, filled from FOLDER (not counted).
stream() { # NAME FOLDER
  nats_streams "$KIV_NATS_URL" "$1" 1
  "$flowhost" run "$work/plain.flow.json" "$2" --to "$KIV_NATS_URL" --to-subject "$1.in" -q -t 2
}
# Runs one side under callgrind over FOLDER's messages and prints "total codec heap" instructions.
counted() { # SIDE FOLDER
  local name="${1^^}$(basename "$2")" out="$work/$1-$(basename "$2").callgrind"
  stream "$name" "$2"
  if [ "$1" = flowhost ]; then
    valgrind --tool=callgrind --callgrind-out-file="$out" "$flowhost" run "$work/pack.flow.json" --from "$KIV_NATS_URL" \
      --from-stream "$name" --to "$KIV_NATS_URL" --to-subject "${name}_OUT.in" -t 1 --until-idle 1 -q > "$work/$1.log" 2>&1
  else
    valgrind --tool=callgrind --callgrind-out-file="$out" "$relay" "$KIV_NATS_URL" "$name" "$KIV_NATS_URL" "${name}_OUT.in" 64 1 zstd:3 \
      > "$work/$1.log" 2>&1
  fi
  python3 - "$out" <<'PY'
import re, subprocess, sys
text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", sys.argv[1]], capture_output=True, text=True, check=True).stdout
total = int(re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text).group(1).replace(",", ""))
codec = 0
for line in text.splitlines():
    m = re.match(r"\s*([\d,]+) \(.*?\)\s+(\S+?):(\S+)", line)
    if not m: continue
    n = int(m.group(1).replace(",", ""))
    if m.group(3) == "compressData" and codec == 0: codec = n
own = subprocess.run(["callgrind_annotate", "--threshold=100", sys.argv[1]], capture_output=True, text=True, check=True).stdout
heap = sum(int(m.group(1).replace(",", "")) for m in re.finditer(r"^\s*([\d,]+) \(.*?\)\s+\S*malloc\.c:\S+", own, re.M))
print(total, codec, heap)
PY
}

declare -A figures
for side in flowhost relay; do
  figures[$side-1]=$(counted "$side" "$work/half")
  figures[$side-2]=$(counted "$side" "$work/in")
done
python3 - "$count" "${figures[flowhost-1]}" "${figures[flowhost-2]}" "${figures[relay-1]}" "${figures[relay-2]}" <<'PY'
import sys
n = int(sys.argv[1])
def per_message(one, two):
    a, b = [int(x) for x in one.split()], [int(x) for x in two.split()]
    total, codec, heap = [(y - x) / n for x, y in zip(a, b)]
    return total, codec, total - codec, heap
ours, theirs = per_message(sys.argv[2], sys.argv[3]), per_message(sys.argv[4], sys.argv[5])
print("one JetStream server, 1 KiB messages through zstd:3, 1 thread: instructions a message (callgrind, %d and %d messages)" % (n, 2 * n))
print("  %-28s %12s %12s %8s" % ("", "flowhost", "relay", "ratio"))
for label, a, b in zip(("in all", "in the codec", "outside the codec", "in the C heap"), ours, theirs):
    print("  %-28s %12.0f %12.0f %8.2f" % (label, a, b, a / b if b else float("nan")))
PY
