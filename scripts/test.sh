#!/usr/bin/env bash
# Sets up, builds and runs the tests of one flavour (default: normal). The README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-normal}"
extra=()
case "$flavour" in bare | checked) extra=(clang) ;; esac
bash scripts/setup.sh "${extra[@]}"
targets=()
# Under ThreadSanitizer only the tests that run threads are run, so only they are built.
[ "$flavour" = tsan ] && targets=(flowhost packNode compression_threads_tests evaluation_threads_tests broker_pool_tests host_tests)
started=$SECONDS
dir=$(bash scripts/build.sh "$flavour" "${targets[@]}" | tail -n 1)
built=$((SECONDS - started))
# What the build took and what the tests took, said however the tests end.
trap 'echo "test.sh $flavour: built in $built s, tested in $((SECONDS - started - built)) s"' EXIT
# intercept_tls_get_addr=0: up to LLVM 16 the runtime may take a dynamic TLS block for an old glibc's and read
# two words before it as its bounds; LeakSanitizer's tracer then dies at exit ("Tracer caught signal 11"), a
# failure of the checker in about one run of some hundreds, not of the program. Without it, blocks of
# dynamic TLS are not scanned: a pointer held only there would show as a leak, never hide one.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if [ "$flavour" = tsan ]; then
  # Under ThreadSanitizer only the tests that run threads.
  ctest --test-dir "$dir" --output-on-failure -j2 -L threads
else
  ctest --test-dir "$dir" --output-on-failure -j2
fi
