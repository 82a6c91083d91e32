#!/usr/bin/env bash
# Configures and builds one build: host, asan (gcc), asan-clang (clang: AddressSanitizer with
# use-after-scope, UBSan with float-cast-overflow), tsan, aarch64 or aarch64-bench (the benchmark
# programs for AArch64 instruction counts, no tests), into build/<name>.
# Usage: scripts/build.sh <build> [cmake --build arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: build.sh host|asan|asan-clang|tsan|aarch64|aarch64-bench [build args]}
shift || true
dir="$root/build/$name"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_PROGRAM_CACHE_DIR="$dir/program_cache")
case "$name" in
  host) args+=(-DZB_BUILD_BENCH=ON) ;;
  asan) args+=(-DZB_SANITIZE=address) ;;
  asan-clang) args+=(-DZB_SANITIZE=address -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan) args+=(-DZB_SANITIZE=thread) ;;
  aarch64) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake") ;;
  aarch64-bench) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DZB_BUILD_BENCH=ON -DZB_BUILD_TESTS=OFF) ;;
  *) echo "unknown build $name" >&2; exit 2 ;;
esac
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${args[@]}"
fi
mkdir -p "$dir/program_cache"
cmake --build "$dir" -j "${ZB_JOBS:-$(nproc)}" "$@"
