#!/usr/bin/env bash
# Runs the bundle live in jalv on a JACK server of its own (dummy driver: no sound card, no
# real-time rights needed), plays a clip through it and checks the recording bit for bit
# against the plug-in driven directly in blocks of the server's period. The round-trip program
# switches the server to freewheel for the run, so a busy machine slows it down but cannot make
# it drop a cycle: nothing here waits against a time budget.
# Usage: jalv_jack_test.sh ROUND_TRIP_PROGRAM
set -euo pipefail
source "$(dirname "$0")/host_test_lib.sh"
round_trip="$1"
need jackd jalv
fresh_work_dir
"$TAMBERLY_WAV" clip in.wav --stereo

jackd_pid=""
jalv_pid=""
stdin_pid=""
# One at a time: jalv must leave while its server still answers, or its goodbye hangs.
stop_process() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop() {
  stop_process "$jalv_pid"
  stop_process "$stdin_pid"
  stop_process "$jackd_pid"
  jalv_pid="" stdin_pid="" jackd_pid=""
  remove_run_dir
}
trap stop EXIT
trap 'exit 143' TERM INT

# A server of our own, named after this run's folder, so that parallel tests, a second test run
# and any other JACK user stay apart; no client may start a server of its own. JACK keeps its
# sockets and shared memory in /dev/shm under the server's and clients' names (short, wherever
# the build is); the run folder holds the server's home and jalv's standard input.
make_run_dir
run_id="$$-${TAMBERLY_RUN_DIR##*.}"
export JACK_DEFAULT_SERVER="tamberly-server-$run_id"
# JACK names each client's socket in /dev/shm after the client alone, whichever its server, and
# in the same form as a server's: the clients are named per run too (jalv's, and the round
# trip's after jalv's), and never as a server.
client="tamberly-$run_id"
export JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
export HOME="$TAMBERLY_RUN_DIR"

# JACK serves at most 8 servers per machine, counted in a registry that all share: where they
# are all taken (other tests, another test run), wait for one to stop, saying so every 10 s.
# Bounded below the test's timeout; any other failure of the server fails at once.
waited=0
while :; do
  # Waits for the server without a time budget: it either answers or exits.
  jackd --no-realtime --timeout 20000 -d dummy -r 48000 -p 256 >jackd.log 2>&1 &
  jackd_pid=$!
  until "$round_trip" --answers "$client" >/dev/null 2>&1; do
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$jackd_pid" 2>/dev/null && break
  wait "$jackd_pid" 2>/dev/null || true
  jackd_pid=""
  grep -q "Too many servers already active" jackd.log || { cat jackd.log; fail "jackd exited"; }
  [ "$waited" -lt 1500 ] || { cat jackd.log; fail "no JACK server slot came free in $waited s"; }
  [ $((waited % 10)) -ne 0 ] || echo "all 8 JACK server slots of this machine are taken; waiting for one ($waited s)"
  sleep 1
  waited=$((waited + 1))
done
[ "$waited" -eq 0 ] || echo "a JACK server slot came free after $waited s"

# jalv reads commands from standard input and quits at its end: give it one that stays open.
mkfifo "$TAMBERLY_RUN_DIR/jalv.in"
sleep infinity >"$TAMBERLY_RUN_DIR/jalv.in" &
stdin_pid=$!
jalv -x -n "$client" -c speed=8 -c depth=3 -c input=0 "$TAMBERLY_URI" <"$TAMBERLY_RUN_DIR/jalv.in" >jalv.log 2>&1 &
jalv_pid=$!

status=0
# jalv sets its -c values before it activates the plug-in.
"$round_trip" "$client" in.wav --speed 8 --depth 3 --input 0 --save heard.wav || status=$?
kill -0 "$jalv_pid" 2>/dev/null || { cat jalv.log; fail "jalv exited during the run"; }
stop
if [ "$status" -ne 0 ]; then
  cat jalv.log jackd.log
  fail "the round trip through jalv failed (status $status)"
fi
expect_processed heard.wav in.wav
echo "jalv on JACK runs the bundle exactly as the plug-in driven directly"
