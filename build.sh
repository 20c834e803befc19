#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and builds everything with the test layout.
#   ./build.sh            -> build/ (tests run with: ctest --test-dir build --output-on-failure)
#   ./build.sh --sanitize -> build-asan/ under AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"

packages=(build-essential cmake pkg-config python3 libcurl4-openssl-dev libjson-c-dev
          libsqlite3-dev libssl-dev libgtest-dev libgmock-dev tzdata util-linux passwd
          lighttpd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

# Test users for the tests that act for a NAS user (as root).
if [ "$(id -u)" -eq 0 ]; then
  for u in tarnwell_t1 tarnwell_t2 tarnwell_c1 tarnwell_c2; do
    id "$u" >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin "$u"
  done
fi

dir=build; extra=()
if [ "${1:-}" = "--sanitize" ]; then dir=build-asan; extra=(-DTARNWELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug); fi
cmake -S . -B "$dir" -DTARNWELL_TEST_LAYOUT=ON "${extra[@]}"
cmake --build "$dir" -j"$(nproc)"
