#!/usr/bin/env bash
# A dictionary that keeps up against one trained once, on JSON events whose shape changes halfway:
#   scripts/bench-dictionary-drift.sh [EVENTS] [amqp|nats]   default 50000 (order events, then checkout events)
# Both pack every event with zstd:3:dict=events from the same dictionary, trained on order events; one run
# retrains as it goes (--train events), and with an engine named it follows a dictionary stream on a
# private server of that engine and publishes each dictionary it trains there. Prints total output bytes
# and their ratio, and wall time, CPU time and peak memory of each (best of three, interleaved), with the
# ratio of wall and CPU times.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-50000}"
engine="${2:-}"
dir=$(bash scripts/build.sh normal | tail -n 1)
work=$(mktemp -d)
follow=()
case "$engine" in
  "") trap 'rm -rf "$work"' EXIT ;;
  amqp)
    chmod 755 "$work" # the server runs as its own user, under this folder
    bash scripts/rabbitmq.sh start "$work/server" >/dev/null
    trap 'bash scripts/rabbitmq.sh stop "$work/server" >/dev/null; rm -rf "$work"' EXIT
    follow=(--dictionaries-from "$(. "$work/server/env" && echo "$KIV_AMQP_URL")" --dictionaries-stream drift) ;;
  nats)
    bash scripts/nats.sh start "$work/server" >/dev/null
    trap 'bash scripts/nats.sh stop "$work/server" >/dev/null; rm -rf "$work"' EXIT
    follow=(--dictionaries-from "$(. "$work/server/env" && echo "$KIV_NATS_URL")" --dictionaries-stream drift) ;;
  *) echo "usage: scripts/bench-dictionary-drift.sh [EVENTS] [amqp|nats]" >&2; exit 2 ;;
esac
mkdir -p "$work/in" "$work/samples" "$work/store"
python3 - "$work" "$count" <<'PY'
import json, os, sys
work, count = sys.argv[1], int(sys.argv[2])
def order(i):
    cities = ["Lisbon", "Utrecht", "Tampere", "Lyon", "Graz", "Cork"]
    return json.dumps({"type": "order." + ["created", "paid", "shipped"][i % 3], "id": "ord-%d" % (100000 + i),
                       "customer": {"id": "c-%d" % (i * 7919 % 9973), "city": cities[i * 31 % 6]},
                       "lines": [{"sku": "sku-%d" % (i * 13 % 500 + k), "quantity": 1 + (i + k) % 9, "currency": "EUR"}
                                 for k in range(1 + i % 3)], "channel": ["web", "store"][i % 2], "version": 3})
def checkout(i):
    return json.dumps({"event": "checkout", "session": "s-%08x" % (i * 2654435761 % 2**32),
                       "cart": {"items": i % 7, "total": "%d.%02d" % (i % 300, i % 100)}, "device": ["ios", "android", "web"][i % 3],
                       "locale": ["pt-PT", "nl-NL", "fi-FI"][i % 3], "experiment": "exp-%d" % (i % 5),
                       "referrer": "https://shop.example/%s/%d" % (["search", "mail", "ad"][i % 3], i % 97)})
for i in range(1000):
    open(os.path.join(work, "samples", "%d" % i), "w").write(order(10**6 + i))
for i in range(count):
    open(os.path.join(work, "in", "%d-%06d.json" % (2 * i // count, i)), "w").write(order(i) if 2 * i < count else checkout(i))
PY
"$dir/flowhost" dict train "$work/samples" -o "$work/store/events" --size 16384 | head -n 1
printf '{"plugins": ["%s/packNode.lil"], "nodes": [{"name": "pack", "class": "PackNode", "attributes": {"specialString": "zstd:3:dict=events"}}]}' \
  "$dir" > "$work/pack.flow.json"

# One run on a fresh copy of the store: wall seconds, CPU seconds, peak KiB and output bytes.
once() {
  python3 - "$work" "$1" "$dir/flowhost" "${follow[@]}" <<'PY'
import os, shutil, subprocess, sys, time
work, kind, flowhost = sys.argv[1:4]
follow = sys.argv[4:]
store, out = os.path.join(work, "store-" + kind), os.path.join(work, "out-" + kind)
shutil.rmtree(store, ignore_errors=True); shutil.rmtree(out, ignore_errors=True)
shutil.copytree(os.path.join(work, "store"), store)
command = [flowhost, "run", os.path.join(work, "pack.flow.json"), os.path.join(work, "in"), "-o", out, "-q"]
if kind == "train":
    command += ["--train", "events", *follow]
started = time.perf_counter()
process = subprocess.Popen(command, env=dict(os.environ, COMPRESSION_DICTIONARIES=store), stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(process.pid, 0)
wall = time.perf_counter() - started
if status != 0:
    sys.exit("failed: " + " ".join(command))
size = sum(os.path.getsize(os.path.join(out, name)) for name in os.listdir(out))
print("%.3f %.3f %d %d" % (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, size))
PY
}

best() { sort -n | head -n 1; }
results_once=() results_train=()
for _ in 1 2 3; do
  results_once+=("$(once once)")
  results_train+=("$(once train)")
done
read -r once_wall once_cpu once_mem once_bytes < <(printf '%s\n' "${results_once[@]}" | best)
read -r train_wall train_cpu train_mem train_bytes < <(printf '%s\n' "${results_train[@]}" | best)
printf '%s events, half order events, half checkout events, zstd:3 with a 16 KiB dictionary trained on order events%s\n' "$count" \
  "${engine:+; retrained dictionaries published to a stream on $engine}"
printf '  %-26s %10s bytes %8s s wall %8s s CPU %8s KiB\n' "trained once" "$once_bytes" "$once_wall" "$once_cpu" "$once_mem" \
  "kept up (--train)" "$train_bytes" "$train_wall" "$train_cpu" "$train_mem"
python3 -c "import sys; ob,tb,ow,tw,oc,tc=map(float,sys.argv[1:]); print('  kept up / trained once: size %.3f, throughput %.2f (wall), CPU %.2f' % (tb/ob, ow/tw, tc/oc))" \
  "$once_bytes" "$train_bytes" "$once_wall" "$train_wall" "$once_cpu" "$train_cpu"
