#!/usr/bin/env bash
# flowhost pack and depack of one large file against the standard tools on the same file, in one run:
#   scripts/bench-large.sh [--busy] [MIB...]      default 256 and 1024 (MiB of log text that never repeats)
# For zstd (-3, one thread), lz4 (-1) and gzip (-6), both ways: wall, user and system time and peak memory
# of each command (and flowhost's peak anonymous memory: what it holds beyond the page cache), the best
# of three runs taken in turn (in order, in reverse, and from the second on), and the ratios flowhost / tool
# (wall, and CPU).
# Every output is compared with the tool's. --busy keeps both cores loaded by two processes of the
# benchmark's own while it measures, as a service's machine is.
# Beside them, "copies": the least a flow that holds the message whole can cost on this machine
# (bench/prescribed_copies.cpp: the codec library called directly, making only the copies the node and
# the broker must make), and flowhost's ratios to it: what flowhost adds, apart from what those copies
# cost here.
set -euo pipefail
cd "$(dirname "$0")/.."
busy=0
if [ "${1:-}" = --busy ]; then busy=1; shift; fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
dir=$(bash scripts/build.sh normal flowhost prescribed_copies | tail -n 1)
work=$(mktemp -d)
loaders=()
cleanup() { [ ${#loaders[@]} -eq 0 ] || kill "${loaders[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
if [ "$busy" = 1 ]; then
  for _ in 1 2; do sh -c 'while :; do :; done' & loaders+=($!); done
fi
python3 - "$dir/flowhost" "$dir/bench/prescribed_copies" "$work" "$busy" "${sizes[@]}" <<'PY'
import filecmp, os, subprocess, sys, time

flowhost, copies, work, busy = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
sizes = [int(s) for s in sys.argv[5:]]

# Log text that never repeats a block: time moving forward, services, levels, four templates with their
# own numbers, and now and then a stack trace (zstd -3 makes about a quarter of it).
WRITER = r'''
import random, sys
def write_log(path, mib):
    r = random.Random(5)
    services = ["gateway", "orders", "billing", "auth", "search", "inventory", "shipping", "mail"]
    levels = ["INFO"] * 6 + ["WARN", "DEBUG", "ERROR"]
    t, size, limit = 1700000000.0, 0, mib << 20
    with open(path, "w") as out:
        while size < limit:
            t += r.random() * 0.01
            kind = r.randrange(4)
            if kind == 0:
                message = "request id=%d user=u%d path=/api/v%d/items/%d latency_ms=%d status=%d" % (
                    r.randrange(10**9), r.randrange(10**5), r.randrange(3), r.randrange(10**6), r.randrange(2000),
                    r.choice([200, 200, 201, 404, 500]))
            elif kind == 1:
                message = "cache miss key=k%x shard=%d ttl=%d" % (r.getrandbits(48), r.randrange(64), r.randrange(3600))
            elif kind == 2:
                message = "payment accepted order=%d amount=%d.%02d currency=EUR card=****%04d" % (
                    r.randrange(10**8), r.randrange(10**4), r.randrange(100), r.randrange(10**4))
            else:
                message = "retrying call to %s attempt=%d backoff_ms=%d" % (r.choice(services), r.randrange(5), r.randrange(5000))
            line = "%.3f %s %s %s\n" % (t, r.choice(levels), r.choice(services), message)
            if r.random() < 0.002:
                line += "".join("    at com.example.%s.Handler.method%d(Handler.java:%d)\n" % (
                    r.choice(services), r.randrange(50), r.randrange(900)) for _ in range(r.randrange(3, 12)))
            line = line[: limit - size]
            out.write(line)
            size += len(line)
write_log(sys.argv[1], int(sys.argv[2]))
'''

def anonymous(pid):
    """KiB of the process's own (anonymous) memory now; 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def run(command, output, written):
    """Wall, user and system seconds, peak KiB (page cache of mapped files included) and peak anonymous
    KiB (sampled every 5 ms) of one command, its standard output to `output` (or nowhere). What the
    command writes (`written`, a file or a folder) is removed first, so that every command writes a new
    file: a tool that truncates its last output would otherwise reuse that output's pages (warm here)
    while flowhost, which replaces a file only once the new one is whole, takes fresh ones. What earlier
    commands wrote is flushed first, so that no command waits on another's write-back."""
    subprocess.run(["rm", "-rf", written], check=True)
    os.sync()
    peak = 0
    with open(output or os.devnull, "wb") as out:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=out)
        while True:
            done, status, usage = os.wait4(process.pid, os.WNOHANG)
            if done:
                break
            peak = max(peak, anonymous(process.pid))
            time.sleep(0.005)
    if status != 0:
        sys.exit("failed: " + " ".join(command))
    return time.perf_counter() - started, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, peak

def best(*commands):
    """Runs each (command, output, written) three times and keeps each one's best run. The rounds go in
    order, in reverse, then from the second on: each command runs right after another one that holds
    much memory (flowhost, or the copies' floor), whose freed pages are warm here for the next one."""
    n = len(commands)
    results = [None] * n
    for order in (list(range(n)), list(reversed(range(n))), list(range(1, n)) + [0]):
        for i in order:
            measured = run(*commands[i])
            if results[i] is None or measured[0] < results[i][0]:
                results[i] = measured
    return results

def same(a, b):
    if not filecmp.cmp(a, b, shallow=False):
        sys.exit("outputs differ: %s %s" % (a, b))

for mib in sizes:
    source = os.path.join(work, "log.txt")
    # Written by a process of its own: the commands measured are forked from this one, and its memory
    # would count in theirs.
    subprocess.run([sys.executable, "-c", WRITER, source, str(mib)], check=True)
    print("%d MiB of log text that does not repeat%s" % (mib, ", both cores kept busy" if busy else ""))
    print("  %-7s %-6s %20s %20s %11s %11s %9s %9s %10s %20s %13s" % (
        "codec", "way", "tool s (user+sys)", "ours s (user+sys)", "wall ratio", "CPU ratio", "tool MiB", "ours MiB",
        "ours anon", "copies s (user+sys)", "ours/copies"))
    codecs = [("zstd:3", ".zst", ["zstd", "-q", "-3", "-T1", "-c"], ["zstd", "-q", "-d", "-c"]),
              ("lz4:1", ".lz4", ["lz4", "-q", "-1", "-c"], ["lz4", "-q", "-d", "-c"]),
              ("gzip:6", ".gz", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"])]
    for special, extension, pack, unpack in codecs:
        packed = source + extension
        out, packed_out = os.path.join(work, "out"), os.path.join(work, "packed")
        floor_packed, floor_restored = os.path.join(work, "copies" + extension), os.path.join(work, "copies")
        (tool_pack, ours_pack, floor_pack) = best(
            (pack + [source], packed, packed),
            ([flowhost, "pack", "-q", "-s", special, source, "-o", packed_out], None, packed_out),
            ([copies, "pack", special, source, floor_packed], None, floor_packed))
        restored = os.path.join(work, "restored")
        (tool_unpack, ours_unpack, floor_unpack) = best(
            (unpack + [packed], restored, restored),
            ([flowhost, "depack", "-q", packed, "-o", out], None, out),
            ([copies, "depack", special, floor_packed, floor_restored], None, floor_restored))
        same(restored, source)
        same(os.path.join(out, "log.txt"), source)
        same(floor_restored, source)
        subprocess.run(unpack + [os.path.join(packed_out, "log.txt" + extension)], stdout=open(restored, "wb"), check=True)
        same(restored, source)  # the tool reads what flowhost packed
        for way, tool, ours, floor in (("pack", tool_pack, ours_pack, floor_pack),
                                       ("depack", tool_unpack, ours_unpack, floor_unpack)):
            print("  %-7s %-6s %8.2f (%4.2f+%4.2f) %8.2f (%4.2f+%4.2f) %11.2f %11.2f %9.0f %9.0f %10.0f %8.2f (%4.2f+%4.2f) %6.2f %6.2f" % (
                special, way, tool[0], tool[1], tool[2], ours[0], ours[1], ours[2], ours[0] / tool[0],
                (ours[1] + ours[2]) / (tool[1] + tool[2]), tool[3] / 1024, ours[3] / 1024, ours[4] / 1024,
                floor[0], floor[1], floor[2], ours[0] / floor[0], (ours[1] + ours[2]) / (floor[1] + floor[2])))
        for name in (floor_packed, floor_restored):
            os.remove(name)
        for name in (packed, restored):
            if os.path.exists(name):
                os.remove(name)
        subprocess.run(["rm", "-rf", out, packed_out])
    os.remove(source)
PY
