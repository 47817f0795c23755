#!/usr/bin/env bash
# Builds the Debian package of this build with CPack, has lintian check it, unpacks it and checks
# what a user would get: the bundle under /usr/lib/lv2 with the module built for the package's
# architecture, and the copyright file and changelog; the amd64 package must also load in lilv
# from the unpacked tree.
# Usage: package_test.sh BUILD_DIR DEB_ARCH
set -euo pipefail
source "$(dirname "$0")/host_test_lib.sh"
build="$1"
arch="$2"
need cpack dpkg-deb readelf lintian
fresh_work_dir

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$TAMBERLY_WORK/out" >cpack.log 2>&1 ||
  { cat cpack.log; fail "cpack failed"; }
debs=(out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb="${debs[0]}"
echo "package: $(basename "$deb")"
[[ "$(basename "$deb")" == tamberly-lv2_*_"$arch".deb ]] || fail "unexpected file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
[ "$(dpkg-deb -f "$deb" Package)" = "tamberly-lv2" ] || fail "wrong package name"

# Debian's own checker, at its strictest: any error or warning fails; informational tags are
# printed for the log. The package overrides no tag.
lintian --pedantic --display-info --fail-on error,warning "$deb" >lintian.log 2>&1 ||
  { cat lintian.log; fail "lintian reports errors or warnings"; }
echo "lintian --pedantic: no error, no warning"
sed 's/^/  /' lintian.log

dpkg-deb -x "$deb" root
bundle=root/usr/lib/lv2/tamberly.lv2
expected_files="./usr/lib/lv2/tamberly.lv2/manifest.ttl
./usr/lib/lv2/tamberly.lv2/presets.ttl
./usr/lib/lv2/tamberly.lv2/tamberly.so
./usr/lib/lv2/tamberly.lv2/tamberly.ttl
./usr/share/doc/tamberly-lv2/changelog.Debian.gz
./usr/share/doc/tamberly-lv2/copyright
./usr/share/doc/tamberly-lv2/examples/tamberly-chorus.conf"
actual_files="$(cd root && find . -type f | sort)"
[ "$actual_files" = "$expected_files" ] || fail "package holds:
$actual_files"
cmp -s root/usr/share/doc/tamberly-lv2/examples/tamberly-chorus.conf "$TAMBERLY_PIPEWIRE_EXAMPLE" ||
  fail "the packaged PipeWire example differs from $TAMBERLY_PIPEWIRE_EXAMPLE"
for ttl in manifest.ttl tamberly.ttl presets.ttl; do
  cmp -s "$bundle/$ttl" "$build/lv2/tamberly.lv2/$ttl" || fail "$ttl differs from the build's"
done

machine="$(readelf -h "$bundle/tamberly.so" | sed -n 's/^ *Machine: *//p')"
case "$arch" in
amd64) [ "$machine" = "Advanced Micro Devices X86-64" ] || fail "amd64 package holds a $machine library" ;;
arm64) [ "$machine" = "AArch64" ] || fail "arm64 package holds a $machine library" ;;
*) fail "no check for architecture $arch" ;;
esac
echo "library: $machine"
# The toolchain's version string has no use at run time; lintian only notes it, so check here.
if readelf -S --wide "$bundle/tamberly.so" | grep -q ' \.comment '; then
  fail "the packaged module keeps its .comment section"
fi

# Every glibc symbol version the module needs must be covered by the declared libc6 minimum.
needed_glibc="$(readelf -V --wide "$bundle/tamberly.so" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)"
declared_glibc="$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')"
[ -n "$declared_glibc" ] || fail "no libc6 minimum in Depends"
dpkg --compare-versions "$declared_glibc" ge "$needed_glibc" ||
  fail "Depends says libc6 >= $declared_glibc but the module needs GLIBC_$needed_glibc"
echo "glibc: needs $needed_glibc, declares >= $declared_glibc"

if [ "$arch" = amd64 ]; then
  need lv2info lv2apply
  # Only the unpacked tree and the LV2 vocabularies: no other copy of the bundle can answer.
  mkdir -p lv2path
  ln -s "$PWD/$bundle" lv2path/tamberly.lv2
  for vocabulary in "${TAMBERLY_SYSTEM_LV2_DIR:-/usr/lib/lv2}"/{core,presets,port-groups}.lv2; do
    ln -s "$vocabulary" lv2path/
  done
  export LV2_PATH="$PWD/lv2path"
  lv2info "$TAMBERLY_URI" >info.txt 2>&1 || { cat info.txt; fail "lv2info cannot find the plug-in"; }
  grep -q "Binary: *file://$PWD/lv2path/tamberly.lv2/tamberly.so" info.txt || { cat info.txt; fail "lv2info does not see the unpacked module"; }
  grep -q "Class: *Chorus Plugin" info.txt || fail "lv2info does not report the chorus class"
  grep -q "Slow and lush" info.txt || fail "lv2info lists no presets"
  # lv2apply loads the unpacked library and runs it.
  "$TAMBERLY_WAV" clip in.wav --stereo
  lv2apply -i in.wav -o out.wav "$TAMBERLY_URI" || fail "lv2apply cannot run the unpacked module"
  "$TAMBERLY_DIRECT_RENDER" in.wav expected.wav --block 1
  expect_same "lv2apply on the unpacked package" out.wav expected.wav
fi
echo "the $arch package installs a working bundle under /usr/lib/lv2"
