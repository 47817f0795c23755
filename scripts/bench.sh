#!/usr/bin/env bash
# Builds the native preset and times run at 48 kHz, ours beside the installed peer choruses and
# beside the plug-in as built from another revision (the baseline, 24fa564 unless told),
# repetitions interleaved at random, medians reported; then a summary of the ratios marked
# against the speed targets (nothing fails on them). Extra arguments go to the benchmark, e.g.
# --benchmark_filter=settled/256 or --benchmark_repetitions=21.
#
# scripts/bench.sh --baseline=REV [arguments]: another baseline revision (any git revision of
# this repository), or --baseline=none for none. Its sources are exported with git archive
# into build/baseline-src/REV, configured with that revision's own native preset in its own
# build folder there, and only its plug-in module is built; the benchmark loads that module with
# dlopen, since it has our URI.
#
# scripts/bench.sh --schedules [arguments]: the engine alone instead, under each schedule this
# processor can run, side by side, and their ratios (no peers), e.g. --benchmark_filter=schedule/glide.
#
# Every processor level this machine runs is timed. run itself takes the level the engine picked
# when it was loaded (printed first, e.g. x86-64 AVX2+FMA); beside it the benchmark times the
# active schedule through ChorusEngine::processWith in each vector lane code the processor can
# run ("engine-AVX-512" and "engine-AVX2" on an AVX-512 machine, "engine-AVX2" alone on an AVX2
# one; the engine without the gate) and prints them side by side, with the narrower form over the
# widest. The baseline's module picks its own code from the processor and cannot be told
# otherwise from outside, so on an AVX-512 machine it is also built for AVX2 at most, where its
# build offers a switch for that: a revision whose dsp/CMakeLists.txt decides its AVX-512 unit
# with TAMBERLY_COMPILER_BUILDS_AVX512 is configured a second time with that set OFF (its
# "baseline-AVX2", set beside "engine-AVX2"). 24fa564 has no such switch (its eight-frame groups
# are chosen at load time from the processor's features, with no build option), so its AVX-512
# machine figure is that of its native code only. --baseline-avx2 builds and times the AVX2-only
# baseline on any machine (on one without AVX-512 it runs what the native one runs).
# Started with sh, which has no arrays or pipefail: run the same file with bash instead.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
baseline=24fa564
schedules=0
baseline_avx2=0
if grep -qw avx512f /proc/cpuinfo && grep -qw avx512vl /proc/cpuinfo; then baseline_avx2=1; fi
rest=()
for arg in "$@"; do
  case "$arg" in
    --baseline=*) baseline="${arg#--baseline=}" ;;
    --schedules) schedules=1 ;;
    --baseline-avx2) baseline_avx2=1 ;;
    *) rest+=("$arg") ;;
  esac
done

subjects=()
if [ "$schedules" = 1 ]; then
  subjects=(--schedules)
  echo "Timing the engine under each schedule this processor runs: about 2 minutes with the build."
else
  for uri in "${TAMBERLY_BENCH_PEERS[@]}"; do
    subjects+=("--peer=$uri")
  done
  if [ "$baseline" != none ]; then
    echo "Timing the plug-in beside four peers and beside $baseline: about 4 minutes with the builds."
  else
    echo "Timing the plug-in beside four peers: about 3 minutes with the build."
  fi
fi
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_BENCH_PACKAGES[@]}"
tamberly_build native tamberly_bench

if [ "$schedules" = 0 ] && [ "$baseline" != none ]; then
  tamberly_export_revision "$baseline"
  src="$TAMBERLY_REVISION_SRC"
  tamberly_step "Configuring $baseline with its native preset" cmake --preset native -S "$src"
  tamberly_step "Building the plug-in module of $baseline" \
    cmake --build "$src/build/native" -j "$TAMBERLY_JOBS" --target tamberly
  module="$src/build/native/lv2/tamberly.lv2/tamberly.so"
  [ -f "$module" ] || { echo "FAILED: no module at $module"; exit 1; }
  subjects+=("--baseline=$module")
  if [ "$baseline_avx2" = 1 ]; then
    if grep -q TAMBERLY_COMPILER_BUILDS_AVX512 "$src/dsp/CMakeLists.txt"; then
      tamberly_step "Configuring $baseline for AVX2 at most (TAMBERLY_COMPILER_BUILDS_AVX512=OFF)" \
        cmake -S "$src" -B "$src/build/native-avx2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTAMBERLY_COMPILER_BUILDS_AVX512=OFF
      tamberly_step "Building the AVX2-only plug-in module of $baseline" \
        cmake --build "$src/build/native-avx2" -j "$TAMBERLY_JOBS" --target tamberly
      subjects+=("--baseline-avx2=$src/build/native-avx2/lv2/tamberly.lv2/tamberly.so")
    else
      echo "$baseline's build has no switch to leave its AVX-512 code out: its figures are of its native code only."
    fi
  fi
fi
echo "Running the benchmark (about a minute; Google Benchmark prints its table at the end)..."

exec build/native/bench/tamberly_bench "${subjects[@]}" \
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=11 --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true "${rest[@]}"
