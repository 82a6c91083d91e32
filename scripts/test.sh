#!/usr/bin/env bash
# Installs the dependencies, builds the host, asan (gcc), asan-clang and aarch64 builds, and runs
# every test in each; every test that runs threads also runs in a ThreadSanitizer build. The clang
# build adds what gcc's sanitizers miss: stack use after scope and after return, and float-to-int
# conversions out of range. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

jobs=${ZB_JOBS:-$(nproc)}
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_build() {
  local name=$1
  echo "=== build $name"
  "$root/scripts/build.sh" "$name"
  echo "=== test $name"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

run_build host
run_build asan
(export ASAN_OPTIONS="$ASAN_OPTIONS:detect_stack_use_after_return=1"; run_build asan-clang)
run_build aarch64

# AArch64 instruction counts, one case per benchmark program: every program still counts.
echo "=== instruction counts (quick)"
"$root/scripts/icount.sh" --quick

# ThreadSanitizer: the tests that run threads (their targets listed in tsan-targets.txt).
mapfile -t tsan_targets < <(grep -v '^#' "$root/scripts/tsan-targets.txt" | grep -v '^$' || true)
if [ "${#tsan_targets[@]}" -gt 0 ]; then
  echo "=== build tsan"
  # CTest also runs the setup tests of the fixtures the listed tests require: build their programs.
  fixture_targets=(facebeauty_skin_soften_cl_cache_run_test)
  "$root/scripts/build.sh" tsan --target "${tsan_targets[@]}" "${fixture_targets[@]}"
  echo "=== test tsan"
  regex=$(IFS='|'; echo "^(${tsan_targets[*]})\$")
  (cd "$root/build/tsan" && ctest --output-on-failure -j "$jobs" -R "$regex" --timeout 900)
fi
# Fuzz targets (clang, libFuzzer), each for a bounded time.
"$root/scripts/fuzz.sh" 45
echo "all builds passed"
