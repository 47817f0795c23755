#!/usr/bin/env bash
# Instructions per frame of run, counted by callgrind inside the run calls only (collection is
# on inside the subjects' run functions and nowhere else), for each case and block size at
# 48 kHz. Exact and repeatable: compare the figures from one commit to the next.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$TAMBERLY_ROOT"
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_BENCH_PACKAGES[@]}"
tamberly_build native >/dev/null

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*::run(void?, unsigned int)' \
  --callgrind-out-file="$out/cg" \
  build/native/bench/tamberly_bench --count-instructions 2>"$out/log" || { cat "$out/log"; exit 1; }

printf '%-26s %12s\n' "case/block/subject" "instr/frame"
for f in "$out"/cg.*; do
  awk '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); label = $1;
         split($2, kv, "="); frames = kv[2] }
       /^summary: / { total = $2 }
       END { if (label != "") printf "%-26s %12.2f\n", label, total / frames }' "$f"
done | sort -t/ -k1,1 -k2,2n
