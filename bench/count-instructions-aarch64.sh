#!/usr/bin/env bash
# Instructions per run call of the AArch64 build, exact and repeatable: one call per case traced
# under qemu-aarch64, instruction by instruction (the trace bench/aarch64-mca.sh models: see its
# header and bench/aarch64_trace.py), for settled noise, a glide and a closed gate at 1, 4, 16,
# 64, 256 and 1024 frames per call at 48 kHz, each after the benchmark's two seconds of warm-up.
# The count runs from run's entry to its return, with what it calls in the C library. The AArch64
# counterpart of bench/count-instructions.sh (x86-64 under callgrind); a row marked FALLS costs
# less than the smaller call before it.
#
#   bench/count-instructions-aarch64.sh                 build the aarch64 preset's module and
#                                                       driver, print the table beside the budget
#   bench/count-instructions-aarch64.sh --write-budget  the same, then rewrite
#                                                       bench/instruction-budget-aarch64.txt with
#                                                       these figures (commit it on purpose)
#   bench/count-instructions-aarch64.sh --check         fail (exit 1) when a case costs more than
#                                                       3 % over its budget
#   --driver=PATH --module=PATH   trace these (tamberly_trace and the plug-in module), building
#                                 nothing (the instruction_budget_aarch64 test of the aarch64 preset)
#   --emulator=COMMAND            how to run AArch64 programs (default: qemu-aarch64 -L
#                                 /usr/aarch64-linux-gnu)
#   --budget=FILE                 another budget file
#   --jobs=N                      qemu processes at a time (default TAMBERLY_JOBS, else the cores)
#
# The counts are the module's as this compiler builds it (the budget file names it): another
# compiler or C library gives other counts. About 2 minutes on 6 cores.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
budget="$root/bench/instruction-budget-aarch64.txt"
driver=""
module=""
emulator="qemu-aarch64 -L /usr/aarch64-linux-gnu"
mode=()
jobs="${TAMBERLY_JOBS:-$(nproc)}"
for arg in "$@"; do
  case "$arg" in
    --write-budget) mode=(--write-budget) ;;
    --check) mode=(--check) ;;
    --driver=*) driver="${arg#--driver=}" ;;
    --module=*) module="${arg#--module=}" ;;
    --emulator=*) emulator="${arg#--emulator=}" ;;
    --budget=*) budget="${arg#--budget=}" ;;
    --jobs=*) jobs="${arg#--jobs=}" ;;
    *)
      echo "usage: $0 [--write-budget | --check] [--driver=PATH --module=PATH] [--emulator=COMMAND]" \
        "[--budget=FILE] [--jobs=N]" >&2
      exit 2
      ;;
  esac
done
if [ -z "$driver" ] || [ -z "$module" ]; then
  source "$root/scripts/common.sh"
  cd "$TAMBERLY_ROOT"
  tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu qemu-user python3
  tamberly_build aarch64 tamberly tamberly_trace >/dev/null
  driver="$root/build/aarch64/bench/tamberly_trace"
  module="$root/build/aarch64/lv2/tamberly.lv2/tamberly.so"
fi
exec python3 "$root/bench/aarch64_trace.py" count --driver="$driver" --module="$module" \
  --emulator="$emulator" --budget="$budget" --jobs="$jobs" "${mode[@]}"
