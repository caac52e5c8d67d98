#!/usr/bin/env bash
# Times `snapchain prune` of a repository with half of its sets forgotten:
#   1. a chain of SETS sets (default 8) of one source: a shared part (SHARED_MIB, default 256 MiB
#      of random files) that every set holds, and a file of its own (OWN_MIB, default 128 MiB of
#      random bytes) that only one set holds;
#   2. `snapchain forget` of every odd-numbered set;
#   3. `snapchain prune`, timed, with the kept content (what the new content stream holds)
#      divided by the time as the throughput; then every kept set is restored and compared.
# The content is in the page cache when the prune runs (it was just written). The prune ends
# with fsync of the new streams, so on a disk its time includes writing the kept content out;
# run with a work directory on tmpfs (/dev/shm) to time the prune's own work.
# Usage: bench/prune.sh [work-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
bench_build bench-prune snapchain snapshot snapshot-full restore
snapchain=$build/bin/snapchain

sets=${SETS:-8}
sharedMib=${SHARED_MIB:-256}
ownMib=${OWN_MIB:-128}
bench_work "${1:-}"
rm -rf "$work/src" "$work/repo" "$work/out"
mkdir -p "$work/src/shared"
for i in $(seq 1 $((sharedMib / 16))); do
  head -c $((16 << 20)) /dev/urandom > "$work/src/shared/part$i"
done
for n in $(seq 1 "$sets"); do
  head -c $((ownMib << 20)) /dev/urandom > "$work/src/own.bin"
  "$snapchain" backup "$work/repo" "$work/src/" | tail -1
  sums[$n]=$(md5sum < "$work/src/own.bin")
done
forget=$(seq 1 2 "$sets" | tr '\n' ' ')
"$snapchain" forget "$work/repo" $forget | tail -2
sync
contentBefore=$(stat -c %s "$work/repo/content")
t0=$(now); /usr/bin/time -f "%U %S" -o "$work/cpu" "$snapchain" prune "$work/repo"; t1=$(now)
seconds=$(elapsed "$t0" "$t1")
cpu=$(awk '{ print $1 + $2 }' "$work/cpu")
kept=$(stat -c %s "$work/repo/content")
echo "content: $((contentBefore / 1048576)) MiB before, $((kept / 1048576)) MiB kept"
echo "prune: $seconds s ($cpu s of CPU), $(calc "$kept / $seconds / 1e9") GB/s of kept content"
# For comparison: one synced copy of as many bytes on the same file system.
t0=$(now); dd if="$work/repo/content" of="$work/copy" bs=1M conv=fsync status=none; t1=$(now)
rm -f "$work/copy"
copySeconds=$(elapsed "$t0" "$t1")
echo "dd conv=fsync of the kept content: $copySeconds s, $(calc "$kept / $copySeconds / 1e9") GB/s"
# Every kept set restores as it was.
for n in $(seq 2 2 "$sets"); do
  rm -rf "$work/out"
  "$snapchain" restore "$work/repo" "$n" "$work/out" >/dev/null
  [ "$(md5sum < "$work/out/own.bin")" = "${sums[$n]}" ]
  diff -r "$work/out/shared" "$work/src/shared" >/dev/null
done
echo "every kept set restored equal"
