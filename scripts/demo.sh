#!/usr/bin/env bash
# Builds the plug-in and renders the project's own example clip (a plucked-string arpeggio,
# the same on both channels) through it in real LV2 hosts: dry, at the defaults (lilv's
# lv2apply) and at two factory presets (lv2file, which loads them from the bundle). Renders a
# click train the same way, measures from it and the renders what the chorus does, draws it,
# encodes the renders for the README (Ogg Opus) and prints a line about each render.
# Started with sh, which has no arrays or pipefail: run the same file with bash instead.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TAMBERLY_ROOT"
echo "The demo takes under a minute."
TAMBERLY_FRESH_NOTE="On a fresh Debian 12 system that is about 100 packages (53 MB to download), a minute more."
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_DEMO_PACKAGES[@]}"
tamberly_configure native
tamberly_step "Building the plug-in and the WAV tool (native preset)" \
  cmake --build --preset native -j "$TAMBERLY_JOBS" --target tamberly tamberly-wav

build="$TAMBERLY_ROOT/build/native"
wav="$build/tools/tamberly-wav"
out="$TAMBERLY_ROOT/out/demo"
uri="$(sed -n 's/^<\([^#>]*\)>$/\1/p' "$build/lv2/tamberly.lv2/manifest.ttl" | head -n 1)"
# Only this build's bundle, so that a copy installed in ~/.lv2 or /usr/lib/lv2 cannot stand in.
export LV2_PATH="$build/lv2"
rm -rf "$out"
mkdir -p "$out/measure"

# name|how it is rendered|the panels' title|what the values mean
renders=(
  "defaults|lv2apply, speed 5 depth 5|Defaults: speed 5, depth 5, stereo|0.63 Hz, ±1.5 ms; lv2apply"
  "slow-and-lush|lv2file, preset Slow and lush|Slow and lush: speed 1.5, depth 10, stereo|0.17 Hz, ±3 ms; lv2file"
  "fast-shimmer|lv2file, preset Fast shimmer|Fast shimmer: speed 9, depth 2.5, stereo|2.8 Hz, ±0.75 ms; lv2file"
)

make_signals() {
  "$wav" clip "$out/dry.wav"
  "$wav" clicks "$out/measure/clicks.wav" 8
}
tamberly_step "Writing the example clip and a click train (tamberly-wav)" make_signals

# render NAME HOW IN OUT: one file through the host that HOW names.
render() {
  case "$2" in
    lv2apply*) lv2apply -i "$3" -o "$4" "$uri" ;;
    *preset*) lv2file -i "$3" -o "$4" -P "${2#*preset }" "$uri" ;;
  esac
}
for entry in "${renders[@]}"; do
  IFS='|' read -r name how title details <<<"$entry"
  render_all() {
    render "$name" "$how" "$out/dry.wav" "$out/$name.wav"
    render "$name" "$how" "$out/measure/clicks.wav" "$out/measure/$name-clicks.wav"
  }
  tamberly_step "Rendering the clip and the clicks through ${how%%,*} (${how#*, })" render_all
done

# The README's sound files: Ogg Opus at 64 kbit/s (about 120 KB for the 10.6 s clip), from
# Debian's opusenc. A fixed stream serial number makes the same render give the same bytes, so
# copying them into docs/sound changes nothing until the sound does.
encode_sounds() {
  mkdir -p "$out/sound"
  local name
  for name in dry "${names[@]}"; do
    opusenc --quiet --bitrate 64 --serial 1 "$out/$name.wav" "$out/sound/$name.opus"
  done
}
names=()
for entry in "${renders[@]}"; do
  names+=("${entry%%|*}")
done
tamberly_step "Encoding the renders for the README (opusenc, Ogg Opus)" encode_sounds

pictures=()
for entry in "${renders[@]}"; do
  IFS='|' read -r name how title details <<<"$entry"
  pictures+=("$name|$title|$details")
done
# Debian's Python, where python3-matplotlib and python3-soundfile are. The README's picture
# (three panels, legible at its width) and the full measurement sheet for engineers.
draw_pictures() {
  /usr/bin/python3 "$TAMBERLY_ROOT/tools/chorus_at_a_glance.py" "$out" "$out/at-a-glance.png" "${pictures[@]}"
  /usr/bin/python3 "$TAMBERLY_ROOT/tools/chorus_picture.py" "$out" "$out/chorus.png" "${pictures[@]}"
}
tamberly_step "Measuring the renders and drawing the pictures (matplotlib)" draw_pictures

echo
echo "Renders in $out (48 kHz, 32-bit float WAV):"
summary() {
  printf '  %-18s %s [%s]\n' "$1.wav" "$("$wav" stats "$out/$1.wav" | sed 's/^[^:]*: //')" "$2"
}
summary dry "the example clip itself"
for entry in "${renders[@]}"; do
  IFS='|' read -r name how title details <<<"$entry"
  summary "$name" "$how"
done
cat <<EOF
Listen: play $out/defaults.wav (from sox; it warns "wave header missing extended part of fmt
chunk" about libsndfile's float WAVs and plays them as written), or any audio player; dry.wav is
the clip without the chorus. The same four as Ogg Opus (the README's): $out/sound/.
Pictures: $out/at-a-glance.png (the README's: the sweep, the detune it gives, the width by
frequency) and $out/chorus.png (every measurement, one row per render, for engineers).
To put them on the page: cp $out/sound/*.opus $TAMBERLY_ROOT/docs/sound/ && cp $out/*.png $TAMBERLY_ROOT/docs/
EOF
