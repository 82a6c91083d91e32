#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UBSan) into build/fuzz and runs each for a
# bounded time: the configuration loader (seeded with the test configurations), the program-cache
# file reader, the template-outline reader, the skin-colour engines' parameters and outlines, and
# the frame call on the example configuration (each seeded with the files it writes with
# -zb_write_seeds). Each input has a time limit: one that runs longer counts as a finding. Exits
# non-zero when a target finds a fault.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
dir=${ZB_FUZZ_BUILD_DIR:-"$root/build/fuzz"}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DZB_BUILD_FUZZ=ON \
    -DZB_PROGRAM_CACHE_DIR="$dir/program_cache"
fi
mkdir -p "$dir/program_cache"
cmake --build "$dir" -j "${ZB_JOBS:-$(nproc)}" --target bilta_cnf_fuzz program_cache_fuzz outline_json_fuzz \
  skin_color_param_fuzz bilta_process_fuzz

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run <target binary> <name> <max_len> <seconds per input> <libFuzzer flags and seed folders...>
# New inputs go to the first folder, the corpus in the build tree; the seed folders are only read.
run() {
  local bin=$1 name=$2 maxlen=$3 timeout=$4
  shift 4
  local corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  echo "=== fuzz $name for ${secs}s"
  "$bin" -max_total_time="$secs" -max_len="$maxlen" -timeout="$timeout" -rss_limit_mb=2048 \
    -artifact_prefix="$dir/$name-" "$@"
}

run "$dir/tests/config/bilta_cnf_fuzz" bilta_cnf 131072 10 -dict="$root/tests/config/bilta_cnf_fuzz.dict" \
  "$dir/corpus/bilta_cnf" "$root/tests/data/config"

for name in program_cache outline_json skin_color_param bilta_process; do
  maxlen=16384 timeout=10
  case $name in
    program_cache) bin="$dir/tests/runtime/program_cache_fuzz" ;;
    outline_json) bin="$dir/tests/facebeauty/outline_json_fuzz" ;;
    skin_color_param) bin="$dir/tests/facebeauty/skin_color_param_fuzz" ;;
    # A frame of the sample takes a few seconds in this build: one that runs for a minute is a
    # frame whose work has run away.
    bilta_process) bin="$dir/tests/app/bilta_process_fuzz" maxlen=65536 timeout=60 ;;
  esac
  seeds="$dir/seeds/$name"
  mkdir -p "$seeds"
  "$bin" -zb_write_seeds="$seeds"
  run "$bin" "$name" "$maxlen" "$timeout" "$dir/corpus/$name" "$seeds"
done
