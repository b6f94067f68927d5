#!/usr/bin/env bash
# Configures and builds one flavour of CMakePresets.json into its own folder, with warnings as errors:
#   normal   build/          GCC, Release with Debian's build flags (dpkg-buildflags): as packaged
#   main     build/          the same, without the tests and benchmarks (the main job builds its targets alone)
#   bare     build-bare/     Clang, bare message codes
#   asan     build-asan/     AddressSanitizer + UndefinedBehaviorSanitizer, Debug
#   checked  build-checked/  Clang, bare message codes, AddressSanitizer + UBSan, fuzz targets on libFuzzer (CI)
#   tsan     build-tsan/     ThreadSanitizer
#   release  build-release/  GCC, Release; with --debian-flags, Debian's build flags too
# Further arguments name the targets to build (default: all). The build's progress ([n/m] lines) and the
# compiler's words go to standard error; the build folder is printed last on standard output.
# `cmake --preset FLAVOUR` does the same configuration by hand (without Debian's flags).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-normal}"
[ $# -gt 0 ] && shift
debianFlags=false
case "$flavour" in
  normal | main) debianFlags=true ;; # the build CI tests is the build it packages
  bare | asan | checked | tsan) ;;
  release)
    if [ "${1:-}" = --debian-flags ]; then
      debianFlags=true
      shift
    fi
    ;;
  *) echo "usage: $0 [normal|main|bare|asan|checked|tsan|release [--debian-flags]] [TARGET...]" >&2; exit 2 ;;
esac
# Given on every configure, so a build folder never keeps the flags of an earlier one.
cflags="" cxxflags="" ldflags=""
if $debianFlags; then
  command -v dpkg-buildflags >/dev/null || { echo "$0: the $flavour flavour needs dpkg-buildflags (package dpkg-dev)" >&2; exit 2; }
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
fi
configured=$(cmake --preset "$flavour" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags") || { echo "$configured" >&2; exit 1; }
dir=$(sed -n 's/^-- Build files have been written to: //p' <<<"$configured")
dir=${dir#"$PWD/"}
echo "building ${*:-everything} in $dir ($flavour)" >&2
ninja -C "$dir" -j2 "$@" >&2
echo "$dir"
