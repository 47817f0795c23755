#!/usr/bin/env bash
# Instructions per call and per frame of run, counted by callgrind inside the run calls only
# (collection is on inside the subjects' run functions and nowhere else), for settled noise, a
# glide and a closed gate at 1, 3, 4, 7, 8, 15, 16, 64, 256 and 1024 frames per call at 48 kHz.
# Exact and repeatable: compare the figures from one commit to the next. A row marked FALLS costs
# less per call than the size listed before it: a call that grew by frames got cheaper. The
# copy rows (the closed gate's floor: two memcpy calls) are for reference and have no budget.
#
#   bench/count-instructions.sh                 build the native preset, print the table (beside
#                                               the committed budget)
#   bench/count-instructions.sh --write-budget  the same, then rewrite bench/instruction-budget.txt
#                                               with these figures (commit it on purpose)
#   bench/count-instructions.sh --check         fail (exit 1) when a case costs more than 3 % over
#                                               its budget; exit 77 (a skip) when callgrind sees
#                                               another processor level than the budget's
#   --bench=PATH                                count this benchmark binary, building nothing (ctest)
#   --budget=FILE                               another budget file
#
# The counts hold for one processor level: the engine picks its code when it is loaded, from the
# processor features it reads, and under valgrind those are the features valgrind presents, not
# the host's. valgrind 3.19 presents an AVX2+FMA processor without AVX-512 on any host with AVX2,
# so on an AVX-512 host the counts are those of the AVX2 code too; on a host without AVX2 it
# presents less (no FMA), the engine takes other code and the check skips. The C library's
# string functions (the closed gate's copies) are chosen the same way.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
budget="$root/bench/instruction-budget.txt"
bench=""
mode=print
tolerance=3
for arg in "$@"; do
  case "$arg" in
    --write-budget) mode=write ;;
    --check) mode=check ;;
    --bench=*) bench="${arg#--bench=}" ;;
    --budget=*) budget="${arg#--budget=}" ;;
    *) echo "usage: $0 [--write-budget | --check] [--bench=PATH] [--budget=FILE]" >&2; exit 2 ;;
  esac
done

if [ -z "$bench" ]; then
  source "$root/scripts/common.sh"
  cd "$TAMBERLY_ROOT"
  tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_BENCH_PACKAGES[@]}"
  tamberly_build native tamberly_bench >/dev/null
  bench="$root/build/native/bench/tamberly_bench"
fi
command -v valgrind >/dev/null || { echo "valgrind is missing: apt-get install valgrind"; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
host_level="$("$bench" --print-level | sed -n 's/^processor level: //p')"
valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*::run(void?, unsigned int)' \
  --callgrind-out-file="$out/cg" "$bench" --count-instructions >"$out/stdout" 2>"$out/log" ||
  { cat "$out/stdout" "$out/log"; exit 1; }
level="$(sed -n 's/^processor level: //p' "$out/stdout")"
schedule="$(sed -n 's/^engine schedule: //p' "$out/stdout")"
echo "Host: $host_level. Counted under callgrind at: $level; engine schedule: $schedule."

# One line per dump, in the order counted: case frames subject calls total.
i=1
while [ -f "$out/cg.$i" ]; do
  f="$out/cg.$i"
  i=$((i + 1))
  awk '/^desc: Trigger: Client Request: / {
         sub(/^desc: Trigger: Client Request: /, "")
         split($1, who, "/"); split($2, c, "="); label = who[1] " " who[2] " " who[3] " " c[2] }
       /^summary: / { total = $2 }
       END { if (label != "") print label, total }' "$f"
done >"$out/counts"

budget_level=""
[ -f "$budget" ] && budget_level="$(sed -n 's/^# level: //p' "$budget")"
if [ "$mode" = check ]; then
  [ -f "$budget" ] || { echo "no budget file $budget: write one with $0 --write-budget"; exit 1; }
  if [ "$level" != "$budget_level" ]; then
    echo "SKIPPED: the budget holds for $budget_level; under callgrind this machine runs $level," \
      "whose code and counts differ."
    exit 77
  fi
fi

# The table; with a budget of this level, each case beside it.
awk -v budgetFile="$([ "$level" = "$budget_level" ] && echo "$budget")" -v tolerance="$tolerance" -v check="$mode" '
  BEGIN {
    if (budgetFile != "") {
      while ((getline line < budgetFile) > 0) {
        if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
        split(line, f, " "); budget[f[1] "/" f[2]] = f[3]
      }
    }
    printf "%-8s %-8s %6s %12s %11s", "case", "subject", "frames", "instr/call", "instr/frame"
    if (budgetFile != "") printf " %12s %8s", "budget", "change"
    printf "\n"
  }
  {
    c = $1; n = $2; who = $3; calls = $4; perCall = $5 / calls
    printf "%-8s %-8s %6d %12.1f %11.2f", c, who, n, perCall, perCall / n
    key = c "/" n
    if (budgetFile != "" && who == "tamberly") {
      if (key in budget) {
        change = 100 * (perCall / budget[key] - 1)
        printf " %12.1f %+7.2f%%", budget[key], change
        if (change > tolerance) { printf "  OVER BUDGET"; over++ }
      } else {
        printf " %12s %8s", "-", ""; missing++
      }
    } else if (budgetFile != "") {
      printf " %12s %8s", "", ""
    }
    prev = c "/" who
    if (who == "tamberly" && prev in last && perCall < last[prev]) {
      printf "  FALLS from %d frames (%.1f)", lastN[prev], last[prev]; falls++
    }
    last[prev] = perCall; lastN[prev] = n
    printf "\n"
  }
  END {
    if (falls > 0) printf "%d sizes cost less per call than the smaller size before them.\n", falls
    if (check == "check") {
      if (missing > 0) { printf "FAILED: %d cases have no budget line: rewrite it with --write-budget.\n", missing; exit 1 }
      if (over > 0) { printf "FAILED: %d cases cost more than %d %% over their budget.\n", over, tolerance; exit 1 }
      printf "Every case within %d %% of its budget.\n", tolerance
    }
  }' "$out/counts"

if [ "$mode" = write ]; then
  {
    echo "# Instructions per run call, counted by bench/count-instructions.sh under callgrind: case,"
    echo "# frames per call, instructions per call. The instruction_budget test fails when a case costs"
    echo "# more than $tolerance % over its line. Rewritten on purpose with --write-budget, and committed."
    echo "# level: $level"
    echo "# schedule: $schedule"
    echo "# engine and binding: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
      "$(git -C "$root" diff --quiet HEAD -- dsp plugin 2>/dev/null || echo '(with uncommitted changes)')"
    compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$(dirname "$bench")/../CMakeCache.txt" 2>/dev/null)"
    echo "# compiler: $("${compiler:-c++}" --version | head -n 1); $(ldd --version | head -n 1)"
    awk '$3 == "tamberly" { printf "%s %d %.1f\n", $1, $2, $5 / $4 }' "$out/counts"
  } >"$budget"
  echo "Wrote $budget."
fi
