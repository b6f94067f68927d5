#!/usr/bin/env bash
# Installs what the build, the tests and the main job need, from Debian's packages. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev
  libutfcpp-dev nlohmann-json3-dev libcli11-dev
  libzstd-dev liblz4-dev liblzma-dev libbz2-dev zlib1g-dev
  zstd lz4 xz-utils bzip2 gzip python3 binutils
  help2man dpkg-dev file
  rabbitmq-server librabbitmq-dev amqp-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
