#!/usr/bin/env bash
# The three ways in, tried as a user would: `cmake --install` into a prefix (then moved elsewhere), a
# project built against it with find_package and one with pkg-config, flowhost run from it, and the
# Debian package built with cpack, its contents and dependencies checked and its files run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source=$PWD
dir=$(bash scripts/build.sh normal | tail -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

echo "== cmake --install, then the prefix moved"
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
prefix="$work/moved"
libdir=$(cd "$prefix" && dirname "$(find . -name libcompression.so -print -quit)" | sed 's|^\./||')
[ -f "$prefix/share/man/man1/flowhost.1" ] || fail "no man page"
[ ! -e "$prefix/include/kivnodes/imbdfplg_testing.h" ] || fail "the testing header was installed"
for so in libimbdfplg libkivnodeutils libcompression; do
  objdump -p "$prefix/$libdir/$so.so" | grep -q "SONAME *$so.so.0" || fail "$so has no SONAME $so.so.0"
done

echo "== a project with find_package(KivNodes)"
cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$prefix/$libdir" | grep "plug-in folder"
ninja -C "$work/consumer" >/dev/null
"$work/consumer/consumer"

echo "== a program with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/pc-consumer" tests/install/consumer.c $(pkg-config --cflags --libs compression kivnodeutils) -Wl,-rpath,"$prefix/$libdir"
"$work/pc-consumer"

echo "== flowhost from the prefix"
cd "$work"
"$prefix/bin/flowhost" --version
"$prefix/bin/flowhost" classes | grep -q "class DepackNode" || fail "flowhost classes"
cp "$source/examples/messages/orders.xml" "$work/orders.xml"
"$prefix/bin/flowhost" pack orders.xml -s xz -q
"$prefix/bin/flowhost" depack orders.xml.xz -o restored -q
cmp orders.xml restored/orders.xml || fail "round trip through the installed flowhost"
cd "$source"

echo "== the Debian package"
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/kivnodes_*.deb | head -n 1)
dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/  \1:/p'
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libzstd1 liblz4-1 liblzma5 libbz2-1.0 zlib1g; do
  grep -q "$package" <<<"$depends" || fail "the package does not depend on $package: $depends"
done
contents=$(dpkg-deb -c "$deb")
for file in usr/bin/flowhost "kivnodes/packNode.lil" "kivnodes/CompressorCatalogue.json" "libcompression.so.0" \
            "include/kivnodes/compression.h" "cmake/KivNodes/KivNodesConfig.cmake" "pkgconfig/kivnodeutils.pc" \
            "man/man1/flowhost.1"; do
  grep -q "$file" <<<"$contents" || fail "the package has no $file"
done
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/flowhost" classes | grep -q "factory CompressionFactory" || fail "flowhost from the package's files"
echo "install test: all three ways work"
