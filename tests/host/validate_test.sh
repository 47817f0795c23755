#!/usr/bin/env bash
# The bundle's metadata, presets included, through the LV2 validator: it must report nothing.
# Usage: validate_test.sh BUNDLE_DIR
source "$(dirname "$0")/host_test_lib.sh"
need lv2_validate
report="$(lv2_validate "$1"/*.ttl 2>&1)" || { echo "$report"; fail "lv2_validate failed"; }
echo "$report"
# The validator skips one of the vocabulary's own files and says so; anything else is a finding.
findings="$(echo "$report" | grep -v -e '^Skipping file .*\.doap\.ttl$' | sed 's/Skipping file .*\.doap\.ttl$//' |
  grep -v -e '^Found 0 errors among [0-9]* files (checked [0-9]* restrictions)$' || true)"
[ -z "$findings" ] || fail "lv2_validate reports:
$findings"
echo "$report" | grep -q 'Found 0 errors' || fail "no summary from lv2_validate"
