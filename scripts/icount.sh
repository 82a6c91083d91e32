#!/usr/bin/env bash
# AArch64 instructions per call of our operations and of their libyuv / OpenCV counterparts on the
# same inputs, counted under qemu-user by the instruction-count plugin. Builds the benchmark
# programs for aarch64 (build/aarch64-bench), runs every selected benchmark with 1 and 3
# iterations and halves the difference, then prints ours, each reference and the ratio.
# Usage: scripts/icount.sh [case regex]   (default: every case but the 4000x3000 ones)
# Not part of scripts/test.sh: a full run takes several minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-.}
skip=${ZB_ICOUNT_SKIP:-4000x3000}
jobs=${ZB_JOBS:-$(nproc)}
programs=(mox_resize_bench mox_filters_bench facebeauty_toolkit_bench facebeauty_mesh_bench facebeauty_skincolor_bench
  facebeauty_skincolorlab_bench skinsoften_cpu_bench)

out="$root/build/icount"
mkdir -p "$out/counts"
if ! "$root/scripts/build.sh" aarch64-bench --target "${programs[@]}" >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  exit 1
fi
plugin_src="$root/../shared/tools/icount/icount.c"
if [ ! -f "$out/libicount.so" ] || [ "$plugin_src" -nt "$out/libicount.so" ]; then
  gcc -shared -fPIC -O2 -o "$out/libicount.so" "$plugin_src"
fi
rm -f "$out"/counts/*

# Our bodies are "ours" (image library), "neon" (toolkit, NEON on) or "engine" (skin-colour
# engines); the references are "libyuv" and "opencv". The toolkit's scalar runs and the memcpy
# floors are not counted.
list=()
for p in "${programs[@]}"; do
  while read -r name; do
    # Benchmark names only (the list is followed by the programs' empty ratio tables).
    [[ "$name" == */* && "$name" != *" "* ]] || continue
    case_name=${name%/*}
    impl=${name##*/}
    case "$impl" in ours | neon | engine | libyuv | opencv) ;; *) continue ;; esac
    [[ "$case_name" =~ $filter ]] || continue
    [[ -n "$skip" && "$case_name" =~ $skip ]] && continue
    list+=("$p $case_name $impl")
  done < <(qemu-aarch64 -L / "$root/build/aarch64-bench/bench/$p" --benchmark_list_tests)
done

count_one() {  # program case impl iterations -> build/icount/counts/<case>@<impl>@<n>
  local bin="$root/build/aarch64-bench/bench/$1"
  local file="$out/counts/$2@$3@$4"
  qemu-aarch64 -L / -plugin "$out/libicount.so,outfile=$file.txt" "$bin" \
    --benchmark_filter="^$2/$3(/|\$)" --fixed_iterations="$4" >/dev/null 2>&1
  awk '{print $2}' "$file.txt" > "$file"
}
export -f count_one
export root out
printf '%s\n' "${list[@]}" | awk '{print $0, 1; print $0, 3}' |
  xargs -P "$jobs" -L 1 bash -c 'count_one "$@"' _

per_call() {  # case impl -> instructions of one call
  local a b
  a=$(cat "$out/counts/$1@$2@1" 2>/dev/null || echo 0)
  b=$(cat "$out/counts/$1@$2@3" 2>/dev/null || echo 0)
  echo $(((b - a) / 2))
}

printf '%-30s %14s %14s %14s %8s %8s\n' case ours libyuv opencv /libyuv /opencv
printf '%s\n' "${list[@]}" | awk '{print $2}' | uniq | while read -r c; do
  ours=0
  for impl in ours neon engine; do
    [ -f "$out/counts/$c@$impl@1" ] && ours=$(per_call "$c" "$impl")
  done
  y="-"; v="-"; ry="-"; rv="-"
  if [ -f "$out/counts/$c@libyuv@1" ]; then
    y=$(per_call "$c" libyuv); ry=$(awk -v o="$ours" -v r="$y" 'BEGIN {printf "%.2f", o / r}')
  fi
  if [ -f "$out/counts/$c@opencv@1" ]; then
    v=$(per_call "$c" opencv); rv=$(awk -v o="$ours" -v r="$v" 'BEGIN {printf "%.2f", o / r}')
  fi
  printf '%-30s %14s %14s %14s %8s %8s\n' "$c" "$ours" "$y" "$v" "$ry" "$rv"
done
