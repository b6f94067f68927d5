#!/usr/bin/env bash
# Builds for the other platforms from the same sources, and tests them under emulation.
#   scripts/cross.sh windows   mingw-w64: the DLLs for 32-bit x86 Windows (i686) with their export tables
#                              checked, and the same sources for 64-bit Windows with the test suite run
#                              under wine (this kind of machine cannot run 32-bit x86 code)
#   scripts/cross.sh s390x     Linux on big-endian s390x: the test suite in the bare-code flavour under
#                              qemu-user, and what PackNode writes there read back here, and the reverse
# The codecs for Windows are built static from Debian's source packages (zlib from Debian's mingw
# package); those for s390x are Debian's s390x packages, unpacked into a private sysroot. Everything
# goes under build-cross/.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
root=$PWD
target=${1:-}
work=$root/build-cross
mkdir -p "$work"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Builds write to build-cross/*.log; a failure says where it happened and shows the log's end.
log=$work/cross.log
trap 'status=$?; echo "cross: failed (line $LINENO, status $status); the end of $log:" >&2; tail -n 40 "$log" >&2' ERR

source scripts/packages.sh

# Where the time goes: each phase says what it took.
phaseStart=$SECONDS
took() {
  echo "cross: $* in $((SECONDS - phaseStart)) s"
  phaseStart=$SECONDS
}

# Source entries beside the machine's binary ones, so that apt-get source works (a file of ours, named
# kivnodes-deb-src.sources, derived from whatever form the machine's entries are in).
add_source_entries() {
  local result
  result=$($sudo python3 "$root/scripts/apt_source_entries.py")
  [ "$result" = unchanged ] || $sudo apt-get update -qq
}

# Debian's source packages, unpacked (with Debian's patches) under build-cross/sources. A version that
# a mirror lacks (a security update, say) falls back to the next one listed.
fetch_sources() {
  add_source_entries
  mkdir -p "$work/sources"
  cd "$work/sources"
  for package in "$@"; do
    ls -d "$package"-*/ >/dev/null 2>&1 && continue
    local fetched=""
    for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV | uniq); do
      if apt-get source --download-only -qq "$package=$version" >/dev/null 2>&1; then
        fetched=$version
        break
      fi
    done
    [ -n "$fetched" ] || { echo "cross: no source of $package could be fetched" >&2; exit 1; }
    dpkg-source --no-check -x "${package}_${fetched#*:}.dsc" >/dev/null
  done
  cd "$root"
}

stage_header_only_libraries() { # into a cross prefix's include folder
  mkdir -p "$1/include"
  cp -rL /usr/include/utf8.h /usr/include/utf8 /usr/include/nlohmann /usr/include/CLI "$1/include/"
}

# Files packed by a foreign build are unpacked by the native one and the reverse, for each codec; with
# "same-bytes", both must also write identical bytes. Runs in the exchange folder, whose input/ holds
# the messages. Arguments: the foreign flowhost as one command (emulator and binary), then the codecs.
exchange_files() {
  local -a foreign
  read -r -a foreign <<<"$1"
  local same=$2
  shift 2
  local native=$root/build/flowhost
  for codec in "$@"; do
    local name=${codec%%:*}
    "${foreign[@]}" pack input -s "$codec" -o "$name-from-there" -q
    "$native" depack "$name-from-there" -o "$name-back-here" -q
    "$native" pack input -s "$codec" -o "$name-from-here" -q
    "${foreign[@]}" depack "$name-from-here" -o "$name-back-there" -q
    for back in "$name-back-here" "$name-back-there"; do
      diff -r input "$back" >/dev/null || { echo "cross: $codec: $back differs from the input" >&2; exit 1; }
    done
    if [ "$same" = same-bytes ]; then
      diff -r "$name-from-there" "$name-from-here" >/dev/null || { echo "cross: $codec: the two builds wrote different bytes" >&2; exit 1; }
    fi
  done
}

# A fresh exchange folder with the example messages that are not compressed already (a depack of gzip
# inside gzip keeps its .gz).
new_exchange() {
  rm -rf "$1"
  mkdir -p "$1/input"
  find examples/messages -maxdepth 1 -type f ! -name '*.gz' -exec cp {} "$1/input/" \;
  [ -x "$root/build/flowhost" ] || bash scripts/build.sh normal >"$log" 2>&1
}

