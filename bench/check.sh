#!/usr/bin/env bash
# Times `snapchain check --read-data` (and the structure-only check) on a repository of three
# sets of the bench tree: copies of /usr/lib/gcc, /usr/include and /usr/share/doc plus two
# random files of 128 and 96 MiB, backed up, changed a little, and backed up twice more. The
# content is read from the page cache (one untimed pass first), so the figure is what the
# check itself costs per byte; ROUNDS=n rounds (default 5), best and median printed.
# Usage: bench/check.sh [work-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
bench_build bench-check snapchain snapshot snapshot-full restore
snapchain=$build/bin/snapchain

bench_work "${1:-}"
mkdir -p "$work/src"
for d in /usr/lib/gcc /usr/include /usr/share/doc; do
  [ -d "$d" ] && [ ! -e "$work/src/$(basename "$d")" ] && cp -a "$d" "$work/src/$(basename "$d")"
done
[ -e "$work/src/random1.bin" ] || head -c $((128 << 20)) /dev/urandom > "$work/src/random1.bin"
[ -e "$work/src/random2.bin" ] || head -c $((96 << 20)) /dev/urandom > "$work/src/random2.bin"
tree_summary

repo=$work/repo
rm -rf "$repo"
"$snapchain" backup "$repo" "$work/src/" >/dev/null 2>&1
head -c $((8 << 20)) /dev/urandom >> "$work/src/random2.bin"
"$snapchain" backup "$repo" "$work/src/" >/dev/null 2>&1
echo changed > "$work/src/changed.txt"
"$snapchain" backup "$repo" "$work/src/" >/dev/null 2>&1
content=$(stat -c %s "$repo/content")
echo "repository: 3 sets, $((content / 1048576)) MiB of content, $(($(stat -c %s "$repo/hash") / 10)) chunks"

"$snapchain" check "$repo" --read-data >/dev/null   # warm the page cache
rounds=${ROUNDS:-5}
data=() structure=()
for ((i = 0; i < rounds; i++)); do
  t0=$(now); "$snapchain" check "$repo" --read-data > "$work/check.out"; t1=$(now)
  data+=("$(elapsed "$t0" "$t1")")
  t0=$(now); "$snapchain" check "$repo" >/dev/null; t1=$(now)
  structure+=("$(elapsed "$t0" "$t1")")
done
tail -1 "$work/check.out"
b=$(best "${data[@]}") m=$(median "${data[@]}")
echo "check --read-data: best $b s ($(calc "$content / $b / 1e9") GB/s), median $m s ($(calc "$content / $m / 1e9") GB/s)"
echo "check (structure): best $(best "${structure[@]}") s, median $(median "${structure[@]}") s"
