#!/usr/bin/env bash
# Fuzzes the codec library and flowhost's readers with libFuzzer under AddressSanitizer and UBSan:
#   scripts/fuzz.sh SECONDS [TARGET...]     targets: decompress contract codec_choice tree_file flow_file
#                                           queue_fields compression_marks amqp_address dictionary_notes
#                                           nats_address metrics_answer (default: all)
# The fuzzers are those of the checked build (build-checked/, scripts/build.sh checked), which CI has
# built and tested already. Each target runs for SECONDS from its seed corpus (fuzz/corpus/TARGET) in a
# working corpus under build-checked/fuzz-work/; every input that breaks a property, crashes, leaks or
# hangs is copied into the seed corpus as a regression input, which every build replays. A target whose
# fuzzer does not start, or ends with an error of its own, fails the run too. Prints executions and
# coverage per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: $0 SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decompress contract codec_choice tree_file flow_file queue_fields compression_marks amqp_address dictionary_notes nats_address metrics_answer)

bash scripts/setup.sh clang
dir=$(bash scripts/build.sh checked "${targets[@]/%/_fuzzer}" | tail -n 1)

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:intercept_tls_get_addr=0" # as in test.sh
# The sanitizer's shared run-time must load first; libFuzzer puts its C++ library before it.
runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
found=0
broken=0
for target in "${targets[@]}"; do
  work="$dir/fuzz-work/$target"
  artifacts="$dir/fuzz-artifacts/$target"
  # Findings of an earlier run were kept already: only this run's are counted.
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  log="$dir/fuzz-$target.log"
  # Findings do not stop the run: libFuzzer forks workers that go on after a crash.
  status=0
  LD_PRELOAD="$runtime" "$dir/fuzz/${target}_fuzzer" "$work" "fuzz/corpus/$target" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -timeout=30 -max_len=1048576 -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  echo "$target: ${seconds}s; executions and coverage: ${stats:-none}"
  findings=0
  for finding in "$artifacts"/*; do
    [ -e "$finding" ] || continue
    cp "$finding" "fuzz/corpus/$target/regression-$(basename "$finding")"
    echo "  finding kept as fuzz/corpus/$target/regression-$(basename "$finding")"
    findings=$((findings + 1))
  done
  found=$((found + findings))
  # A fuzzer that never reported an execution did not start; one that ended with an error and left no
  # finding behind failed on its own.
  if [ -z "$stats" ] || { [ "$status" -ne 0 ] && [ "$findings" -eq 0 ]; }; then
    echo "  the fuzzer did not run as it should (exit status $status); the end of $log:" >&2
    tail -n 15 "$log" >&2
    broken=$((broken + 1))
  fi
done
echo "findings: $found; fuzzers that did not run: $broken"
[ "$found" -eq 0 ] && [ "$broken" -eq 0 ]
