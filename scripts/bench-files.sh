#!/usr/bin/env bash
# flowhost pack over many small files against the one-process zstd command on the same files:
#   scripts/bench-files.sh [FILES] [SIZE]      default 10000 files of 4096 bytes (log lines)
# Prints wall time, CPU time (user + system) and peak memory of each, best of three runs, and the ratios of
# wall and CPU times.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-10000}"
size="${2:-4096}"
dir=$(bash scripts/build.sh normal | tail -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
python3 - "$work/in" "$count" "$size" <<'PY'
import os, random, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
levels = ["INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"]
for i in range(count):
    lines = []
    while sum(map(len, lines)) < size:
        lines.append("2026-12-12T13:%02d:%02d.%03dZ %s gateway request id=%d user=u%d latency_ms=%d status=%d\n" % (
            rng.randrange(60), rng.randrange(60), rng.randrange(1000), rng.choice(levels), rng.randrange(10**6),
            rng.randrange(5000), rng.randrange(900), rng.choice([200, 200, 200, 404, 500])))
    with open(os.path.join(folder, "f%05d.log" % i), "w") as f:
        f.write("".join(lines)[:size])
PY

# Best of three: wall seconds, CPU seconds and peak KiB, from the child's own rusage.
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time, resource
best = None
for _ in range(3):
    out = sys.argv[1]
    subprocess.run(["rm", "-rf", out])
    os.makedirs(out)
    started = time.perf_counter()
    process = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit("failed: " + " ".join(sys.argv[2:]))
    if best is None or wall < best[0]:
        best = (wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime)
print("%.3f %d %.3f" % best)
PY
}

files=("$work"/in/*)
read -r zstd_time zstd_mem zstd_cpu < <(measure "$work/zstd" zstd -q -3 -f --output-dir-flat "$work/zstd" "${files[@]}")
read -r one_time one_mem one_cpu < <(measure "$work/one" "$dir/flowhost" pack "$work/in" -o "$work/one" -q)
read -r two_time two_mem two_cpu < <(measure "$work/two" "$dir/flowhost" pack "$work/in" -o "$work/two" -q -t 2)
# The cost of durability: each output flushed to the disk before its rename, its folder after (as every
# message from a queue is), against the same run without.
printf '{"plugins": ["%s/packNode.lil"], "nodes": [{"name": "pack", "class": "PackNode", "attributes": {"specialString": "zstd:3"}}]}' \
  "$dir" > "$work/pack.flow.json"
read -r plain_time _ _ < <(measure "$work/plain" "$dir/flowhost" run "$work/pack.flow.json" "$work/in" -o "$work/plain" -q)
read -r sync_time _ _ < <(measure "$work/sync" "$dir/flowhost" run "$work/pack.flow.json" "$work/in" -o "$work/sync" -q --sync)
printf '%s files of %s bytes\n' "$count" "$size"
printf '  %-28s %8s s wall %8s s CPU %8s KiB\n' "zstd -3 (one process)" "$zstd_time" "$zstd_cpu" "$zstd_mem" \
  "flowhost pack" "$one_time" "$one_cpu" "$one_mem" "flowhost pack -t 2" "$two_time" "$two_cpu" "$two_mem"
python3 -c "import sys; z,a,b,zc,ac,bc=map(float,sys.argv[1:]); print('  flowhost / zstd: wall %.2f with 1 thread, %.2f with 2; CPU %.2f and %.2f' % (a/z, b/z, ac/zc, bc/zc))" \
  "$zstd_time" "$one_time" "$two_time" "$zstd_cpu" "$one_cpu" "$two_cpu"
python3 -c "import sys; c,p,s=map(float,sys.argv[1:]); print('  run: %.0f messages/s, with --sync %.0f messages/s (%.2f of it)' % (c/p, c/s, p/s))" \
  "$count" "$plain_time" "$sync_time"
