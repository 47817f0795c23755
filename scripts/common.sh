# Shared by the README's commands: installs what a fresh Debian machine lacks, then builds,
# saying before each step what it does and after it how long it took.
set -euo pipefail

TAMBERLY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBERLY_JOBS="${TAMBERLY_JOBS:-$(nproc)}"
TAMBERLY_LOGS="$TAMBERLY_ROOT/build/logs"

# Debian packages by purpose. Building the plug-in (Make for a plain `cmake -B build`, Ninja for
# the presets, which then build on all cores).
TAMBERLY_BUILD_PACKAGES=(cmake make ninja-build g++ pkg-config lv2-dev)

# What scripts/demo.sh adds: libsndfile for the WAV tool, two LV2 hosts (lilv's lv2apply, and
# lv2file, which loads presets), matplotlib and libsndfile's Python binding for the picture, and
# Opus's encoder for the README's sound files.
# python3-munkres meets matplotlib's font tools' "python3-scipy | python3-munkres", which apt
# would otherwise meet with SciPy (and Boost): 116 packages to download instead of 143, 59 MB
# instead of 104, on Debian 12 with only g++, CMake and git.
TAMBERLY_DEMO_PACKAGES=(libsndfile1-dev lilv-utils lv2file python3-matplotlib python3-soundfile python3-munkres opus-tools)

# What scripts/test.sh adds. The configure step names any of these a group of tests misses.
TAMBERLY_TEST_PACKAGES=(
  googletest libsndfile1-dev binutils
  # Opus's decoder, for the check of the README's sound files
  opus-tools
  # lilv and its tools, the schema validator's sord_validate
  liblilv-dev lilv-utils sordi
  # The real LV2 hosts of the host tests, and the JACK server and headers the live one needs
  lv2file ecasound jalv jackd2 libjack-jackd2-dev
  # PipeWire's daemon and tools, and its client library, for the filter-chain test
  pipewire pipewire-bin libpipewire-0.3-dev
  # The AArch64 cross build and its tests (its instruction budget traced by Python), and the
  # x86-64 baseline run, under qemu
  g++-aarch64-linux-gnu qemu-user python3
  # Debian's package checker, which the package test runs on each .deb
  lintian
  # The sanitizer, fuzzing and memcheck runs; the benchmark is built with the native suite
  clang libclang-rt-14-dev valgrind libbenchmark-dev
)

# What scripts/bench.sh adds: the benchmark library, callgrind's header, and the peers it times
# beside ours (run as binaries through lilv only).
TAMBERLY_BENCH_PACKAGES=(libbenchmark-dev liblilv-dev valgrind guitarix-lv2 calf-plugins mda-lv2 swh-lv2)
TAMBERLY_BENCH_PEERS=(
  "http://guitarix.sourceforge.net/plugins/gx_chorus_stereo#_chorus_stereo"
  "http://calf.sourceforge.net/plugins/MultiChorus"
  "http://drobilla.net/plugins/mda/ThruZero"
  "http://plugin.org.uk/swh-plugins/multivoiceChorus"
)

# What bench/aarch64-mca.sh adds: the cross compiler (and its binutils' objdump), qemu to run
# the traced calls, LLVM 14's llvm-mca, Python for the trace and the parsing.
TAMBERLY_MCA_PACKAGES=(g++-aarch64-linux-gnu qemu-user llvm-14 python3)

TAMBERLY_STEP=0

# tamberly_begin_step "Doing something": numbers the next step, sets TAMBERLY_STEP_LOG to its log
# and says what it does.
tamberly_begin_step() {
  mkdir -p "$TAMBERLY_LOGS"
  TAMBERLY_STEP=$((TAMBERLY_STEP + 1))
  TAMBERLY_STEP_LOG="$TAMBERLY_LOGS/step-$TAMBERLY_STEP.log"
  echo "$1..."
}

# tamberly_step "Doing something" COMMAND...: says what it does, runs COMMAND with its output in
# a log (printed in full if it fails), shows the log's last line every 5 s while it runs, and
# says how long it took.
tamberly_step() {
  local what="$1"
  shift
  tamberly_begin_step "$what"
  local log="$TAMBERLY_STEP_LOG" started=$SECONDS next=$((SECONDS + 5)) status=0
  "$@" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    if [ "$SECONDS" -ge "$next" ]; then
      next=$((SECONDS + 5))
      printf '  %3d s  %s\n' "$((SECONDS - started))" "$(tail -n 1 "$log" | cut -c 1-100)"
    fi
  done
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "FAILED ($status): $what (log: $log)"
    if [ "${1:-}" = tamberly_apt_install ] && [ "${2:-}" = sudo ]; then
      echo "If sudo may not run apt-get for you, run as root:"
      echo "  apt-get update && apt-get install --no-install-recommends ${*:3}"
      echo "then run $0 again."
    fi
    exit "$status"
  fi
  echo "  done in $((SECONDS - started)) s"
}

