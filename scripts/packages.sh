# The Debian packages that the project's scripts need, in one list by purpose, and the one installer they
# share. Sourced, not run:  source scripts/packages.sh; install_packages build tests
# Installs only what is missing (apt-get update first), as root or through sudo. Safe to run again.

declare -A KIV_PACKAGES=(
  [build]="cmake ninja-build g++ pkg-config libutfcpp-dev nlohmann-json3-dev libcli11-dev
           libzstd-dev liblz4-dev liblzma-dev libbz2-dev zlib1g-dev librabbitmq-dev libnats-dev libncurses-dev libssl-dev help2man dpkg-dev"
  [tests]="libgtest-dev libgmock-dev python3 zstd lz4 xz-utils bzip2 gzip binutils file rabbitmq-server amqp-tools openssl strace prometheus
           python3-kombu python3-zstandard python3-celery nats-server tmux"
  [bench]="libbenchmark-dev libdeflate-dev time valgrind"
  [clang]="clang libclang-rt-14-dev"
  [package]="dpkg-dev file lintian systemd"
  [windows]="g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 libz-mingw-w64-dev wine64 dpkg-dev"
  [s390x]="g++-s390x-linux-gnu qemu-user dpkg-dev"
)

# install_packages GROUP... : every package of the named groups that is not installed yet.
install_packages() {
  local group p missing=()
  for group in "$@"; do
    [ -n "${KIV_PACKAGES[$group]+set}" ] || { echo "install_packages: no package group '$group'" >&2; return 2; }
    for p in ${KIV_PACKAGES[$group]}; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The servers the tests use are started privately by the tests; the system services these packages
  # start by themselves (where systemd runs) are stopped again, but only where this call installed them.
  if [ -d /run/systemd/system ]; then
    for p in "${missing[@]}"; do
      case "$p" in rabbitmq-server | prometheus) $sudo systemctl disable --now "$p" >/dev/null 2>&1 || true ;; esac
    done
  fi
}
