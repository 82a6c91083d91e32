#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UBSan) into build/fuzz and runs each for a
# bounded time, seeded with the test configurations. Exits non-zero when a target finds a fault.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
dir=${ZB_FUZZ_BUILD_DIR:-"$root/build/fuzz"}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DZB_BUILD_FUZZ=ON
fi
cmake --build "$dir" -j "$(nproc)" --target bilta_cnf_fuzz

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
corpus="$dir/corpus/bilta_cnf"
mkdir -p "$corpus"
echo "=== fuzz bilta_cnf_fuzz for ${secs}s"
"$dir/tests/config/bilta_cnf_fuzz" -max_total_time="$secs" -max_len=131072 -timeout=10 \
  -dict="$root/tests/config/bilta_cnf_fuzz.dict" -artifact_prefix="$dir/" "$corpus" "$root/tests/data/config"
