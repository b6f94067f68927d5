#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the main job need, from Debian's packages, and
# the package groups of scripts/packages.sh named as arguments besides (clang, package, windows, s390x).
# Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
install_packages build tests bench "$@"
