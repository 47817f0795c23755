#!/usr/bin/env bash
# Builds the plug-in and renders the project's own example clip (a plucked-string arpeggio,
# the same on both channels) through it in real LV2 hosts: dry, at the defaults (lilv's
# lv2apply) and at two factory presets (lv2file, which loads them from the bundle). Writes the
# WAV files and one picture of what the chorus does, and prints a line about each render.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
tamberly_install_packages "${TAMBERLY_PACKAGES[@]}" "${TAMBERLY_DEMO_PACKAGES[@]}"
tamberly_build native >/dev/null

build="$TAMBERLY_ROOT/build/native"
wav="$build/tools/tamberly-wav"
out="$TAMBERLY_ROOT/out/demo"
uri="$(sed -n 's/^<\([^#>]*\)>$/\1/p' "$build/lv2/tamberly.lv2/manifest.ttl" | head -n 1)"
# Only this build's bundle, so that a copy installed in ~/.lv2 or /usr/lib/lv2 cannot stand in.
export LV2_PATH="$build/lv2"
rm -rf "$out"
mkdir -p "$out/pictures"

# name|how it is made
renders=(
  "dry|the example clip itself"
  "defaults|lv2apply, speed 5 depth 5"
  "slow-and-lush|lv2file, preset Slow and lush"
  "fast-shimmer|lv2file, preset Fast shimmer"
)
"$wav" clip "$out/dry.wav"
lv2apply -i "$out/dry.wav" -o "$out/defaults.wav" "$uri"
for preset in "Slow and lush" "Fast shimmer"; do
  name="$(echo "$preset" | tr 'A-Z ' 'a-z-')"
  lv2file -i "$out/dry.wav" -o "$out/$name.wav" -P "$preset" "$uri" >"$out/pictures/$name.log" 2>&1 ||
    { cat "$out/pictures/$name.log"; exit 1; }
done

# One row per render: its stereo field (a mono signal is a vertical line, a wide one a round
# cloud), the spectrogram of its left channel (the swept delays draw moving notches across the
# harmonics) and a close-up of the last chord's ring, where the sweep's rate shows as beading.
rows=()
for entry in "${renders[@]}"; do
  name="${entry%%|*}"
  how="${entry#*|}"
  pictures="$out/pictures/$name"
  "$wav" scope "$out/$name.wav" "$pictures-field.ppm"
  sox -V1 "$out/$name.wav" -n remix 1 rate 12k spectrogram -x 640 -y 225 -z 80 \
    -t "$name ($how): left channel" -c "" -o "$pictures-left.png"
  sox -V1 "$out/$name.wav" -n remix 1 trim 8.1 2.5 rate 6k spectrogram -x 360 -y 225 -z 70 \
    -t "$name: the last chord up close" -c "" -o "$pictures-chord.png"
  montage -background black -fill '#dddddd' -font DejaVu-Sans -pointsize 13 \
    -label "$name: stereo field" "$pictures-field.ppm" -label "" "$pictures-left.png" \
    -label "" "$pictures-chord.png" -mode concatenate -tile 3x1 "$pictures-row.png"
  rows+=("$pictures-row.png")
done
montage -background black -fill '#dddddd' -font DejaVu-Sans -pointsize 18 \
  -title "Tamberly: a mono arpeggio, dry and through the chorus" \
  "${rows[@]}" -mode concatenate -tile 1x "$out/chorus.png"

echo
echo "Renders in $out (48 kHz, 32-bit float WAV):"
for entry in "${renders[@]}"; do
  name="${entry%%|*}"
  printf '  %-18s %s\n' "$name.wav" "$("$wav" stats "$out/$name.wav" | sed 's/^[^:]*: //') [${entry#*|}]"
done
echo "Picture: $out/chorus.png"
