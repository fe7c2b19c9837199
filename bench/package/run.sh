#!/usr/bin/env bash
# Packs and unpacks (a) 8 files of 128 MiB, (b) 10,000 files of 10 KiB,
# (d) 8 files of 32 MiB and, when asked for, (c) 100,000 files of 10 KiB
# (CASES picks them, default abd; CASES=abcd for all four), and does the
# same with the same bytes using cat (packing and merging: join the files)
# and split (unpacking: cut one file into pieces), in the same run. Since
# unpacking flushes every file and its folder before it returns, it is also
# set against split followed by a second pass that flushes each piece and
# then the folder (package_bench flush). Prints MB/s of file data, our
# speed as a share of the reference's, and the peak resident memory of each
# process. Best of REPEAT runs (default 3).
#   bench/package/run.sh [directory for the temporary files, default /tmp]
# BENCH names another package_bench binary (an older build, to compare);
# OLD_BENCH names one whose unpacking is measured beside this one's in the
# same run (before and after a change).
# Needs about 5 GiB free there; everything is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
repeat=${REPEAT:-3}
if [ -n "${BENCH:-}" ]; then
  bench=$(realpath "$BENCH")
else
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target package_bench >/dev/null
  bench=$root/build/bench/package/package_bench
fi

base=${1:-/tmp}
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((5 * 1024 * 1024)) ]; then
  echo "need 5 GiB free in $base" >&2
  exit 1
fi
work=$(mktemp -d "$base/plinkard-package-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure VAR COMMAND...: best elapsed seconds into VAR_s, peak KB into VAR_kb.
# BEFORE (a shell snippet) runs before each repetition, untimed. The clock
# is read in nanoseconds around the run: time's own figure has 10 ms steps,
# too coarse for the runs of a fifth of a second.
measure() {
  local var=$1
  shift
  local best="" kb=0 secs mem i t0 t1
  for ((i = 0; i < repeat; i++)); do
    eval "$BEFORE"
    sync
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/time" "$@"
    t1=$(date +%s%N)
    read -r mem <"$work/time"
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
    [ "$mem" -gt "$kb" ] && kb=$mem
  done
  printf -v "${var}_s" '%s' "$best"
  printf -v "${var}_kb" '%s' "$kb"
}

row() {  # label bytes ours_s ours_kb ref_s ref_kb ref_name
  awk -v l="$1" -v b="$2" -v os="$3" -v ok="$4" -v rs="$5" -v rk="$6" -v rn="$7" 'BEGIN {
    if (os < 0.005) os = 0.005; if (rs < 0.005) rs = 0.005
    printf "%-32s %6.3f s %6.0f MB/s %7d KB   %-5s %6.3f s %6.0f MB/s %7d KB   speed %.2fx of %s\n",
           l, os, b / 1e6 / os, ok, rn, rs, b / 1e6 / rs, rk, rs / os, rn }'
}

run_case() {  # label count size
  local label=$1 count=$2 size=$3 d=$work/$2
  mkdir -p "$d/src"
  "$bench" gen "$d/src" "$count" "$size" "$d/info.txt" "$d/list.txt" "$d/merge.txt"
  local bytes=$((count * size))
  xargs -a "$d/list.txt" cat >/dev/null  # the same warm cache for both

  BEFORE="rm -f '$d/pkg'"
  measure pack "$bench" pack "$d/info.txt" "$d/pkg"
  BEFORE="rm -f '$d/joined'"
  measure cat sh -c "xargs -a '$d/list.txt' cat >'$d/joined'"
  BEFORE="rm -f '$d/merged'"
  measure merge "$bench" merge "$d/merge.txt" "$d/merged"
  cmp "$d/joined" "$d/merged"
  if [ -n "${OLD_BENCH:-}" ]; then
    BEFORE="rm -rf '$d/out' '$d/listing.txt'; mkdir '$d/out'"
    measure old "$(realpath "$OLD_BENCH")" unpack "$d/pkg" "$d/listing.txt" "$d/out"
  fi
  BEFORE="rm -rf '$d/out' '$d/listing.txt'; mkdir '$d/out'"
  measure unpack "$bench" unpack "$d/pkg" "$d/listing.txt" "$d/out"
  BEFORE="rm -rf '$d/pieces'; mkdir '$d/pieces'"
  measure split split -b "$size" -a 6 -d "$d/joined" "$d/pieces/x"
  BEFORE="rm -rf '$d/pieces'; mkdir '$d/pieces'"
  measure flushed sh -c "split -b '$size' -a 6 -d '$d/joined' '$d/pieces/x' && '$bench' flush '$d/pieces'"

  "$bench" verify "$d/list.txt" "$d/listing.txt" >/dev/null
  echo "$label ($bytes bytes of file data)"
  row "  pack (fnPackFile) vs cat" "$bytes" "$pack_s" "$pack_kb" "$cat_s" "$cat_kb" cat
  row "  merge (MergeFiles) vs cat" "$bytes" "$merge_s" "$merge_kb" "$cat_s" "$cat_kb" cat
  row "  unpack (fnUnPackFile) vs split" "$bytes" "$unpack_s" "$unpack_kb" "$split_s" "$split_kb" split
  row "  unpack vs split + flush" "$bytes" "$unpack_s" "$unpack_kb" "$flushed_s" "$flushed_kb" flush
  if [ -n "${OLD_BENCH:-}" ]; then
    row "  unpack (OLD_BENCH) vs split + flush" "$bytes" "$old_s" "$old_kb" "$flushed_s" "$flushed_kb" flush
  fi
  rm -rf "$d"
}

cases=${CASES:-abd}
[[ $cases == *a* ]] && run_case "(a) 8 files of 128 MiB" 8 $((128 * 1024 * 1024))
[[ $cases == *b* ]] && run_case "(b) 10000 files of 10 KiB" 10000 10240
[[ $cases == *c* ]] && run_case "(c) 100000 files of 10 KiB" 100000 10240
[[ $cases == *d* ]] && run_case "(d) 8 files of 32 MiB" 8 $((32 * 1024 * 1024))
exit 0
