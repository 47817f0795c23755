#!/usr/bin/env bash
# What lv2info shows a user: the chorus class (lilv resolves it only with lv2core's bundle on
# the search path) and every factory preset of presets.ttl, by its label.
# Usage: lv2info_test.sh BUNDLE_DIR
set -euo pipefail
source "$(dirname "$0")/host_test_lib.sh"
bundle="$1"
need lv2info

info="$(lv2info "$TAMBERLY_URI" 2>&1)" || { echo "$info"; fail "lv2info cannot find the plug-in"; }
echo "$info" | grep -q 'Class: *Chorus Plugin' || { echo "$info"; fail "lv2info does not show the chorus class"; }
listed="$(echo "$info" | sed -n '/^\tPresets:/,/^$/p')"
count=0
while IFS= read -r label; do
  echo "$listed" | grep -q -F "$label" || { echo "$info"; fail "lv2info does not list the preset $label"; }
  count=$((count + 1))
done < <(sed -n 's/^ *rdfs:label "\(.*\)" ;$/\1/p' "$bundle/presets.ttl")
[ "$count" -ge 5 ] || fail "found only $count preset labels in presets.ttl"
echo "lv2info shows the chorus class and all $count presets"
