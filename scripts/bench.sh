#!/usr/bin/env bash
# Builds the native preset and times run at 48 kHz, ours beside the installed peer choruses,
# repetitions interleaved at random, medians reported. Extra arguments go to the benchmark,
# e.g. --benchmark_filter=settled/256 or --benchmark_repetitions=21.
#
# scripts/bench.sh --schedules [arguments]: the engine alone instead, under each schedule this
# processor can run, side by side, and their ratios (no peers), e.g. --benchmark_filter=schedule/glide.
# Started with sh, which has no arrays or pipefail: run the same file with bash instead.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
subjects=()
if [ "${1:-}" = "--schedules" ]; then
  shift
  subjects=(--schedules)
  echo "Timing the engine under each schedule this processor runs: about 2 minutes with the build."
else
  for uri in "${TAMBERLY_BENCH_PEERS[@]}"; do
    subjects+=("--peer=$uri")
  done
  echo "Timing the plug-in beside four peers: about 3 minutes with the build."
fi
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_BENCH_PACKAGES[@]}"
tamberly_build native tamberly_bench
echo "Running the benchmark (about a minute; Google Benchmark prints its table at the end)..."

exec build/native/bench/tamberly_bench "${subjects[@]}" \
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=11 --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true "$@"
