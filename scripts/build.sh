#!/usr/bin/env bash
# Configures and builds one flavour of CMakePresets.json into its own folder, with warnings as errors:
#   normal   build/          GCC, RelWithDebInfo
#   bare     build-bare/     Clang, bare message codes
#   asan     build-asan/     AddressSanitizer + UndefinedBehaviorSanitizer, Debug
#   tsan     build-tsan/     ThreadSanitizer
#   release  build-release/  GCC, Release; with --debian-flags, Debian's build flags too (dpkg-buildflags)
# Further arguments name the targets to build (default: all). Prints the build folder last.
# `cmake --preset FLAVOUR` does the same configuration by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-normal}"
[ $# -gt 0 ] && shift
debianFlags=false
if [ "${1:-}" = --debian-flags ]; then
  debianFlags=true
  shift
fi
case "$flavour" in
  normal | bare | asan | tsan | release) ;;
  *) echo "usage: $0 [normal|bare|asan|tsan|release [--debian-flags]] [TARGET...]" >&2; exit 2 ;;
esac
if $debianFlags; then
  [ "$flavour" = release ] || { echo "$0: --debian-flags is for the release flavour" >&2; exit 2; }
  # CMake reads CFLAGS, CXXFLAGS and LDFLAGS when a build folder is first configured; CPPFLAGS it does not.
  export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  rm -rf "build-$flavour"
fi
configured=$(cmake --preset "$flavour")
dir=$(sed -n 's/^-- Build files have been written to: //p' <<<"$configured")
dir=${dir#"$PWD/"}
# Quiet when it builds; when it does not, again on one job with the compiler's words on standard error.
ninja -C "$dir" -j2 "$@" >/dev/null || ninja -C "$dir" -j1 "$@" >&2
echo "$dir"
