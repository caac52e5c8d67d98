#!/usr/bin/env bash
# Set metadata in compressed repositories: the bytes an unchanged backup adds to the repository
# (all its files, du -sb), with --compression off and default side by side, on a tree of FILES
# small files (one chunk each, 1,000 to a directory). For each setting: a first backup, then
# ROUNDS unchanged backups, each with its time and the bytes it added; then the time of
# `snapchain ls` of the oldest set (decoded through the whole run of deltas) and of the newest
# (plain). The difference between the unchanged backups' times of the two settings is the cost of
# compressing the previous set's metadata. Timings depend on the machine's load: the load average
# is printed. BIN=dir uses the programs in dir instead of a Release build of its own.
# Usage: [FILES=1000000] [ROUNDS=3] [SETTINGS="off default"] [BIN=build/rel/bin] bench/metadata.sh [work-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
if [ -n "${BIN:-}" ]; then
  bin=$(cd "$BIN" && pwd)
else
  bench_build bench-metadata snapchain snapshot snapshot-full restore
  bin=$build/bin
fi
FILES=${FILES:-1000000}
ROUNDS=${ROUNDS:-3}

bench_work "${1:-}"
if [ ! -d "$work/tree" ]; then
  small_file_tree "$work/tree" "$FILES" text
fi
echo "tree: $FILES files in $(find "$work/tree" -type d | wc -l) directories"
export SNAPCHAIN_BIN=$bin
for s in ${SETTINGS:-off default}; do
  repo=$work/repo-$s
  rm -rf "$repo"
  t0=$(now); "$bin/snapchain" backup "$repo" "$work/tree/" --compression "$s" --quiet; t1=$(now)
  echo "$s: first backup $(elapsed "$t0" "$t1") s, repository $(du -sb "$repo" | cut -f1) bytes," \
    "set 1 metadata $(du -cb "$repo"/sets/1/\$fs* | tail -1 | cut -f1) bytes"
  for ((i = 1; i <= ROUNDS; i++)); do
    before=$(du -sb "$repo" | cut -f1)
    t0=$(now); "$bin/snapchain" backup "$repo" "$work/tree/" --compression "$s" --quiet; t1=$(now)
    after=$(du -sb "$repo" | cut -f1)
    echo "$s: unchanged backup $i: $(elapsed "$t0" "$t1") s, added $((after - before)) bytes"
  done
  for n in 1 $((ROUNDS + 1)); do
    t0=$(now); "$bin/snapchain" ls "$repo" "$n" > /dev/null; t1=$(now)
    echo "$s: ls of set $n: $(elapsed "$t0" "$t1") s"
  done
  ls -l "$repo/sets/1" "$repo/sets/2" | grep -v '^total'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
