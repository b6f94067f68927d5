#!/usr/bin/env bash
# Fuzzes the codec library and flowhost's readers with libFuzzer under AddressSanitizer and UBSan:
#   scripts/fuzz.sh SECONDS [TARGET...]     targets: decompress contract codec_choice tree_file flow_file
#                                           queue_fields compression_marks amqp_address dictionary_notes
#                                           (default: all)
# Each target runs for SECONDS from its seed corpus (fuzz/corpus/TARGET) in a working corpus under
# build-fuzz/; every input that breaks a property, crashes, leaks or hangs is copied into the seed corpus
# as a regression input, which every build replays. Prints executions and coverage per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: $0 SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decompress contract codec_choice tree_file flow_file queue_fields compression_marks amqp_address dictionary_notes nats_address metrics_answer)

bash scripts/setup.sh clang
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKIV_LIBFUZZER=ON -DKIV_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKIV_BUILD_BENCH=OFF >/dev/null
ninja -C build-fuzz "${targets[@]/%/_fuzzer}" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
found=0
for target in "${targets[@]}"; do
  work="build-fuzz/work/$target"
  artifacts="build-fuzz/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  log="build-fuzz/$target.log"
  # Findings do not stop the run: libFuzzer forks workers that go on after a crash.
  build-fuzz/fuzz/${target}_fuzzer "$work" "fuzz/corpus/$target" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -timeout=30 -max_len=1048576 -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1 || true
  stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  echo "$target: ${seconds}s; executions and coverage: ${stats:-none (see $log)}"
  for finding in "$artifacts"/*; do
    [ -e "$finding" ] || continue
    cp "$finding" "fuzz/corpus/$target/regression-$(basename "$finding")"
    echo "  finding kept as fuzz/corpus/$target/regression-$(basename "$finding")"
    found=$((found + 1))
  done
done
echo "findings: $found"
[ "$found" -eq 0 ]
