#!/usr/bin/env bash
# Runs every test: the native build and the AArch64 cross build under qemu-aarch64.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
tamberly_install_packages "${TAMBERLY_PACKAGES[@]}"

for preset in native aarch64; do
  echo "=== $preset: build"
  tamberly_build "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$TAMBERLY_JOBS"
done
