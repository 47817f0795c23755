#!/usr/bin/env bash
# Runs every test: the native build and the AArch64 cross build under qemu-aarch64, then the
# native suite under the sanitizers and valgrind, the thread test under ThreadSanitizer and a
# minute of fuzzing (see "Reliability checks" in README.md).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
tamberly_install_packages "${TAMBERLY_PACKAGES[@]}"

for preset in native aarch64 sanitize valgrind tsan fuzz; do
  started=$SECONDS
  echo "=== $preset: build"
  tamberly_build "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$TAMBERLY_JOBS"
  echo "=== $preset: done in $((SECONDS - started)) s"
done