windows() {
  install_packages build tests bench windows
  fetch_sources libzstd lz4 xz-utils bzip2 googletest
  took "windows: packages and sources"
  local gtest
  gtest=$(ls -d "$work"/sources/googletest-*/ | head -n 1)
  for arch in i686 x86_64; do
    local dir=$work/windows-$arch
    local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" -DKIV_MINGW_ARCH=$arch)
    if [ ! -f "$dir/prefix/lib/liblzma.a" ]; then
      cmake -S "$root/cross/codecs" -B "$dir/codecs" -G Ninja "${toolchain[@]}" -DCODEC_SOURCES="$work/sources" \
        -DCMAKE_INSTALL_PREFIX="$dir/prefix" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1
      ninja -C "$dir/codecs" install >"$log" 2>&1
      took "windows $arch: codecs built"
    fi
    stage_header_only_libraries "$dir/prefix"
    cat > "$dir/wine.sh" <<EOF
#!/bin/sh
export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all
exec /usr/lib/wine/wine64 "\$@"
EOF
    chmod +x "$dir/wine.sh"
    PKG_CONFIG_LIBDIR="$dir/prefix/lib/pkgconfig" cmake -S "$root" -B "$dir/build" -G Ninja "${toolchain[@]}" \
      -DKIV_CROSS_PREFIX="$dir/prefix" -DKIV_GTEST_SOURCE="$gtest" -DKIV_BUILD_HOST=ON -DKIV_BUILD_BENCH=OFF -DKIV_WARNINGS_AS_ERRORS=ON -DCMAKE_UNITY_BUILD=ON \
      -DCMAKE_CROSSCOMPILING_EMULATOR="$dir/wine.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1
    # The 32-bit build is checked, not run: its libraries and plug-in are enough.
    if [ $arch = i686 ]; then
      ninja -C "$dir/build" imbdfplg kivnodeutils compression packNode flowhost >"$log" 2>&1
    else
      ninja -C "$dir/build" >"$log" 2>&1
    fi
    took "windows $arch: built"
  done

  # The 32-bit DLLs: the plug-in exports its entry alone, the libraries their C names undecorated.
  local w32=$work/windows-i686/build
  exports() { i686-w64-mingw32-objdump -p "$w32/$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p'; }
  [ "$(exports packNode.lil)" = "bipGetMessageflowNodeFactory" ] || { echo "cross: packNode.lil exports: $(exports packNode.lil)" >&2; exit 1; }
  for name in CciString CciNString CciCharLen prepareMessage searchParseTree messageSourcePointer; do
    exports kivnodeutils.dll | grep -x "$name" >/dev/null || { echo "cross: kivnodeutils.dll does not export $name undecorated" >&2; exit 1; }
  done
  for name in compressData decompressData compressionLastError; do
    exports compression.dll | grep -x "$name" >/dev/null || { echo "cross: compression.dll does not export $name" >&2; exit 1; }
  done
  file "$w32/packNode.lil" "$w32/kivnodeutils.dll" | grep "Intel 80386" >/dev/null || { echo "cross: not 32-bit x86 DLLs" >&2; exit 1; }
  echo "cross: windows i686: imbdfplg.dll kivnodeutils.dll compression.dll packNode.lil flowhost.exe built; exports checked"

  # The suite under wine, 64-bit. One wine server for the run; a test whose process wine failed to start
  # (no output at all) is tried once more.
  local dir=$work/windows-x86_64
  "$dir/wine.sh" cmd /c exit >/dev/null 2>&1 || true # makes the wine prefix
  WINEPREFIX="$dir/wineprefix" /usr/lib/wine/wineserver64 -p || true # already up after the prefix was made
  # Listing a test program's tests happens before any test runs and has no retry of its own: a listing
  # that wine failed to start ends the whole run, which is then run once more.
  ctest --test-dir "$dir/build" --output-on-failure -j2 --timeout 600 --repeat until-pass:2 -E "flowhost_" ||
    { echo "cross: the suite under wine failed; once more, as wine may have failed to start a program" >&2;
      ctest --test-dir "$dir/build" --output-on-failure -j2 --timeout 600 --repeat until-pass:2 -E "flowhost_"; }
  took "windows x86_64: suite under wine"

  # flowhost.exe: the example messages through PackNode and DepackNode, and files exchanged with the
  # Linux build both ways (relative paths: wine maps the current folder).
  new_exchange "$dir/exchange"
  cp examples/roundtrip.flow.json "$dir/exchange/"
  (
    cd "$dir/exchange"
    "$dir/wine.sh" "$dir/build/flowhost.exe" run roundtrip.flow.json input -o roundtrip -q
    diff -r input roundtrip >/dev/null || { echo "cross: the round trip under wine changed the messages" >&2; exit 1; }
    exchange_files "$dir/wine.sh $dir/build/flowhost.exe" any-bytes zstd:3 gzip:6 lz4 xz bzip2
  )
  WINEPREFIX="$dir/wineprefix" /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  echo "cross: windows x86_64: suite passed under wine; flowhost.exe round trip and files exchanged with Linux both ways"
}

s390x() {
  install_packages build tests bench s390x
  fetch_sources googletest
  local dir=$work/s390x
  local sysroot=$dir/sysroot
  if [ ! -f "$sysroot/.complete" ]; then
    dpkg --print-foreign-architectures | grep -x s390x >/dev/null || { $sudo dpkg --add-architecture s390x; $sudo apt-get update -qq; }
    rm -rf "$sysroot" "$dir/debs"
    mkdir -p "$dir/debs" "$sysroot"
    (cd "$dir/debs" && apt-get download -qq libzstd-dev:s390x libzstd1:s390x liblz4-dev:s390x liblz4-1:s390x \
      liblzma-dev:s390x liblzma5:s390x libbz2-dev:s390x libbz2-1.0:s390x zlib1g-dev:s390x zlib1g:s390x 2>/dev/null)
    for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    # Links that point at the target's absolute paths point into the sysroot instead.
    find "$sysroot" -type l -lname '/*' | while read -r link; do ln -sfn "$sysroot$(readlink "$link")" "$link"; done
    touch "$sysroot/.complete"
  fi
  local libraries=$sysroot/lib/s390x-linux-gnu:$sysroot/usr/lib/s390x-linux-gnu
  cat > "$dir/qemu.sh" <<EOF
#!/bin/sh
exec qemu-s390x -L /usr/s390x-linux-gnu -E LD_LIBRARY_PATH=$libraries "\$@"
EOF
  chmod +x "$dir/qemu.sh"
  local gtest
  gtest=$(ls -d "$work"/sources/googletest-*/ | head -n 1)
  cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/s390x-linux-gnu.cmake" \
    -DKIV_CROSS_SYSROOT="$sysroot" -DKIV_GTEST_SOURCE="$gtest" -DKIV_BARE_MESSAGE_CODES=ON -DKIV_BUILD_BENCH=OFF -DKIV_WARNINGS_AS_ERRORS=ON -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$dir/qemu.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1
  took "s390x: packages, sources and sysroot"
  ninja -C "$dir/build" >"$log" 2>&1
  took "s390x: built"
  file "$dir/build/packNode.lil" | grep "IBM S/390" >/dev/null || { echo "cross: not an s390x build" >&2; exit 1; }
  # qemu-user ends the program itself on a SIGBUS raised by a cut file mapping rather than handing it to
  # the program's handler, so the two tests that cut a mapped file run on native builds only; it also
  # drops madvise advice (MADV_FREE), so the test that reads that advice back from smaps does too.
  ctest --test-dir "$dir/build" --output-on-failure -j2 --timeout 900 \
    -E "flowhost_|MappedInputTest\.(PagesLostToACutReadAsZerosAndMarkTheMapping|AFileCutShortWhileTheFlowReadsItFailsAndWritesNothing)|ReusedBlocks\.AKeptBlockIsTheKernelsToTakeWhenItNeedsMemoryAndStaysUsable"

  took "s390x: suite under qemu"
  # Compressed data is the same on both byte orders: what each side packs, the other unpacks, and the
  # same codec and level write the same bytes.
  new_exchange "$dir/exchange"
  # lz4's match finder hashes differently by byte order, so its frames differ (and read back both ways).
  (cd "$dir/exchange" && exchange_files "$dir/qemu.sh $dir/build/flowhost" same-bytes zstd:3 gzip:6 zlib xz bzip2)
  (cd "$dir/exchange" && exchange_files "$dir/qemu.sh $dir/build/flowhost" any-bytes lz4)
  echo "cross: s390x: suite passed under qemu; files packed on either byte order read back on the other"
}

case "$target" in
windows) windows ;;
s390x) s390x ;;
*)
  echo "usage: scripts/cross.sh windows|s390x" >&2
  exit 2
  ;;
esac
