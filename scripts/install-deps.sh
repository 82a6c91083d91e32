#!/usr/bin/env bash
# Installs every package the three builds, the tests and the benchmarks need (Debian 12, as root).
# Idempotent: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

host_pkgs=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtbb-dev
  libtinyxml2-dev libcjson-dev libprotobuf-dev protobuf-compiler
  opencl-c-headers opencl-clhpp-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo
  libsimde-dev
  libyuv-dev libopencv-dev libopencv-contrib-dev opencv-data
  libpng-dev libjpeg62-turbo-dev
  qemu-user g++-aarch64-linux-gnu
)
arm64_pkgs=(
  libgtest-dev:arm64 libgmock-dev:arm64
  libtinyxml2-dev:arm64 libcjson-dev:arm64 libprotobuf-dev:arm64
  libpng-dev:arm64 libjpeg62-turbo-dev:arm64
)

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi

todo=$(missing "${host_pkgs[@]}" "${arm64_pkgs[@]}")
if [ -n "$todo" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $todo
elif [ "${need_update:-0}" = 1 ]; then
  $SUDO apt-get update -qq
fi
echo "dependencies ready"
