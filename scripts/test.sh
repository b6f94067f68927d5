#!/usr/bin/env bash
# Sets up, builds and runs the tests of one flavour (default: normal). The README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-normal}"
extra=()
[ "$flavour" = bare ] && extra=(clang)
bash scripts/setup.sh "${extra[@]}"
dir=$(bash scripts/build.sh "$flavour" | tail -n 1)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if [ "$flavour" = tsan ]; then
  # Under ThreadSanitizer only the tests that run threads.
  ctest --test-dir "$dir" --output-on-failure -j2 -L threads
else
  ctest --test-dir "$dir" --output-on-failure -j2
fi
