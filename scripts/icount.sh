#!/usr/bin/env bash
# AArch64 instructions per call of our operations and of their libyuv / OpenCV counterparts on the
# same inputs, counted under qemu-user by the instruction-count plugin. Builds the benchmark
# programs for aarch64 (build/aarch64-bench), runs every selected benchmark with 1 and 3
# iterations and halves the difference, then prints ours, each reference and the ratio.
# Usage: scripts/icount.sh [--quick] [case regex]   (default: every case but the 4000x3000 ones)
#   --quick: one case per program (its smallest frame), a check that every program still counts.
# Exits non-zero when a row could not be counted (a run failed, or 1 and 3 iterations cost the same);
# the whole table is printed first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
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

# Frame size of a case for the quick pick: the largest WxH product in its name (0 without one).
case_size() {
  local s=0 m rest=$1
  while [[ "$rest" =~ ([0-9]+)x([0-9]+)(.*) ]]; do
    m=$((BASH_REMATCH[1] * BASH_REMATCH[2]))
    ((m > s)) && s=$m
    rest=${BASH_REMATCH[3]}
  done
  echo "$s"
}

# Our bodies are "ours" (image library), "neon" (toolkit, NEON on) or "engine" (skin-colour
# engines); the references are "libyuv" and "opencv". The toolkit's scalar runs and the memcpy
# floors are not counted.
list=()
for p in "${programs[@]}"; do
  rows=()
  while read -r name; do
    # Benchmark names only (the list is followed by the programs' empty ratio tables).
    [[ "$name" == */* && "$name" != *" "* ]] || continue
    case_name=${name%/*}
    impl=${name##*/}
    case "$impl" in ours | neon | engine | libyuv | opencv) ;; *) continue ;; esac
    [[ "$case_name" =~ $filter ]] || continue
    [[ -n "$skip" && "$case_name" =~ $skip ]] && continue
    rows+=("$p $case_name $impl")
  done < <(qemu-aarch64 -L / "$root/build/aarch64-bench/bench/$p" --benchmark_list_tests)
  if [ "${#rows[@]}" -eq 0 ]; then
    # A case regex may select none of a program's cases; without one every program must list some.
    [ "$filter" != . ] && continue
    echo "icount: $p lists no case to count" >&2
    exit 1
  fi
  if [ "$quick" = 1 ]; then
    best="" best_size=-1
    for r in "${rows[@]}"; do
      read -r _ c _ <<<"$r"
      sz=$(case_size "$c")
      if [ "$best_size" -lt 0 ] || [ "$sz" -lt "$best_size" ]; then best=$c best_size=$sz; fi
    done
    for r in "${rows[@]}"; do
      read -r _ c _ <<<"$r"
      [ "$c" = "$best" ] && list+=("$r")
    done
  else
    list+=("${rows[@]}")
  fi
done

if [ "${#list[@]}" -eq 0 ]; then
  echo "icount: no case matches '$filter'" >&2
  exit 1
fi

# Count files are named after the case with '/' as '~' (case names hold slashes).
count_one() {  # program case impl iterations -> build/icount/counts/<case>@<impl>@<n>
  local bin="$root/build/aarch64-bench/bench/$1"
  local file="$out/counts/${2//\//\~}@$3@$4"
  if qemu-aarch64 -L / -plugin "$out/libicount.so,outfile=$file.txt" "$bin" \
    --benchmark_filter="^$2/$3(/|\$)" --fixed_iterations="$4" >"$file.log" 2>&1 && [ -s "$file.txt" ]; then
    awk '{print $2}' "$file.txt" >"$file"
  fi
  return 0
}
export -f count_one
export root out
printf '%s\n' "${list[@]}" | awk '{print $0, 1; print $0, 3}' |
  xargs -P "$jobs" -L 1 bash -c 'count_one "$@"' _

failed=()
per_call() {  # case impl -> instructions of one call, or "fail"
  local f="$out/counts/${1//\//\~}@$2" a b
  if [ ! -s "$f@1" ] || [ ! -s "$f@3" ]; then
    echo fail
    return
  fi
  a=$(cat "$f@1")
  b=$(cat "$f@3")
  if ((b <= a)); then echo fail; else echo $(((b - a) / 2)); fi
}
ratio() { awk -v o="$1" -v r="$2" 'BEGIN {printf "%.2f", o / r}'; }

table="$out/table.txt"
printf '%-34s %14s %14s %14s %8s %8s\n' case ours libyuv opencv /libyuv /opencv >"$table"
while read -r c; do
  ours="-"
  for impl in ours neon engine; do
    if grep -qx "$c $impl" <(printf '%s\n' "${list[@]}" | awk '{print $2, $3}'); then
      ours=$(per_call "$c" "$impl")
      [ "$ours" = fail ] && failed+=("$c/$impl")
    fi
  done
  cols=()
  for impl in libyuv opencv; do
    v="-"
    if grep -qx "$c $impl" <(printf '%s\n' "${list[@]}" | awk '{print $2, $3}'); then
      v=$(per_call "$c" "$impl")
      [ "$v" = fail ] && failed+=("$c/$impl")
    fi
    cols+=("$v")
  done
  ry="-" rv="-"
  [[ "$ours" =~ ^[0-9]+$ && "${cols[0]}" =~ ^[1-9][0-9]*$ ]] && ry=$(ratio "$ours" "${cols[0]}")
  [[ "$ours" =~ ^[0-9]+$ && "${cols[1]}" =~ ^[1-9][0-9]*$ ]] && rv=$(ratio "$ours" "${cols[1]}")
  printf '%-34s %14s %14s %14s %8s %8s\n' "$c" "$ours" "${cols[0]}" "${cols[1]}" "$ry" "$rv" >>"$table"
done < <(printf '%s\n' "${list[@]}" | awk '!seen[$2]++ {print $2}')
cat "$table"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "icount: not counted (see build/icount/counts/*.log): ${failed[*]}" >&2
  exit 1
fi
