#!/bin/sh
# Installs what a fresh Debian machine lacks to build, run and test the board.
# As root it installs with apt-get; otherwise it prints the one line to run.
# `deps.sh fuzz` also installs what the fuzz targets need (clang, libFuzzer).
set -eu

EXTRA=""
[ "${1:-}" = fuzz ] && EXTRA="clang libclang-rt-14-dev"

PACKAGES="$EXTRA cmake ninja-build g++ pkg-config make \
  gcc-arm-none-eabi binutils-arm-none-eabi gdb-multiarch \
  libunicorn-dev libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libboost-dev nlohmann-json3-dev \
  python3 python3-pil python3-pytest python3-pytest-xdist libxml2-utils fonts-dejavu-core espeak-ng sox chromium"

missing=""
# Node.js may come from elsewhere than Debian (its own npm then ships with it).
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
else
  echo "These Debian packages are missing:$missing" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
