# Sourced by the queue and stream benchmarks: `queue_messages WORK BUILD COUNT` writes COUNT messages of 1 KiB to
# WORK/in, and WORK/pack.flow.json (one PackNode, zstd:3) and WORK/plain.flow.json (what fills a queue
# with the messages as they are).
queue_messages() {
  python3 - "$1/in" "$3" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
r = random.Random(1)
words = ["order", "accepted", "rejected", "customer", "item", "quantity", "price", "2026-12-12T10:00:00Z"]
for i in range(count):
    text = " ".join(r.choice(words) + str(r.randrange(1000)) for _ in range(200)).encode()[:1024]
    with open(os.path.join(folder, "m%06d.log" % i), "wb") as f:
        f.write(text)
EOF
  cat > "$1/pack.flow.json" <<EOF
{"plugins": ["$2/packNode.lil"], "nodes": [{"name": "pack", "class": "PackNode", "attributes": {"specialString": "zstd:3"}}]}
EOF
  cat > "$1/plain.flow.json" <<EOF
{"plugins": ["$2/packNode.lil"], "nodes": [{"name": "pack", "class": "PackNode"}, {"name": "depack", "class": "DepackNode"}],
 "connections": [{"from": "pack.out", "to": "depack.in"}]}
EOF
}

# `nats_streams URL NAME REPLICAS` makes the stream NAME (subject NAME.in) and its output stream NAME_OUT
# (subject NAME_OUT.in), each of REPLICAS replicas, on the NATS server at URL.
nats_streams() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
sys.path.insert(0, "tests/flowhost")
from nats_client import Nats
with Nats(sys.argv[1]) as client:
    for name in (sys.argv[2], sys.argv[2] + "_OUT"):
        client.add_stream(name, [name + ".in"], replicas=int(sys.argv[3]))
PY
}

# The figures the queue and stream benchmarks print: messages per second over COUNT messages in SECONDS
# (`rate SECONDS`, with the caller's $count), the longest of several times, and one rate over another.
rate() { python3 -c "import sys; print('%.0f' % ($count / float(sys.argv[1])))" "$1"; }
longest() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# Rounds of flowhost against a relay: `round_rates KEY RATE` keeps one round's rate under KEY, and
# `round_row LABEL FLOWHOST_KEY RELAY_KEY` prints both medians and flowhost's ratio over the relay, the
# median of the rounds' ratios with their lowest and highest (the rounds ran in turn, so each ratio compares
# runs made close together).
declare -A round_lists
round_rates() { round_lists[$1]="${round_lists[$1]:-} $2"; }
round_row() {
  python3 - "$1" "${round_lists[$2]}" "${round_lists[$3]}" <<'PY'
import statistics, sys
label, ours, theirs = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
ratios = [a / b for a, b in zip(ours, theirs)]
print("  %-44s %10.0f %10.0f %8.2f  (%.2f-%.2f over %d rounds)" % (label, statistics.median(ours), statistics.median(theirs),
      statistics.median(ratios), min(ratios), max(ratios), len(ratios)))
PY
}
round_header() { printf '  %-44s %10s %10s %8s\n' "" "flowhost" "relay" "ratio"; }

# What a round cost: `measured FILE COMMAND...` runs COMMAND under GNU time, writing its user and system
# seconds and its peak resident memory (KiB) to FILE; `round_usage KEY FILE...` keeps them under KEY,
# the seconds and memory of several processes (two relays) added up; `usage_row LABEL FLOWHOST_KEY
# RELAY_KEY` prints the medians of both sides, CPU seconds per 10,000 messages and peak MiB, with
# flowhost's CPU over the relays' (the median of the rounds' ratios). On cores shared with the servers a
# run that needs more CPU than the relay falls behind it once both cores are busy.
measured() {
  local file=$1
  shift
  /usr/bin/time -f "%U %S %M" -o "$file" "$@"
}
round_usage() {
  local key=$1
  shift
  local line
  line=$(python3 - "$count" "$@" <<'PY'
import sys
count, files = int(sys.argv[1]), sys.argv[2:]
seconds = memory = 0.0
for name in files:
    user, system, kib = open(name).read().split("\n")[-2].split()  # GNU time puts any exit status first
    seconds += float(user) + float(system)
    memory += int(kib) / 1024
print("%.3f %.1f" % (seconds * 10000 / count, memory))
PY
)
  round_lists[$key-cpu]="${round_lists[$key-cpu]:-} ${line% *}"
  round_lists[$key-memory]="${round_lists[$key-memory]:-} ${line#* }"
}
usage_header() { printf '  %-44s %10s %10s %8s %10s %10s\n' "CPU s per 10,000 messages, peak MiB" "flowhost" "relay" "ratio" "flowhost" "relay"; }
usage_row() {
  python3 - "$1" "${round_lists[$2-cpu]}" "${round_lists[$3-cpu]}" "${round_lists[$2-memory]}" "${round_lists[$3-memory]}" <<'PY'
import statistics, sys
label, lists = sys.argv[1], [[float(x) for x in a.split()] for a in sys.argv[2:]]
ours, theirs, our_memory, their_memory = lists
ratios = [a / b for a, b in zip(ours, theirs)]
print("  %-44s %10.3f %10.3f %8.2f %10.1f %10.1f  (CPU ratio %.2f-%.2f)" % (label, statistics.median(ours), statistics.median(theirs),
      statistics.median(ratios), statistics.median(our_memory), statistics.median(their_memory), min(ratios), max(ratios)))
PY
}

# ROUNDS alternating rounds of the caller's `run_relay ROUND N` and `run_flowhost ROUND N`, on 1 then 2
# (relay processes, flowhost threads); `alternate_rounds ROUNDS [BEFORE]` calls `BEFORE ROUND` first.
alternate_rounds() {
  local round threads
  for round in $(seq 1 "$1"); do
    [ -z "${2:-}" ] || "$2" "$round"
    for threads in 1 2; do
      run_relay "$round" "$threads"
      run_flowhost "$round" "$threads"
    done
  done
}

# Waits for relay processes (`await_relays N PID...`, each writing $work/relay-P.log, and run through
# `measured $work/relay-P.usage`) and keeps the rate of the slowest as the round's `relay-N`, and what
# they cost together.
await_relays() {
  local n=$1 p times=()
  shift
  for p in "$@"; do wait "$p"; done
  for p in $(seq 1 "$n"); do times+=("$(sed -n 's/.*last acknowledged at \([0-9.]*\) s.*/\1/p' "$work/relay-$p.log")"); done
  round_rates "relay-$n" "$(rate "$(longest "${times[@]}")")"
  round_usage "relay-$n" $(for p in $(seq 1 "$n"); do echo "$work/relay-$p.usage"; done)
}