# tamberly_step_live "Doing something" COMMAND...: the same, but printing COMMAND's output as it
# comes (ctest's line per test), with a line every 10 s while it prints nothing. For ctest's
# output that line names the tests still running, longest first, and how long each has run.
tamberly_step_live() {
  local what="$1"
  shift
  tamberly_begin_step "$what"
  local log="$TAMBERLY_STEP_LOG" started=$SECONDS quiet=$SECONDS shown=0 lines status=0 line
  local -A running=()
  : >"$log"
  "$@" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    lines=$(wc -l <"$log")
    if [ "$lines" -gt "$shown" ]; then
      while IFS= read -r line; do
        case "$line" in
        *" Start "*:*) line="${line#*: }" && running["$line"]=$SECONDS ;;
        *" Test "*"#"*:*) line="${line#*: }" && unset "running[${line%% *}]" ;;
        esac
      done < <(sed -n "$((shown + 1)),${lines}p" "$log")
      sed -n "$((shown + 1)),${lines}p" "$log" | tamberly_hide_skip_list
      shown=$lines
      quiet=$SECONDS
    elif [ $((SECONDS - quiet)) -ge 10 ]; then
      echo "  ... still running ($((SECONDS - started)) s)$(tamberly_running_tests running)"
      quiet=$SECONDS
    fi
  done
  wait "$pid" || status=$?
  sed -n "$((shown + 1)),\$p" "$log" | tamberly_hide_skip_list
  if [ "$status" -ne 0 ]; then
    echo "FAILED ($status): $what (log: $log)"
    exit "$status"
  fi
  echo "  done in $((SECONDS - started)) s"
}

# tamberly_running_tests ARRAY: ": NAME (N s), ..." for the tests in ARRAY (name -> start time),
# longest running first, at most three.
tamberly_running_tests() {
  local -n started_at="$1"
  local name
  [ ${#started_at[@]} -gt 0 ] || return 0
  printf ': '
  for name in "${!started_at[@]}"; do
    printf '%s %s\n' "$((SECONDS - started_at[$name]))" "$name"
  done | sort -rn | head -n 3 | awk '{ printf "%s%s (%d s)", (NR > 1 ? ", " : ""), $2, $1 }'
}

# tamberly_skip_reasons BUILD_DIR: counts the skipped cases of ctest's last run there by reason,
# most frequent first, and writes every skipped case with its reason to build/logs. A reason is
# GoogleTest's message after "Skipped" (for a whole ctest test, or for each case a program run
# as one test skipped), or a shell test's "SKIPPED:" line; the tests word each by its cause
# alone, so cases skipped for one cause count under one line.
tamberly_skip_reasons() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  mkdir -p "$TAMBERLY_LOGS"
  local list="$TAMBERLY_LOGS/skipped-$(basename "$1").txt"
  # "TEST<TAB>CASE<TAB>REASON", one line per skipped case. GoogleTest's closing list of skipped
  # cases repeats their names without a reason before them, so it is not counted again.
  awk -v OFS='\t' '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); take = 0; reason = "" }
    take { reason = $0; take = 0; next }
    /: Skipped$/ { take = 1; next }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ && reason != "" {
      skipped = $0; sub(/^\[  SKIPPED \] /, "", skipped); sub(/ \([0-9]+ ms\)$/, "", skipped)
      print name, skipped, reason; reason = ""
    }
    /^SKIPPED: / { sub(/^SKIPPED: /, ""); print name, name, $0 }
  ' "$log" >"$list"
  [ -s "$list" ] || return 0
  # Whole ctest tests (a case run as a test of its own, or a shell test), and cases inside a
  # program that ran as one test (the emulated processor levels, say).
  awk -F '\t' '
    $1 == $2 { tests++; next }
    { cases++; if (!($1 in within)) { within[$1]; programs++ } }
    END {
      printf "Skipped: %d tests", tests
      if (cases) printf ", and %d cases inside %d other tests", cases, programs
    }
  ' "$list"
  echo "; by reason (each one: ${list#"$TAMBERLY_ROOT"/}):"
  cut -f 3 "$list" | sort | uniq -c | sort -s -k 1,1nr |
    awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "  %5d  %s\n", n, $0 }'
}

