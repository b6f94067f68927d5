# Sourced by the queue benchmarks: `queue_messages WORK BUILD COUNT` writes COUNT messages of 1 KiB to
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
