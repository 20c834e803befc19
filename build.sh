#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and builds.
#   ./build.sh            -> build/ (tests run with: ctest --test-dir build --output-on-failure)
#   ./build.sh --sanitize -> build-asan/ under AddressSanitizer and UndefinedBehaviorSanitizer
#   ./build.sh --arm64    -> build-arm64/, cross-built for the NAS (ARM64); its tests run under
#                            qemu-user: ctest --test-dir build-arm64 --output-on-failure
#   ./build.sh --nas      -> build-nas/: only the three programs, for the NAS (ARM64), with the
#                            installation locations of a real NAS; no tests
set -euo pipefail
cd "$(dirname "$0")"

mode="${1:-}"
case "$mode" in
  "" | --sanitize) cross=false ;;
  --arm64 | --nas) cross=true ;;
  *) echo "usage: $0 [--sanitize | --arm64 | --nas]" >&2; exit 2 ;;
esac
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"

packages=(build-essential cmake pkg-config python3 libcurl4-openssl-dev libjson-c-dev
          libsqlite3-dev libssl-dev libgtest-dev libgmock-dev tzdata util-linux passwd
          lighttpd fusefat dosfstools)
if $cross; then
  # The cross compilers, the emulator, and the arm64 builds of the libraries beside the native
  # ones (Debian multiarch). The native packages stay: the fake Google server and lighttpd of the
  # tests are host programs.
  packages+=(crossbuild-essential-arm64 qemu-user
             libcurl4-openssl-dev:arm64 libjson-c-dev:arm64 libsqlite3-dev:arm64 libssl-dev:arm64
             libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if $cross && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update
  install=(apt-get install -y)
  if $cross; then
    # An arm64 library must have the very version of its amd64 twin, so apt may upgrade native
    # packages to match; it must never remove or downgrade one (other builds on this machine use
    # them). apt refuses downgrades under -y by itself; --no-remove makes it refuse removals.
    # No recommends: qemu-user's would register the emulator with binfmt_misc machine-wide,
    # which nothing here relies on.
    install+=(--no-install-recommends --no-remove)
    plan=$(DEBIAN_FRONTEND=noninteractive $SUDO "${install[@]}" -s "${missing[@]}")
    if grep -qE '^Remv |DOWNGRADED' <<<"$plan"; then
      echo "build.sh: installing the arm64 packages would remove or downgrade native ones:" >&2
      grep -E '^Remv |^Inst ' <<<"$plan" >&2
      exit 1
    fi
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO "${install[@]}" "${missing[@]}"
fi

# Test users for the tests that act for a NAS user (as root).
if [ "$(id -u)" -eq 0 ]; then
  for u in tarnwell_t1 tarnwell_t2 tarnwell_c1 tarnwell_c2; do
    id "$u" >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin "$u"
  done
fi

toolchain="$PWD/cmake/aarch64-linux-gnu.cmake"
case "$mode" in
  "") cmake -S . -B build -DTARNWELL_TEST_LAYOUT=ON
      cmake --build build -j"$(nproc)" ;;
  --sanitize) cmake -S . -B build-asan -DTARNWELL_TEST_LAYOUT=ON -DTARNWELL_SANITIZE=ON \
                -DCMAKE_BUILD_TYPE=Debug
      cmake --build build-asan -j"$(nproc)" ;;
  # -O1 without debug information: a quarter less build time on two cores than RelWithDebInfo,
  # for a test build whose programs only ever run under the emulator.
  --arm64) cmake -S . -B build-arm64 -DTARNWELL_TEST_LAYOUT=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
             -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1
      cmake --build build-arm64 -j"$(nproc)" ;;
  --nas) cmake -S . -B build-nas -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
           -DTARNWELL_BUILD_TESTS=OFF
      cmake --build build-nas -j"$(nproc)" ;;
esac
