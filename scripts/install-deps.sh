#!/usr/bin/env bash
# install-deps.sh [build|fuzz|bench|package]...: installs the Debian packages
# a job needs, and does nothing when all of them are already there.
#
#   build    (the default) what `make test` and `make demo` need
#   fuzz     build, plus clang and its libFuzzer runtime (`make fuzz`)
#   bench    build, plus Google Benchmark and curl (`make bench`)
#   package  build, plus the Debian packaging tools (`make package`)
#
# Missing packages are installed with apt-get, as root or through sudo when
# sudo works without a password. Otherwise the script prints one line with
# the missing packages and the command that installs them, and fails.
# TARN_SKIP_DEPS=1 skips the whole step (a machine set up another way, or a
# distribution without dpkg).
set -euo pipefail

if [ "${TARN_SKIP_DEPS:-0}" != 0 ]; then
  exit 0
fi

build=(
  build-essential cmake pkg-config python3 python3-venv
  googletest libgtest-dev libgmock-dev
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libjsoncpp-dev libcjson-dev libssl-dev openssl
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-tools
)
fuzz=(clang-14 libclang-rt-14-dev)
bench=(libbenchmark-dev curl)
package=(dpkg-dev fakeroot lintian)

packages=("${build[@]}")
for job in "${@:-build}"; do
  case $job in
    build) ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) echo "usage: $0 [build|fuzz|bench|package]..." >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps: no dpkg-query on this machine; install the packages named in scripts/install-deps.sh" \
       "by hand and set TARN_SKIP_DEPS=1" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo)
  else
    echo "install-deps: missing packages: ${missing[*]}; install them as root with" \
         "'apt-get install ${missing[*]}', or set TARN_SKIP_DEPS=1 to go on without them" >&2
    exit 1
  fi
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
