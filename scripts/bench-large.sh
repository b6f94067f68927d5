#!/usr/bin/env bash
# flowhost pack and depack of one large file against the standard tools on the same file:
#   scripts/bench-large.sh [MIB...]      default 256 and 1024 (MiB of log-like text)
# For zstd (-3, one thread), lz4 (-1) and gzip (-6), both ways: wall time and peak memory of each command,
# the better of two runs taken in turn, and the ratios flowhost / tool.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
dir=$(bash scripts/build.sh normal flowhost | tail -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$dir/flowhost" "$work" "${sizes[@]}" <<'PY'
import os, subprocess, sys, time

flowhost, work, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]

# Log lines, 32 MiB of them made afresh and repeated with a changing prefix (farther apart than any of the
# three codecs' windows at these levels, so each repeat compresses as new text would).
WRITER = r'''
import random, sys
def write_log(path, mib):
    rng = random.Random(7)
    levels = ["INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"]
    lines, size = [], 0
    while size < 32 << 20:
        line = "13:%02d:%02d.%03dZ %s gateway request id=%d user=u%d path=/api/v%d/orders latency_ms=%d status=%d\n" % (
            rng.randrange(60), rng.randrange(60), rng.randrange(1000), rng.choice(levels), rng.randrange(10**6),
            rng.randrange(5000), rng.randrange(3), rng.randrange(900), rng.choice([200, 200, 200, 404, 500]))
        lines.append(line)
        size += len(line) + 11
    with open(path, "w") as f:
        day, written = 0, 0
        while written < mib << 20:
            day += 1
            chunk = "".join("2026-%02d-%02dT" % (1 + day // 28 % 12, 1 + day % 28) + line for line in lines)
            chunk = chunk[: (mib << 20) - written]
            f.write(chunk)
            written += len(chunk)
write_log(sys.argv[1], int(sys.argv[2]))
'''

def run(command, output):
    """Wall seconds and peak KiB of one command, its standard output to `output` (or nowhere). What earlier
    commands wrote is flushed first, so that no command waits on another's write-back."""
    os.sync()
    with open(output or os.devnull, "wb") as out:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=out)
        _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit("failed: " + " ".join(command))
    return time.perf_counter() - started, usage.ru_maxrss

def best(*pairs):
    """Runs each (command, output) pair twice, in turn, and keeps each one's better run."""
    results = [None] * len(pairs)
    for _ in range(2):
        for i, (command, output) in enumerate(pairs):
            wall, peak = run(command, output)
            if results[i] is None or wall < results[i][0]:
                results[i] = (wall, peak)
    return results

for mib in sizes:
    source = os.path.join(work, "log.txt")
    # Written by a process of its own: the commands measured are forked from this one, and its memory
    # would count in theirs.
    subprocess.run([sys.executable, "-c", WRITER, source, str(mib)], check=True)
    print("%d MiB of log text" % mib)
    print("  %-8s %-7s %9s %9s %6s %10s %10s" % ("codec", "way", "tool s", "ours s", "ratio", "tool MiB", "ours MiB"))
    codecs = [("zstd:3", ".zst", ["zstd", "-q", "-3", "-T1", "-c"], ["zstd", "-q", "-d", "-c"]),
              ("lz4:1", ".lz4", ["lz4", "-q", "-1", "-c"], ["lz4", "-q", "-d", "-c"]),
              ("gzip:6", ".gz", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"])]
    for special, extension, pack, unpack in codecs:
        packed = source + extension
        out = os.path.join(work, "out")
        (tool_pack, ours_pack) = best((pack + [source], packed),
                                      ([flowhost, "pack", "-q", "-f", "-s", special, source, "-o", out], None))
        (tool_unpack, ours_unpack) = best((unpack + [packed], os.path.join(work, "restored")),
                                          ([flowhost, "depack", "-q", "-f", packed, "-o", out], None))
        for way, tool, ours in (("pack", tool_pack, ours_pack), ("depack", tool_unpack, ours_unpack)):
            print("  %-8s %-7s %9.2f %9.2f %6.2f %10.0f %10.0f" % (special, way, tool[0], ours[0], ours[0] / tool[0],
                                                                  tool[1] / 1024, ours[1] / 1024))
        for name in (packed, os.path.join(work, "restored")):
            if os.path.exists(name):
                os.remove(name)
        subprocess.run(["rm", "-rf", out])
    os.remove(source)
PY
