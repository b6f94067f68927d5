#!/usr/bin/env bash
# The main job: sets up from nothing, builds, and runs the example messages through PackNode then
# DepackNode once per codec, checks that what comes out equals what went in, and prints the summaries
# and the ratio per codec. It installs only the build's packages and builds only what it runs (flowhost,
# the plug-in and their libraries), showing the build's progress on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
source scripts/packages.sh
install_packages build
dir=$(bash scripts/build.sh main flowhost packNode | tail -n 1)
echo "== built flowhost and the plug-in in $((SECONDS - started)) s" >&2
out=out/main-job
rm -rf "$out"
table=""
for codec in zstd:3 zstd:19 gzip:6 lz4:1 lz4:9 xz:6 bzip2:9; do
  name=${codec/:/-}
  echo "== round trip of examples/messages with specialString=$codec"
  summary=$("$dir/flowhost" run examples/roundtrip.flow.json examples/messages --set "pack.specialString=$codec" -o "$out/$name")
  echo "$summary"
  if ! diff -r examples/messages "$out/$name" >/dev/null; then
    echo "main job: the round trip with $codec did not give back the messages it was given" >&2
    exit 1
  fi
  echo "   every message came back byte for byte"
  table+=$(echo "$summary" | awk -v c="$codec" '/node pack /{sub(/.*sent on, /,""); printf "  %-9s %s\n", c, $0}')$'\n'
done
echo
echo "== packed size per codec (what PackNode sent on, of $(find examples/messages -type f -exec cat {} + | wc -c) bytes)"
printf '%s' "$table"
