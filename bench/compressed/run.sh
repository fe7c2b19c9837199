#!/usr/bin/env bash
# Compressed packing and unpacking of (a) 8 files of 128 MiB and (b) 1,000
# files of 10 KiB, against running the same gzip program directly on the
# same files in the same run: "gzip -9" on each file for packing, "gzip -d"
# on each compressed file for unpacking, one process per file either way.
# Prints the seconds of each, our time as a multiple of gzip's own (the
# overhead of the copies and of the package beyond the program's work), and
# for (b) the cost per file. Best of REPEAT runs (default 2).
#   bench/compressed/run.sh [directory for the temporary files, default /tmp]
# Needs about 6 GiB free there; everything is removed afterwards. BUILD
# names the build tree (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
repeat=${REPEAT:-2}
build=${BUILD:-build}  # the optimised build tree to use
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target package_bench compressed_bench >/dev/null
gen=$root/$build/bench/package/package_bench
bench=$root/$build/bench/compressed/compressed_bench
gzip=$(command -v gzip)

base=${1:-/tmp}
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((6 * 1024 * 1024)) ]; then
  echo "need 6 GiB free in $base" >&2
  exit 1
fi
work=$(mktemp -d "$base/plinkard-compressed-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure VAR COMMAND...: best elapsed seconds into VAR_s. BEFORE (a shell
# snippet) runs before each repetition, untimed.
measure() {
  local var=$1
  shift
  local best="" secs i
  for ((i = 0; i < repeat; i++)); do
    eval "$BEFORE"
    sync
    /usr/bin/time -f "%e" -o "$work/time" "$@"
    read -r secs <"$work/time"
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
  done
  printf -v "${var}_s" '%s' "$best"
}

row() {  # label count ours_s ref_s
  awk -v l="$1" -v n="$2" -v os="$3" -v rs="$4" 'BEGIN {
    if (os < 0.005) os = 0.005; if (rs < 0.005) rs = 0.005
    printf "%-34s ours %8.2f s   gzip %8.2f s   %.2fx of gzip   %.2f ms vs %.2f ms a file\n",
           l, os, rs, os / rs, os * 1000 / n, rs * 1000 / n }'
}

run_case() {  # label count size
  local label=$1 count=$2 size=$3 d=$work/$2
  mkdir -p "$d/src" "$d/ref"
  "$gen" gen "$d/src" "$count" "$size" "$d/info.txt" "$d/list.txt" "$d/merge.txt"
  xargs -a "$d/list.txt" cat >/dev/null  # the same warm cache for both
  cd "$d"

  BEFORE="rm -f '$d/pkg'"
  measure pack "$bench" pack "$d/info.txt" "$d/pkg"
  # The reference leaves each compressed file beside a copy of the list's
  # files in ref/, as our packing leaves its copies in the current directory.
  BEFORE="rm -f '$d'/ref/*"
  measure gzip sh -c "sed 's|.*/|$d/ref/|' '$d/list.txt' | paste -d ' ' '$d/list.txt' - |
                      while read -r from to; do '$gzip' -9 -c \"\$from\" >\"\$to.gz\"; done"

  BEFORE="rm -rf '$d/out' '$d/listing.txt'; mkdir '$d/out'"
  measure unpack "$bench" unpack "$d/pkg" "$d/listing.txt" "$d/out"
  BEFORE="rm -rf '$d/plain'; mkdir '$d/plain'"
  measure gunzip sh -c "for f in '$d'/ref/*.gz; do b=\${f##*/}; '$gzip' -d -c \"\$f\" >'$d/plain/'\"\${b%.gz}\"; done"

  "$gen" verify "$d/list.txt" "$d/listing.txt" >/dev/null
  cd "$work"
  echo "$label"
  row "  pack (PackFileCompressed)" "$count" "$pack_s" "$gzip_s"
  row "  unpack (UnPackFileCompressed)" "$count" "$unpack_s" "$gunzip_s"
  rm -rf "$d"
}

cases=${CASES:-ab}
[[ $cases == *a* ]] && run_case "(a) 8 files of 128 MiB" 8 $((128 * 1024 * 1024))
[[ $cases == *b* ]] && run_case "(b) 1000 files of 10 KiB" 1000 10240
exit 0
