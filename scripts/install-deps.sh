#!/usr/bin/env bash
# Installs every package the three builds, the tests and the benchmarks need (Debian 12, as root),
# and unpacks the arm64 OpenCL platform the aarch64 tests run on under qemu into build/arm64-pocl.
# Idempotent: apt-get skips what is already there; the unpacked folder is kept while its package
# list is unchanged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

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
  libpng-dev
  qemu-user g++-aarch64-linux-gnu
)
arm64_pkgs=(
  libgtest-dev:arm64 libgmock-dev:arm64
  libtinyxml2-dev:arm64 libcjson-dev:arm64 libprotobuf-dev:arm64
  libpng-dev:arm64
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
# Benchmark library and reference libraries of the AArch64 instruction counts (scripts/icount.sh),
# installed only when a dry run shows that nothing gets removed (without them the counts cannot
# be built; the tests do not need them).
icount_pkgs=(libbenchmark-dev:arm64 libyuv-dev:arm64 libopencv-imgproc-dev:arm64)
todo=$(missing "${icount_pkgs[@]}")
if [ -n "$todo" ]; then
  # shellcheck disable=SC2086
  if $SUDO apt-get install -s --no-install-recommends $todo | grep -q '^Remv'; then
    echo "not installing $todo: the install would remove packages" >&2
  else
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $todo
  fi
fi

# The arm64 PoCL, its ICD loader and every library of theirs that the arm64 multiarch root lacks,
# downloaded and unpacked into one folder: installing them would replace the host compilers.
pocl_root_pkgs=(pocl-opencl-icd:arm64 libpocl2:arm64 libpocl2-common ocl-icd-libopencl1:arm64)
pocl_dir="$root/build/arm64-pocl"
mapfile -t pocl_closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${pocl_root_pkgs[@]}" | grep -v '^[ <]' | sort -u)
# name=version of each, from one policy query: "name:", "Installed: ...", "Candidate: ...".
mapfile -t pocl_pkgs < <(apt-cache policy "${pocl_closure[@]}" | awk -v keep=" ${pocl_root_pkgs[*]} " '
  /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
  /^  Installed:/ { installed = $2 }
  /^  Candidate:/ {
    # The named packages always go in (the host copy of libpocl2-common is installed; the folder
    # needs its own); their libraries only where the multiarch root lacks them.
    if (installed == "(none)" || index(keep, " " name " ")) print name "=" $2
  }')
stamp="$pocl_dir/packages.txt"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(printf '%s\n' "${pocl_pkgs[@]}")" ]; then
  echo "unpacking the arm64 OpenCL platform into $pocl_dir"
  rm -rf "$pocl_dir/root"
  mkdir -p "$pocl_dir/debs" "$pocl_dir/root"
  # As root apt would hand the download to its sandbox user, who cannot write into the tree.
  (cd "$pocl_dir/debs" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "${pocl_pkgs[@]}")
  for p in "${pocl_pkgs[@]}"; do
    name=${p%%=*}; name=${name%%:*}; version=${p#*=}; version=${version//:/%3a}
    dpkg-deb -x "$pocl_dir/debs/${name}_${version}_"*.deb "$pocl_dir/root"
  done
  # The entry-point loader opens the unversioned name.
  ln -sf libOpenCL.so.1 "$pocl_dir/root/usr/lib/aarch64-linux-gnu/libOpenCL.so"
  # The vendor file names the library only; the folder's PoCL is found through LD_LIBRARY_PATH.
  test -f "$pocl_dir/root/etc/OpenCL/vendors/pocl.icd"
  printf '%s\n' "${pocl_pkgs[@]}" > "$stamp"
fi
echo "dependencies ready"
