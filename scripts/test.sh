#!/usr/bin/env bash
# Runs every test: the native build and the AArch64 cross build under qemu-aarch64, then the
# native suite under the sanitizers and valgrind, the thread test under ThreadSanitizer and a
# minute of fuzzing (see docs/reliability.md). Fails if any build left a group of
# tests out for want of a package.
# Started with sh, which has no arrays or pipefail: run the same file with bash instead.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
started_all=$SECONDS
echo "Running every test: about 15 minutes on 15 cores, longer on fewer."
TAMBERLY_FRESH_NOTE="On a fresh Debian 12 system that is about 395 packages (250 MB to download), a few minutes more."
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_TEST_PACKAGES[@]}"

for preset in native aarch64 sanitize valgrind tsan fuzz; do
  started=$SECONDS
  tamberly_build "$preset"
  tamberly_require_everything "$preset"
  tamberly_step_live "Testing the $preset preset (ctest, a line per test)" \
    ctest --preset "$preset" -j "$TAMBERLY_JOBS"
  tamberly_skip_reasons "build/$preset"
  echo "=== $preset: built and tested in $((SECONDS - started)) s"
done
echo "Every test passed in $((SECONDS - started_all)) s."
