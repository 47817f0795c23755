#!/usr/bin/env bash
# Builds the plug-in and renders a built-in example clip through it with lilv's lv2apply.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
tamberly_install_packages "${TAMBERLY_PACKAGES[@]}"
tamberly_build native

out="$TAMBERLY_ROOT/out/demo"
mkdir -p "$out"
uri="$(sed -n 's/^<\(.*\)>$/\1/p' build/native/lv2/tamberly.lv2/manifest.ttl | head -n 1)"

# The example: a plucked-string arpeggio, made here with sox.
sox -n -r 48000 -b 24 -c 2 "$out/dry.wav" synth 0.5 pluck C3 synth 0.5 pluck E3 synth 0.5 pluck G3 \
  synth 0.5 pluck C4 2>/dev/null || sox -n -r 48000 -b 24 -c 2 "$out/dry.wav" synth 4 pluck C3
LV2_PATH="$TAMBERLY_ROOT/build/native/lv2" lv2apply -i "$out/dry.wav" -o "$out/chorus.wav" "$uri"
echo "Dry clip:      $out/dry.wav"
echo "Through chorus: $out/chorus.wav"
