#!/usr/bin/env bash
# Configures and builds one flavour into its own folder: normal (build/), bare (build-bare/),
# asan (build-asan/, AddressSanitizer + UndefinedBehaviorSanitizer) or tsan (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-normal}"
case "$flavour" in
  normal) dir=build; options=() ;;
  bare) dir=build-bare; options=(-DKIV_BARE_MESSAGE_CODES=ON -DKIV_BUILD_BENCH=OFF) ;;
  asan) dir=build-asan; options=(-DKIV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DKIV_BUILD_BENCH=OFF) ;;
  tsan) dir=build-tsan; options=(-DKIV_SANITIZE=thread -DKIV_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [normal|bare|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
ninja -C "$dir" -j2 >/dev/null || ninja -C "$dir" -j1
echo "$dir"
