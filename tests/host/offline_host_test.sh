#!/usr/bin/env bash
# Renders a clip through the bundle in an offline LV2 host and checks that every sample equals
# the plug-in driven directly with the same block size and control order.
# Usage: offline_host_test.sh lv2file|ecasound
set -euo pipefail
source "$(dirname "$0")/host_test_lib.sh"
host="$1"
fresh_work_dir
"$TAMBERLY_WAV" clip in.wav --stereo

case "$host" in
lv2file)
  need lv2file
  # lv2file sets its control values, and a preset's, after activating the plug-in, so depth and
  # input glide to them over the first ~0.1 s; the reference does the same.
  lv2file -b 512 -i in.wav -o controls.wav -p speed:8 -p depth:3 -p input:0 "$TAMBERLY_URI" >host.log 2>&1 ||
    { cat host.log; fail "lv2file could not render"; }
  "$TAMBERLY_DIRECT_RENDER" in.wav expected.wav --block 512 --speed 8 --depth 3 --input 0 --controls-after-activate
  expect_same "lv2file, speed 8 depth 3" controls.wav expected.wav

  # The preset is found by its label and applied by the host: the values of presets.ttl.
  lv2file -b 512 -i in.wav -o preset.wav -P "Mono source widened" "$TAMBERLY_URI" >host.log 2>&1 ||
    { cat host.log; fail "lv2file could not render the preset"; }
  "$TAMBERLY_DIRECT_RENDER" in.wav expected.wav --block 512 --speed 4 --depth 6 --input 1 --controls-after-activate
  expect_same "lv2file, preset Mono source widened" preset.wav expected.wav
  ;;
ecasound)
  need ecasound
  # Parameters in port order (speed, depth, input), set before the chain starts; 32-bit float
  # output so that no sample is rounded on the way to the file.
  ecasound -q -b:256 -f:f32_le,2,48000 -i in.wav -o controls.wav -elv2:"$TAMBERLY_URI",1.5,10,0 \
    </dev/null >host.log 2>&1 || { cat host.log; fail "ecasound could not render"; }
  "$TAMBERLY_DIRECT_RENDER" in.wav expected.wav --block 256 --speed 1.5 --depth 10 --input 0
  expect_same "ecasound, speed 1.5 depth 10" controls.wav expected.wav
  ;;
*)
  fail "unknown host $host"
  ;;
esac
expect_processed controls.wav in.wav
echo "$host renders through the bundle exactly as the plug-in driven directly"
