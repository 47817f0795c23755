# Shared by the README's commands: installs what a fresh Debian machine lacks, then builds.
set -euo pipefail

TAMBERLY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBERLY_JOBS="${TAMBERLY_JOBS:-$(nproc)}"

# Debian packages the build, the tests and the demo use.
TAMBERLY_PACKAGES=(
  cmake g++ make pkg-config googletest
  lv2-dev sordi liblilv-dev lilv-utils sox
  g++-aarch64-linux-gnu qemu-user
  libbenchmark-dev valgrind
  # The real LV2 hosts of the host tests, and the JACK server and headers the live one needs
  lv2file ecasound jalv jackd2 libjack-jackd2-dev binutils
  # Debian's package checker, which the package test runs on each .deb
  lintian
  # The sanitizer, fuzzing and memcheck runs of scripts/test.sh
  clang libclang-rt-14-dev
)

# The peers that scripts/bench.sh times beside ours (run as binaries through lilv only).
TAMBERLY_BENCH_PACKAGES=(guitarix-lv2 calf-plugins)
TAMBERLY_BENCH_PEERS=(
  "http://guitarix.sourceforge.net/plugins/gx_chorus_stereo#_chorus_stereo"
  "http://calf.sourceforge.net/plugins/MultiChorus"
)

# What the demo adds: the picture's tools and font.
TAMBERLY_DEMO_PACKAGES=(imagemagick fonts-dejavu-core)

tamberly_install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# tamberly_build PRESET: configure and build one preset.
tamberly_build() {
  cmake --preset "$1" -S "$TAMBERLY_ROOT" >/dev/null
  cmake --build --preset "$1" -j "$TAMBERLY_JOBS"
}
