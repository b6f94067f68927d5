#!/usr/bin/env bash
# flowhost pack over many small files against the one-process zstd command on the same files, and pack
# and depack with lz4 against `lz4 -m`:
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

# lz4 both ways against `lz4 -m` (which writes each output beside its input): runs taken in turn, each on
# a folder holding only its inputs, best of three; the outputs compared.
python3 - "$dir/flowhost" "$work" <<'PY'
import filecmp, glob, os, shutil, subprocess, sys, time
flowhost, work = sys.argv[1:]
source = os.path.join(work, "in")
names = sorted(os.listdir(source))
tool_in = os.path.join(work, "lz4-in")
shutil.copytree(source, tool_in)

def run(command):
    # Through time(1): a child forked from this Python would count Python's pages in its peak.
    report = os.path.join(work, "time.txt")
    subprocess.run(["/usr/bin/time", "-q", "-f", "%e %U %S %M", "-o", report] + command, stdout=subprocess.DEVNULL, check=True)
    wall, user, system, peak = open(report).read().split()[-4:]
    return float(wall), float(user) + float(system), int(peak)

def clean(folder, keep):
    for name in os.listdir(folder):
        if not name.endswith(keep):
            os.remove(os.path.join(folder, name))

def best(pairs):
    results = [None] * len(pairs)
    for _ in range(3):
        for i, (prepare, command) in enumerate(pairs):
            prepare()
            measured = run(command)
            if results[i] is None or measured[0] < results[i][0]:
                results[i] = measured
    return results

ours = os.path.join(work, "lz4-ours")
def fresh(folder):
    return lambda: (shutil.rmtree(folder, ignore_errors=True), os.makedirs(folder))
tool_files = [os.path.join(tool_in, n) for n in names]
pack = best([(lambda: clean(tool_in, ".log"), ["lz4", "-q", "-1", "-m"] + tool_files),
             (fresh(ours), [flowhost, "pack", "-q", "-s", "lz4:1", source, "-o", ours])])
packed = os.path.join(work, "lz4-packed")
os.makedirs(packed)
for n in names:
    shutil.move(os.path.join(tool_in, n + ".lz4"), os.path.join(packed, n + ".lz4"))
restored = os.path.join(work, "lz4-restored")
packed_files = [os.path.join(packed, n + ".lz4") for n in names]
depack = best([(lambda: clean(packed, ".lz4"), ["lz4", "-q", "-d", "-m"] + packed_files),
               (lambda: (clean(packed, ".lz4"), fresh(restored)()), [flowhost, "depack", "-q", packed, "-o", restored])])
run(["lz4", "-q", "-d", "-m"] + packed_files)
for n in names[:: max(1, len(names) // 100)]:
    for a, b in ((os.path.join(packed, n), os.path.join(source, n)), (os.path.join(restored, n), os.path.join(source, n))):
        if not filecmp.cmp(a, b, shallow=False):
            sys.exit("outputs differ: %s %s" % (a, b))
print("  lz4 -1 against lz4 -m (seconds wall, CPU; peak KiB)")
for way, (tool, mine) in (("pack", pack), ("depack", depack)):
    print("    %-7s lz4 %6.3f %6.3f %7d   flowhost %6.3f %6.3f %7d   ratio wall %.2f CPU %.2f" % (
        way, tool[0], tool[1], tool[2], mine[0], mine[1], mine[2], mine[0] / tool[0], mine[1] / tool[1]))
PY
