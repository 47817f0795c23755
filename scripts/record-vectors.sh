#!/usr/bin/env bash
# Records the five reference vector files from the model in tests/model (see "Changing the sound"
# in CONTRIBUTING.md): built natively and for AArch64, the AArch64 build run under qemu-aarch64,
# each records all five files; the two recordings must be the same byte for byte.
#
#   scripts/record-vectors.sh              writes the five files into tests/data/vectors
#   scripts/record-vectors.sh DIR          writes them into DIR
#   scripts/record-vectors.sh --check [DIR]
#                                          writes nothing; fails unless the files in DIR (by
#                                          default tests/data/vectors) are what the model records
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"

usage() {
  echo "usage: scripts/record-vectors.sh [--check] [DIR]" >&2
  exit 2
}

check=0
target=""
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -*) usage ;;
    *) [ -z "$target" ] || usage; target="$arg" ;;
  esac
done
target="${target:-$TAMBERLY_ROOT/tests/data/vectors}"

tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu qemu-user
tamberly_build native tamberly_model_record tamberly_model_probe
tamberly_build aarch64 tamberly_model_record

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
native="$work/$(uname -m)"
aarch64="$work/aarch64-under-qemu"
mkdir "$native" "$aarch64"
tamberly_step "Recording the five runs with the native model ($(uname -m))" \
  "$TAMBERLY_ROOT/build/native/tests/model/tamberly_model_record" "$native"
tamberly_step "Recording the five runs with the AArch64 model under qemu-aarch64" \
  qemu-aarch64 -L /usr/aarch64-linux-gnu "$TAMBERLY_ROOT/build/aarch64/tests/model/tamberly_model_record" "$aarch64"

if ! diff -r "$native" "$aarch64"; then
  echo "FAILED: the native and the AArch64 recordings differ (above); nothing was written."
  exit 1
fi
echo "The native and the AArch64 model record the same five files, byte for byte."

if [ "$check" -eq 1 ]; then
  differing=0
  for file in "$native"/*.txt; do
    name="$(basename "$file")"
    if cmp -s "$file" "$target/$name"; then
      echo "  $target/$name: the same"
    else
      echo "  $target/$name: DIFFERS from the model's recording"
      diff "$target/$name" "$file" | head -n 20 || true
      differing=$((differing + 1))
    fi
  done
  if [ "$differing" -ne 0 ]; then
    echo "FAILED: $differing of the five files in $target are not what the model records."
    exit 1
  fi
  echo "All five files in $target are what the model records."
else
  mkdir -p "$target"
  cp "$native"/*.txt "$target"/
  echo "Wrote the five files into $target:"
  for file in "$native"/*.txt; do
    echo "  $target/$(basename "$file")"
  done
  if [ "$target" = "$TAMBERLY_ROOT/tests/data/vectors" ]; then
    echo "git diff tests/data/vectors shows what changed; commit the files with the change to the sound."
  fi
fi
