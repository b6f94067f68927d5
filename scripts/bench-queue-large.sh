#!/usr/bin/env bash
# System time per large message through a RabbitMQ queue: N messages of 64 MiB of log text that never
# repeats a block (default 50; four distinct messages in turn), packed by one PackNode (lz4:1) from one
# queue to another by flowhost on one thread. The first message faults in its memory; those after it
# should find it in place. Runs on 0, 1 and N messages give the first message's system time (1 less 0)
# and that of each one after it ((N less 1) / (N - 1)), beside user time and peak memory.
# Usage: scripts/bench-queue-large.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-50}
flowhost="$build/flowhost"
[ -x "$flowhost" ] || { echo "bench-queue-large: build first (scripts/build.sh normal)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-queue-large.XXXXXX)
chmod 755 "$work" # the server runs as its own user, inside this folder
cleanup() { bash scripts/rabbitmq.sh stop "$work/rabbitmq" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash scripts/rabbitmq.sh start "$work/rabbitmq" >/dev/null
. "$work/rabbitmq/env"

python3 - "$work" <<'PY'
import re, sys
text = open("scripts/bench-large.sh").read()
exec(re.search(r"WRITER = r'''(.*?)'''", text, re.S).group(1).replace("write_log(sys.argv[1], int(sys.argv[2]))", ""))
write_log(sys.argv[1] + "/log", 256)
PY
mkdir -p "$work/one" "$work/many"
for part in 0 1 2 3; do dd if="$work/log" of="$work/part$part" bs=1M skip=$((part * 64)) count=64 status=none; done
rm "$work/log"
ln "$work/part0" "$work/one/m0000"
for i in $(seq 1 "$count"); do ln "$work/part$((i % 4))" "$work/many/m$(printf %04d "$i")"; done
cat > "$work/pack.flow.json" <<JSON
{"plugins": ["$build/packNode.lil"], "nodes": [{"name": "pack", "class": "PackNode", "attributes": {"specialString": "lz4:1"}}]}
JSON
cat > "$work/plain.flow.json" <<JSON
{"plugins": ["$build/packNode.lil"], "nodes": [{"name": "pack", "class": "PackNode", "attributes": {"specialString": "lz4:1"}},
 {"name": "depack", "class": "DepackNode"}], "connections": [{"from": "pack.out", "to": "depack.in"}]}
JSON

fill() { "$flowhost" run "$work/plain.flow.json" "$work/$1" --to "$KIV_AMQP_URL" --to-queue "$1" -q -t 2; }
fill one
fill many
# user, system seconds and peak MiB of one queue run
measure() {
  python3 - "$flowhost" "$work/pack.flow.json" "$KIV_AMQP_URL" "$1" <<'PY'
import os, subprocess, sys
flowhost, flow, url, queue = sys.argv[1:]
args = [flowhost, "run", flow, "--from", url, "--from-queue", queue, "--to", url, "--to-queue", queue + ".out",
        "-t", "1", "--until-idle", "1", "-q"]
process = subprocess.Popen(args)
_, status, usage = os.wait4(process.pid, 0)
if status != 0:
    sys.exit("failed: " + " ".join(args))
print(usage.ru_utime, usage.ru_stime, usage.ru_maxrss / 1024)
PY
}
read -r u0 s0 m0 < <(measure none)
read -r u1 s1 m1 < <(measure one)
read -r un sn mn < <(measure many)
python3 - "$count" "$u0" "$s0" "$u1" "$s1" "$m1" "$un" "$sn" "$mn" <<'PY'
import sys
n = int(sys.argv[1])
u0, s0, u1, s1, m1, un, sn, mn = map(float, sys.argv[2:])
first_sys, first_user = s1 - s0, u1 - u0
after_sys, after_user = (sn - s1) / (n - 1), (un - u1) / (n - 1)
print("flowhost, %d messages of 64 MiB from a queue through PackNode lz4:1 to a queue, one thread" % n)
print("  %-26s %10s %10s" % ("", "system s", "user s"))
print("  %-26s %10.3f %10.3f" % ("first message", first_sys, first_user))
print("  %-26s %10.3f %10.3f" % ("each message after it", after_sys, after_user))
print("  system time after / first  %.2f" % (after_sys / first_sys if first_sys > 0 else float("nan")))
print("  peak memory: %.0f MiB with one message, %.0f MiB with %d" % (m1, mn, n))
PY