# tamberly_hide_skip_list: ctest's output without its closing list of skipped tests, which can
# run to hundreds of lines (the step's log keeps it); tamberly_skip_reasons counts them by reason.
tamberly_hide_skip_list() {
  awk '! /^The following tests did not run:$/ && ! /^\t[0-9]+ - .* \(Skipped\)$/'
}

# tamberly_install_packages PACKAGE...: installs those that are missing, with one line of output
# (apt's whole output if it fails).
tamberly_install_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "The Debian packages needed are installed."
    return 0
  fi
  echo "Missing Debian packages: ${missing[*]}."
  [ -z "${TAMBERLY_FRESH_NOTE:-}" ] || echo "$TAMBERLY_FRESH_NOTE"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "FAILED: installing them needs root, and sudo is not installed. As root, run"
      echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}"
      echo "then run $0 again."
      exit 1
    fi
    # Asks for the password here, in the foreground, rather than inside the logged step.
    if ! sudo -v; then
      echo "FAILED: sudo may not run commands for $(id -un). As root, run"
      echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}"
      echo "then run $0 again."
      exit 1
    fi
    sudo="sudo"
  fi
  tamberly_step "Installing ${missing[*]} and what they depend on (apt-get)" \
    tamberly_apt_install $sudo "${missing[@]}"
  # apt-get's own count, e.g. "77 newly installed" and "Need to get 19.0 MB of archives".
  local count size
  count="$(grep -o '[0-9]* newly installed' "$TAMBERLY_STEP_LOG" | head -n 1)"
  size="$(grep -o 'Need to get [0-9.,]* [kMG]*B' "$TAMBERLY_STEP_LOG" | head -n 1 | sed 's/Need to get //')"
  echo "  ${count:-packages installed}${size:+, $size downloaded}"
}

tamberly_apt_install() {
  local sudo=()
  if [ "$1" = sudo ]; then
    sudo=(sudo)
    shift
  fi
  "${sudo[@]}" apt-get update -q
  # apt-get waits for a lock that another apt holds instead of failing at once.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@"
}

# tamberly_configure PRESET: configure one preset. A build folder left by another generator
# (the presets once used Make) is started afresh, as CMake cannot switch one.
tamberly_configure() {
  local dir="$TAMBERLY_ROOT/build/$1"
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  tamberly_step "Configuring the $1 preset" cmake --preset "$1" -S "$TAMBERLY_ROOT"
}

# tamberly_build PRESET [TARGET...]: configure and build one preset (all of it, or the targets).
tamberly_build() {
  local preset="$1"
  shift
  tamberly_configure "$preset"
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  tamberly_step "Building ${*:-everything} in the $preset preset" \
    cmake --build --preset "$preset" -j "$TAMBERLY_JOBS" "${targets[@]}"
}

# tamberly_require_everything PRESET: fails when configuring left a part of the build out.
tamberly_require_everything() {
  local list="$TAMBERLY_ROOT/build/$1/tamberly-left-out.txt"
  if [ ! -f "$list" ] || [ -s "$list" ]; then
    echo "FAILED: the $1 build left out parts that need packages:"
    cat "$list" 2>/dev/null || true
    exit 1
  fi
}

# tamberly_export_revision REV: exports revision REV of this repository with git archive into
# build/baseline-src/<commit>, once, and sets TAMBERLY_REVISION_SRC to that folder. Progress goes
# to standard error, so that it suits scripts whose standard output is a table.
tamberly_export_revision() {
  local commit
  commit="$(git -C "$TAMBERLY_ROOT" rev-parse --verify --quiet "$1^{commit}")" ||
    { echo "FAILED: $1 is no revision of this repository (a shallow clone may lack it)"; exit 1; }
  TAMBERLY_REVISION_SRC="$TAMBERLY_ROOT/build/baseline-src/${commit:0:12}"
  if [ ! -f "$TAMBERLY_REVISION_SRC/.exported" ]; then
    rm -rf "$TAMBERLY_REVISION_SRC"
    mkdir -p "$TAMBERLY_REVISION_SRC"
    tamberly_step "Exporting $1 (${commit:0:12}) into ${TAMBERLY_REVISION_SRC#"$TAMBERLY_ROOT"/}" \
      bash -c 'git -C "$1" archive "$2" | tar -x -C "$3"' _ "$TAMBERLY_ROOT" "$commit" "$TAMBERLY_REVISION_SRC" >&2
    touch "$TAMBERLY_REVISION_SRC/.exported"
  fi
}
