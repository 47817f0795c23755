# Shared by the shell tests in this folder. The test's CMake rule sets TAMBERLY_URI, LV2_PATH
# (this build's bundle and the LV2 vocabularies only), TAMBERLY_WAV, TAMBERLY_DIRECT_RENDER and
# TAMBERLY_WORK (a scratch folder of the test's own).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  for program in "$@"; do
    command -v "$program" >/dev/null || fail "$program is not installed (scripts/common.sh lists its package)"
  done
}

fresh_work_dir() {
  rm -rf "$TAMBERLY_WORK"
  mkdir -p "$TAMBERLY_WORK"
  cd "$TAMBERLY_WORK"
}

# expect_same WHAT HOST.wav REFERENCE.wav: both must hold the same samples, bit for bit.
expect_same() {
  local verdict
  verdict="$("$TAMBERLY_WAV" compare "$2" "$3")" || fail "$1: $verdict"
  echo "$1: $verdict"
}

# expect_processed OUTPUT INPUT: finite, and not the input passed through untouched.
expect_processed() {
  local stats
  stats="$("$TAMBERLY_WAV" stats "$1")"
  echo "$stats"
  case "$stats" in *"NOT FINITE"*) fail "$1 holds non-finite samples" ;; esac
  if "$TAMBERLY_WAV" compare "$1" "$2" >/dev/null; then
    fail "$1 is its input unchanged"
  fi
}

# make_run_dir: sets TAMBERLY_RUN_DIR to a new, empty folder of this run's own under /tmp, for
# what a daemon and its clients share (sockets, runtime and configuration files). A UNIX
# socket's path must stay below 108 bytes, which a folder inside the build tree cannot promise
# (a clone can sit anywhere), and a name of its own keeps runs side by side on one machine
# apart. The caller removes it with remove_run_dir when its daemon has stopped.
make_run_dir() {
  TAMBERLY_RUN_DIR="$(mktemp -d /tmp/tamberly.XXXXXX)"
  echo "run folder: $TAMBERLY_RUN_DIR"
}

remove_run_dir() {
  [ -z "${TAMBERLY_RUN_DIR:-}" ] || rm -rf "$TAMBERLY_RUN_DIR"
  TAMBERLY_RUN_DIR=""
}
