#!/usr/bin/env bash
# The module must define exactly one dynamic symbol, the function lv2_descriptor. Anything more,
# C++ runtime or template instances above all, could bind to another plug-in's copy inside a
# host that loads both. readelf reads either architecture's objects, so both builds run this.
set -euo pipefail
readelf="$1"
module="$2"
"$readelf" --file-header "$module" | grep 'Machine:'
exports=$("$readelf" --dyn-syms --wide "$module" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") { sub(/@.*/, "", $8); print $4 " " $8 }')
if [ "$exports" != "FUNC lv2_descriptor" ]; then
  echo "defined dynamic symbols:"
  echo "$exports"
  exit 1
fi
echo "exports only lv2_descriptor"
