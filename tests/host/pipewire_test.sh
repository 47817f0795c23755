#!/usr/bin/env bash
# Runs the bundle in PipeWire's filter-chain, loaded from the configuration the package ships,
# in a private PipeWire daemon (its own runtime and configuration folders, no session manager),
# plays a clip into the "Tamberly chorus" sink at a quantum of 1024 and checks the recording bit
# for bit against the plug-in driven directly. The round trip's player drives the graph, a cycle
# at a time.
# Usage: pipewire_test.sh ROUND_TRIP_PROGRAM SHIPPED_CONFIG
set -euo pipefail
source "$(dirname "$0")/host_test_lib.sh"
round_trip="$1"
shipped_config="$2"
for program in pipewire pw-cli pw-link; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIPPED: $program is not installed (apt-get install pipewire pipewire-bin)"
    exit 77
  fi
done
fresh_work_dir

daemon_pid=""
round_trip_pid=""
stop() {
  local pid
  for pid in $round_trip_pid $daemon_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  round_trip_pid="" daemon_pid=""
  remove_run_dir
}
trap stop EXIT
trap 'exit 143' TERM INT
# The daemon and its clients meet in a runtime folder of our own under /tmp, so that a desktop's
# PipeWire on the same machine and parallel tests stay apart, and the socket's path stays short
# wherever the build is. The daemon's configuration and home sit beside it; logs and recordings
# stay in the work folder.
make_run_dir
run="$TAMBERLY_RUN_DIR"
mkdir -m 700 "$run/runtime"
export XDG_RUNTIME_DIR="$run/runtime" PIPEWIRE_RUNTIME_DIR="$run/runtime"
# No driver of the daemon's own: the round trip's player drives the graph, starting each cycle when
# the last is done rather than on a clock (a freewheeling driver does not wait for a late client),
# so a busy machine slows the run down but cannot make a node miss a cycle. The quantum is fixed
# at 1024 frames at 48 kHz.
mkdir -p "$run/config/pipewire.conf.d"
cat >"$run/config/pipewire.conf" <<'EOF'
context.properties = {
    core.daemon               = true
    core.name                 = pipewire-0
    support.dbus              = false
    mem.allow-mlock           = false
    default.clock.rate        = 48000
    default.clock.quantum     = 1024
    default.clock.min-quantum = 1024
    default.clock.max-quantum = 1024
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
EOF
# The shipped file as a user installs it, unchanged.
cp "$shipped_config" "$run/config/pipewire.conf.d/"

# Only the daemon reads this folder's configuration; the clients keep Debian's client.conf.
# LV2_PATH (this build's bundle) reaches the filter-chain's LV2 loader.
PIPEWIRE_CONFIG_DIR="$run/config" HOME="$run" XDG_CONFIG_HOME="$run/config-home" pipewire >pipewire.log 2>&1 &
daemon_pid=$!
until pw-cli info 0 >/dev/null 2>&1; do
  kill -0 "$daemon_pid" 2>/dev/null || { cat pipewire.log; fail "the PipeWire daemon exited"; }
  sleep 0.1
done

# node_id NAME: the id of the node called NAME, once it exists.
node_id() {
  local id=""
  until [ -n "$id" ]; do
    id="$(pw-cli ls Node | awk -v name="node.name = \"$1\"" '$1 == "id" { id = $2 } index($0, name) { sub(",", "", id); print id }')"
    [ -n "$id" ] || {
      kill -0 "$daemon_pid" 2>/dev/null || fail "the PipeWire daemon exited"
      [ -z "$round_trip_pid" ] || kill -0 "$round_trip_pid" 2>/dev/null || { cat round_trip.log; fail "the round trip exited"; }
      sleep 0.1
    }
  done
  echo "$id"
}
# What a session manager does for every audio node: one port per channel.
for node in tamberly_chorus:Input tamberly_chorus.output:Output; do
  pw-cli set-param "$(node_id "${node%:*}")" PortConfig "{ direction: ${node#*:}, mode: dsp,
    format: { mediaType: audio, mediaSubtype: raw, format: F32P, rate: 48000, channels: 2, position: [ FL, FR ] } }" >/dev/null
done

"$TAMBERLY_WAV" clip in.wav --stereo
"$round_trip" in.wav --save heard.wav >round_trip.log 2>&1 &
round_trip_pid=$!
# The player is a stream of two planar channels: one port per channel too.
pw-cli set-param "$(node_id tamberly-test-player)" PortConfig "{ direction: Output, mode: dsp,
  format: { mediaType: audio, mediaSubtype: raw, format: F32P, rate: 48000, channels: 2, position: [ FL, FR ] } }" >/dev/null
# link OUTPUT INPUT, as soon as both ports exist.
link() {
  until pw-link "$1" "$2" 2>/dev/null; do
    kill -0 "$round_trip_pid" 2>/dev/null || { cat round_trip.log; fail "the round trip exited before $1 was linked"; }
    sleep 0.1
  done
}
for channel in FL FR; do
  link "tamberly-test-player:output_$channel" "tamberly_chorus:playback_$channel"
  link "tamberly_chorus.output:output_$channel" "tamberly-test-recorder:in_$channel"
done
# A link joins the graph after pw-link returns, in the daemon's own time, while the graph runs
# on; and each time the chain's streams pause on the way (a new link, a format), the
# filter-chain resets the plug-in. So the round trip starts its count of silent cycles only once
# all four links are active and all four nodes running: the last reset is then behind it.
settled() {
  local id count=0
  for id in $(pw-link -l -I | awk '$2 == "|->" { print $1 }'); do
    pw-cli info "$id" 2>/dev/null | grep -q 'state: "active"' && count=$((count + 1))
  done
  for id in $nodes; do
    pw-cli info "$id" 2>/dev/null | grep -q 'state: "running"' && count=$((count + 1))
  done
  [ "$count" -ge 8 ]
}
nodes=""
for node in tamberly_chorus tamberly_chorus.output tamberly-test-player tamberly-test-recorder; do
  nodes="$nodes $(node_id "$node")"
done
until settled; do
  kill -0 "$round_trip_pid" 2>/dev/null || { cat round_trip.log; fail "the round trip exited before its links were active"; }
  sleep 0.1
done
kill -USR1 "$round_trip_pid"
status=0
wait "$round_trip_pid" || status=$?
round_trip_pid=""
cat round_trip.log
if [ "$status" -ne 0 ]; then
  cat pipewire.log
  fail "the round trip through PipeWire's filter-chain failed (status $status)"
fi
expect_processed heard.wav in.wav
echo "PipeWire's filter-chain runs the bundle exactly as the plug-in driven directly"
