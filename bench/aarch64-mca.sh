#!/usr/bin/env bash
# Cycles per frame of what run really executes on AArch64, on LLVM 14's Cortex-A53, A55 and A57
# core models (llvm-mca-14), beside the plug-in as built from another revision (24fa564 unless
# told).
#
#   bench/aarch64-mca.sh [--baseline=REV | --baseline=none] [--cases=CASE:FRAMES,...]
#                        [--cpus=a53,a55,a57] [--save=DIR] [--jobs=N]
#
# The aarch64 preset (GCC's cross compiler, cmake/aarch64-linux-gnu.cmake) builds the plug-in
# module and tamberly_trace (bench/TamberlyTrace.cpp), a driver that instantiates the plug-in
# through its descriptor, warms it up as the benchmark does (two seconds at 48 kHz in the case's
# block size) and then makes one marked run call. The driver runs under
# `qemu-aarch64 -singlestep -d exec,nochain -D ...`: one instruction per translation block, no
# chaining, so qemu logs every instruction it executes. The measured call's instructions, in
# the order they ran (run's entry to its return, with what it calls in the C library), are found
# in the files they were loaded from (the driver prints each object's load address) and
# disassembled with aarch64-linux-gnu-objdump, and that sequence goes to llvm-mca-14 (one
# iteration: one call).
#
# Per case (settled noise at the default controls, glide: depth and input moved before every
# block, closed: silence with the gate closed; the definitions of bench/BenchCases.h) and block
# size (1, 4, 16, 64, 256 and 1024 frames unless --cases says otherwise), printed: the
# instructions the call executes and its model cycles per frame; then its steady loop, the
# innermost loop whose passes hold at least half the call's instructions, found from the
# executed addresses alone (a taken backward branch and its target): its passes, instructions
# per pass, frames per pass (from the same loop's extra passes in a larger call of the case),
# its passes fed to llvm-mca in execution order (cycles per pass and per frame), and the loads
# and stores addressed from the stack per pass. A call with no such loop says so. Nothing is
# attributed by function or loop name, and no loop that does not run is modelled.
#
# llvm-mca cannot model branches: the executed sequence is fed to it straight, each branch where
# it ran, which is the accepted way to model a traced path (taken branches cost what the model
# gives a branch; mispredictions and cache misses are not modelled). These are model figures for
# those cores, not measurements of a board.
#
#   --baseline=REV   the revision to compare with (any git revision; default 24fa564): exported
#                    into build/baseline-src, its module built by its own aarch64 preset, traced
#                    the same way, and a table of ours over it per case; none for no baseline
#   --cases=LIST     e.g. settled:256,glide:256 (cases settled, glide, closed, subnormal)
#   --cpus=LIST      llvm-mca core models, without "cortex-"
#   --save=DIR       each call's executed instructions as DIR/CASE-FRAMES.s (the baseline's in
#                    DIR/baseline), with the file and address of each
#   --jobs=N         qemu processes at a time (default TAMBERLY_JOBS, else the cores)
#
# Takes about 3 minutes on 6 cores for the 18 cases (qemu logs some 20 million instructions per
# case, mostly the warm-up), twice that with the baseline. The table is labelled with the last
# commit that changed dsp/ or plugin/ (+changes when the tree has more).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/common.sh"
baseline=24fa564
args=()
for arg in "$@"; do
  case "$arg" in
    --baseline=*) baseline="${arg#--baseline=}" ;;
    --cases=* | --cpus=* | --save=*) args+=("$arg") ;;
    --jobs=*) TAMBERLY_JOBS="${arg#--jobs=}" ;;
    *)
      echo "usage: $0 [--baseline=REV|none] [--cases=CASE:FRAMES,...] [--cpus=a53,a55,a57] [--save=DIR] [--jobs=N]" >&2
      exit 2
      ;;
  esac
done
cd "$TAMBERLY_ROOT"
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_MCA_PACKAGES[@]}" >&2
tamberly_build aarch64 tamberly tamberly_trace >&2
build="$TAMBERLY_ROOT/build/aarch64"
if [ "$baseline" != none ]; then
  tamberly_export_revision "$baseline"
  src="$TAMBERLY_REVISION_SRC"
  tamberly_step "Configuring $baseline with its aarch64 preset" cmake --preset aarch64 -S "$src" >&2
  tamberly_step "Building the AArch64 plug-in module of $baseline" \
    cmake --build "$src/build/aarch64" -j "$TAMBERLY_JOBS" --target tamberly >&2
  module="$src/build/aarch64/lv2/tamberly.lv2/tamberly.so"
  [ -f "$module" ] || { echo "FAILED: no module at $module"; exit 1; }
  args+=("--baseline-module=$module" "--baseline-label=$baseline")
fi
echo "Tracing each case under qemu-aarch64 and modelling it (about 3 minutes on 6 cores per module)..." >&2
exec python3 "$root/bench/aarch64_trace.py" mca --driver="$build/bench/tamberly_trace" \
  --module="$build/lv2/tamberly.lv2/tamberly.so" --label="$(git log -1 --format=%h HEAD -- dsp plugin)$(
    git diff --quiet HEAD -- dsp plugin || echo '+changes')" --jobs="$TAMBERLY_JOBS" "${args[@]}"
