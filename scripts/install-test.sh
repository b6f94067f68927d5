#!/usr/bin/env bash
# The three ways in, tried as a user would, on the normal build (Release, made with Debian's own build
# flags: the build the tests ran on is the build that is packaged):
# `cmake --install` into a prefix (then moved elsewhere), a project built against it with find_package
# and one with pkg-config, flowhost run from it, and the Debian packages built with cpack, their contents
# and dependencies checked, lintian run on them, and their files run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package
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
for page in flowhost flowhost-run flowhost-pack flowhost-depack flowhost-check flowhost-dict-train flowhost-top; do
  [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "no man page $page"
done
zcat "$prefix/share/man/man1/flowhost-run.1.gz" | grep 'prefetch' >/dev/null || fail "the man page of run does not give its options"
[ -f "$prefix/share/bash-completion/completions/flowhost" ] || fail "no bash completion"
grep -q "^ExecStart=$work/prefix/bin/flowhost run " "$prefix/lib/systemd/system/flowhost@.service" ||
  fail "the unit does not name the flowhost it was installed with"
[ ! -e "$prefix/include/kivnodes/imbdfplg_testing.h" ] || fail "the testing header was installed"
for so in libimbdfplg libkivnodeutils libcompression; do
  objdump -p "$prefix/$libdir/$so.so" | grep "SONAME *$so.so.0" >/dev/null || fail "$so has no SONAME $so.so.0"
done

echo "== a project with find_package(KivNodes)"
cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$prefix/$libdir" | grep "plug-in folder"
ninja -C "$work/consumer" >/dev/null
"$work/consumer/consumer"

echo "== a program with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/pc-consumer" tests/install/consumer.c $(pkg-config --cflags --libs kivnodes-compression kivnodes-kivnodeutils) -Wl,-rpath,"$prefix/$libdir"
"$work/pc-consumer"

echo "== flowhost from the prefix"
cd "$work"
"$prefix/bin/flowhost" --version
"$prefix/bin/flowhost" classes | grep "class DepackNode" >/dev/null || fail "flowhost classes"
cp "$source/examples/messages/orders.xml" "$work/orders.xml"
"$prefix/bin/flowhost" pack orders.xml -s xz -q
"$prefix/bin/flowhost" depack orders.xml.xz -o restored -q
cmp orders.xml restored/orders.xml || fail "round trip through the installed flowhost"
cd "$source"

echo "== the Debian packages"
(cd "$dir" && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb() { ls "$dir/$1"_*.deb; }
for package in libkivnodes0 libkivnodes-dev flowhost; do
  dpkg-deb -I "$(deb $package)" | sed -n 's/^ \(Package\|Version\|Architecture\|Installed-Size\|Depends\):/  \1:/p'
done
depends=$(dpkg-deb -f "$(deb libkivnodes0)" Depends)
for package in libc6 libstdc++6 libzstd1 liblz4-1 liblzma5 libbz2-1.0 zlib1g; do
  grep -q "$package" <<<"$depends" || fail "libkivnodes0 does not depend on $package: $depends"
done
grep -q "libkivnodes0 (= " <<<"$(dpkg-deb -f "$(deb flowhost)" Depends)" || fail "flowhost does not depend on libkivnodes0"
grep -q "libkivnodes0 (= " <<<"$(dpkg-deb -f "$(deb libkivnodes-dev)" Depends)" || fail "libkivnodes-dev does not depend on libkivnodes0"
has() { # package, then files it must hold
  local package=$1 contents
  contents=$(dpkg-deb -c "$(deb "$package")")
  shift
  for file in "$@" "doc/$package/copyright" "doc/$package/changelog.Debian.gz"; do
    grep -q "$file" <<<"$contents" || fail "$package has no $file"
  done
}
has libkivnodes0 "kivnodes/packNode.lil" "kivnodes/CompressorCatalogue.json" "libcompression.so.0" "libkivnodeutils.so.0"
has libkivnodes-dev "include/kivnodes/compression.h" "cmake/KivNodes/KivNodesConfig.cmake" "pkgconfig/kivnodes-kivnodeutils.pc" \
  "libcompression.so "
has flowhost usr/bin/flowhost "man/man1/flowhost.1" "man/man1/flowhost-run.1" "bash-completion/completions/flowhost" "doc/flowhost/README.md"
! dpkg-deb -c "$(deb libkivnodes0)" | grep "include/" >/dev/null || fail "libkivnodes0 holds headers"
mkdir -p "$work/root"
for package in libkivnodes0 flowhost; do dpkg-deb -x "$(deb $package)" "$work/root"; done
for binary in usr/bin/flowhost "$(cd "$work/root" && find usr/lib -name packNode.lil)"; do
  ! file "$work/root/$binary" | grep "not stripped" >/dev/null || fail "$binary is not stripped"
done
"$work/root/usr/bin/flowhost" classes | grep "factory CompressionFactory" >/dev/null || fail "flowhost from the packages' files"

echo "== the service unit"
has flowhost "lib/systemd/system/flowhost@.service"
# Verified as an instance, with the command where the package's files were unpacked.
mkdir -p "$work/units"
sed "s|/usr/bin/flowhost|$work/root/usr/bin/flowhost|g" "$work/root/usr/lib/systemd/system/flowhost@.service" > "$work/units/flowhost@.service"
ln -s flowhost@.service "$work/units/flowhost@demo.service"
systemd-analyze verify --man=no "$work/units/flowhost@demo.service" || fail "systemd-analyze verify found problems in flowhost@.service"
exposure=$(systemd-analyze security --offline=yes "$work/units/flowhost@demo.service" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "  exposure $exposure (systemd-analyze security)"
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 2.0 else 1)" "$exposure" || fail "the unit's exposure $exposure is above 2.0"
echo "== lintian"
lintian --fail-on error --suppress-tags package-name-doesnt-match-sonames "$dir"/*.deb ||
  fail "lintian found errors"
echo "install test: all three ways work"
