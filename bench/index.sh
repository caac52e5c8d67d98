#!/usr/bin/env bash
# The chain's index file ($fsindex_0, REPO/index) against the preload of $fshash_0, side by side
# in one run. Chunk lists are synthetic: $fshash_0 files of many millions of records written
# directly (random CRCs, every chunk 256 bytes long).
#   1. run start: snapshot over an empty source with a chain of START_CHUNKS chunks, preloaded
#      and with the index (time and peak anonymous memory; the one-time build of the index too);
#   2. new content: a 256 MiB file of random bytes (about 1.05 M new chunks) into a chain of
#      CHAIN_CHUNKS chunks, preloaded (once) and with the index (ROUNDS rounds, each from the
#      same index), against the same into an empty chain; then five extensions of the index
#      in a row, each by another 256 MiB of new content (at 66 M chunks the fifth merges the
#      log of heads into the table);
#   3. snapchain: an unchanged backup of a tree of FILES small files (about 8.5 chunks each),
#      with and without REPO/index, against one pass of `find -printf ''` over the tree.
# Peak anonymous memory is RssAnon (pages no file backs) summed over the processes, sampled
# every millisecond by bench/peakMemory.py; pages of the mapped index and chunk list are page
# cache and not counted. Timings depend on the machine's load: the load average is printed.
# Usage: [START_CHUNKS=201000000] [CHAIN_CHUNKS=66000000] [FILES=1000000] [ROUNDS=3]
#        bench/index.sh [work-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
bench_build bench-index snapshot snapchain restore snapshot-full
bin=$build/bin
measure() { python3 "$root/bench/peakMemory.py" "$@"; }

START_CHUNKS=${START_CHUNKS:-67000000}
CHAIN_CHUNKS=${CHAIN_CHUNKS:-66000000}
FILES=${FILES:-200000}
ROUNDS=${ROUNDS:-3}

bench_work "${1:-}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# make_chain FILE COUNT: COUNT records of random CRCs, each of a 256-byte chunk.
make_chain() {
  python3 - "$1" "$2" <<'PY'
import os, sys
path, count = sys.argv[1], int(sys.argv[2])
step = 10_000_000
with open(path, "wb") as f:
    left = count
    while left > 0:
        n = min(step, left)
        b = bytearray(os.urandom(n * 10))
        b[8::10] = bytes(n)            # length 256: low byte 0
        b[9::10] = b"\x01" * n         # high byte 1
        f.write(b)
        left -= n
PY
}

echo
echo "== 1. run start, $START_CHUNKS chunks in the chain, empty source"
mkdir -p "$work/empty" "$work/start"
make_chain "$work/start/\$fshash_0" "$START_CHUNKS"
: > "$work/start/\$fsindex_0"
echo "index build (once; preload + write): $(measure "$bin/snapshot" "$work/empty/" "$work/start")"
echo "index file: $(($(stat -c %s "$work/start/\$fsindex_0") / 1048576)) MiB, chunk list: $(($(stat -c %s "$work/start/\$fshash_0") / 1048576)) MiB"
mv "$work/start/\$fsindex_0" "$work/start/index.keep"
for i in 1 2; do
  echo "preload:    $(measure "$bin/snapshot" "$work/empty/" "$work/start")"
done
mv "$work/start/index.keep" "$work/start/\$fsindex_0"
for i in 1 2; do
  echo "index file: $(measure "$bin/snapshot" "$work/empty/" "$work/start")"
done
rm -rf "$work/start"

echo
echo "== 2. 256 MiB of new content into a chain of $CHAIN_CHUNKS chunks, $ROUNDS rounds"
mkdir -p "$work/new" "$work/chain"
for i in 1 2 3 4 5; do head -c 268435456 /dev/urandom > "$work/new/data$i.bin"; done
make_chain "$work/chain/\$fshash_0" "$CHAIN_CHUNKS"
: > "$work/chain/\$fsindex_0"
"$bin/snapshot" "$work/empty/" "$work/chain" >/dev/null  # builds the index
cp "$work/chain/\$fsindex_0" "$work/index.keep"
# run_new DIR: snapshot-full of the first 256 MiB file into DIR (its output removed after).
run_new() {
  mkdir -p "$work/src1" && ln -f "$work/new/data1.bin" "$work/src1/data.bin"
  sync
  measure "$bin/snapshot-full" "$work/src1/" "$1"
  rm -f "$1/\$content"
}
cat "$work/new/data1.bin" > /dev/null
mv "$work/chain/\$fsindex_0" "$work/chain/index.off"
echo "into the chain, preload (once): $(run_new "$work/chain")"
mv "$work/chain/index.off" "$work/chain/\$fsindex_0"
for i in $(seq "$ROUNDS"); do
  rm -rf "$work/into-empty"; mkdir "$work/into-empty"
  echo "round $i into an empty chain:   $(run_new "$work/into-empty")"
  cp "$work/index.keep" "$work/chain/\$fsindex_0"
  echo "round $i into the chain, index: $(run_new "$work/chain")"
done
# Five extensions in a row, each with 256 MiB of other new content: the first appends a segment
# (and its filter) to the index's log of heads, the next ones read the log and append theirs,
# and the one whose segment no longer fits merges the log into the table.
cp "$work/index.keep" "$work/chain/\$fsindex_0"
for i in 1 2 3 4 5; do
  mkdir -p "$work/step" && ln -f "$work/new/data$i.bin" "$work/step/data.bin"
  sync
  echo "extension $i in a row:          $(measure "$bin/snapshot-full" "$work/step/" "$work/chain") segments=$(od -An -tu4 -j20 -N4 "$work/chain/\$fsindex_0" | tr -d ' ')"
  cat "$work/chain/\$fshash" >> "$work/chain/\$fshash_0"
  rm -f "$work/chain/\$content"
done
rm -rf "$work/chain" "$work/new" "$work/into-empty" "$work/index.keep" "$work/src1" "$work/step"

echo
echo "== 3. snapchain, unchanged backup of $FILES files"
small_file_tree "$work/tree" "$FILES" random
SNAPCHAIN_BIN=$bin "$bin/snapchain" backup "$work/repo" "$work/tree/" --quiet
SNAPCHAIN_BIN=$bin "$bin/snapchain" backup "$work/repo" "$work/tree/" --quiet  # settles the times
echo "chunks in the repository: $(($(stat -c %s "$work/repo/hash") / 10))"
# Without the index: REPO/index is made an empty directory, which the creator cannot open as
# an index file, so it preloads the hash list and writes no index, as before the index existed.
for i in 1 2; do
  t0=$(now); find "$work/tree" -printf '' ; t1=$(now)
  echo "find -printf '':            seconds=$(elapsed "$t0" "$t1")"
  mv "$work/repo/index" "$work/index.keep"
  mkdir "$work/repo/index"
  echo "backup without the index:   $(SNAPCHAIN_BIN=$bin measure "$bin/snapchain" backup "$work/repo" "$work/tree/" --quiet)"
  rmdir "$work/repo/index"
  mv "$work/index.keep" "$work/repo/index"
  echo "backup with the index:      $(SNAPCHAIN_BIN=$bin measure "$bin/snapchain" backup "$work/repo" "$work/tree/" --quiet)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
