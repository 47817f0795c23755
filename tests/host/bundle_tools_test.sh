#!/usr/bin/env bash
# The bundle through lilv's command-line tools: the validator must report nothing on its
# metadata and presets, and lv2info must show the chorus class and list every factory preset.
# Usage: bundle_tools_test.sh BUNDLE_DIR
source "$(dirname "$0")/host_test_lib.sh"
bundle="$1"
need lv2_validate lv2info

report="$(lv2_validate "$bundle"/*.ttl 2>&1)" || { echo "$report"; fail "lv2_validate failed"; }
echo "$report"
echo "$report" | grep -q 'Found 0 errors among' || fail "no clean summary from lv2_validate"
# Apart from its summary, the validator only ever says that it skips one of lv2core's own
# files; anything else is a finding.
findings="$(echo "$report" | sed -e 's/Skipping file [^ ]*lv2core\.doap\.ttl$//' \
  -e 's/^Found 0 errors among [0-9]* files (checked [0-9]* restrictions)//' | grep -v '^$' || true)"
[ -z "$findings" ] || fail "lv2_validate reports:
$findings"

info="$(lv2info "$TAMBERLY_URI" 2>&1)" || { echo "$info"; fail "lv2info cannot find the plug-in"; }
echo "$info" | grep -q 'Class: *Chorus Plugin' || { echo "$info"; fail "lv2info does not show the chorus class"; }
listed="$(echo "$info" | sed -n '/^\tPresets:/,/^$/p')"
count=0
while IFS= read -r label; do
  echo "$listed" | grep -q -F "$label" || { echo "$info"; fail "lv2info does not list the preset $label"; }
  count=$((count + 1))
done < <(sed -n 's/^ *rdfs:label "\(.*\)" ;$/\1/p' "$bundle/presets.ttl")
[ "$count" -ge 5 ] || fail "found only $count preset labels in presets.ttl"
echo "lv2_validate reports nothing; lv2info shows the chorus class and all $count presets"
