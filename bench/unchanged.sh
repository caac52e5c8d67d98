#!/usr/bin/env bash
# An unchanged `snapchain backup` against one stat walk of the same tree, and where its time goes,
# side by side in one run: each round times, one after the other on the warm tree,
#
#   snapchain unchanged   `snapchain backup --quiet` of the tree into a repository that holds it
#   snapshot, N threads   the creator alone with the _0 streams snapchain hands it (the chain's
#                         index, hash list, names, nodes, extents, POSIX metadata) and the settings
#                         it runs the creator with (SNAPSHOT_WALK_EVERY_DIRECTORY=1, so that every
#                         directory is walked and every file taken over one by one, and
#                         SNAPSHOT_ENTRY_LINES=0)
#   snapshot, 1 thread    the same with SNAPSHOT_THREADS=1
#   find -printf ''       one walk of the tree that examines nothing beyond the listing
#
# and prints the medians; "snapchain's own" is the first minus the second. One more round
# measures the peak anonymous memory of the unchanged backup (bench/peakMemory.py).
#
# Usage: [FILES=n] bench/unchanged.sh [work-dir]    (ROUNDS=n, default 5)
#   without FILES the tree is the one of bench_tree (bench/common.sh); with FILES it is FILES
#   small files of random bytes, 1,000 to a directory (small_file_tree). An existing
#   work-dir/src and work-dir/repo are used as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
rounds=${ROUNDS:-5}
bench_build bench-unchanged snapshot snapshot-full snapchain
bin=$build/bin

bench_work "${1:-}"
if [ -n "${FILES:-}" ] && [ ! -d "$work/src" ]; then
  echo "making $FILES small files in $work/src"
  small_file_tree "$work/src" "$FILES" random
fi
if [ -n "${FILES:-}" ]; then
  tree_summary
else
  bench_tree
fi
echo "machine: $(nproc) usable processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"

backup() { "$bin/snapchain" backup "$work/repo" "$work/src/" --quiet >/dev/null; }
if [ ! -f "$work/repo/manifest" ]; then
  echo "first backup"
  backup
fi
# A second set, so that the access times the first walk moved are settled.
backup

# The creator's own directory, as snapchain prepares it (see Repository::prepareScratch).
alone=$work/alone
prepare_alone() {
  local set
  set=$work/repo/sets/$(ls "$work/repo/sets" | sort -n | tail -1)
  rm -rf "$alone"
  mkdir -p "$alone"
  ln "$work/repo/hash" "$alone/\$fshash_0"
  [ -f "$work/repo/index" ] && cp "$work/repo/index" "$alone/\$fsindex_0"
  for s in fsnames fsnodes fstruct fsposix fsxattr; do
    [ -f "$set/\$$s" ] && cp "$set/\$$s" "$alone/\$${s}_0"
  done
}

as_snapchain() { SNAPSHOT_WALK_EVERY_DIRECTORY=1 SNAPSHOT_ENTRY_LINES=0 "$@"; }
creator() { as_snapchain "$bin/snapshot" "$work/src/" "$alone" >/dev/null; }
creator_one() { SNAPSHOT_THREADS=1 as_snapchain "$bin/snapshot" "$work/src/" "$alone" >/dev/null; }
find_walk() { find "$work/src" -printf ''; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
t_chain=() t_alone=() t_one=() t_find=()
for ((i = 1; i <= rounds; i++)); do
  timed t_chain backup
  prepare_alone
  timed t_alone creator
  prepare_alone
  timed t_one creator_one
  timed t_find find_walk
  printf 'round %d: snapchain %.3f  snapshot %.3f  snapshot 1 thread %.3f  find %.3f\n' \
    "$i" "${t_chain[-1]}" "${t_alone[-1]}" "${t_one[-1]}" "${t_find[-1]}"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
memory=$(python3 "$root/bench/peakMemory.py" "$bin/snapchain" backup "$work/repo" "$work/src/" --quiet)

ch=$(median "${t_chain[@]}") al=$(median "${t_alone[@]}") one=$(median "${t_one[@]}")
fi=$(median "${t_find[@]}")
echo
echo "medians of $rounds rounds"
ratio() { awk "BEGIN { printf \"%.2f (%.3f s / %.3f s)\", $1 / $2, $1, $2 }"; }
printf '| %-40s | %-28s |\n' "measure" "median"
printf '|---|---|\n'
printf '| %-40s | %-28s |\n' "snapchain unchanged / find -printf ''" "$(ratio "$ch" "$fi")"
printf '| %-40s | %-28s |\n' "snapshot alone / find -printf ''" "$(ratio "$al" "$fi")"
printf '| %-40s | %-28s |\n' "snapshot alone, 1 thread / find" "$(ratio "$one" "$fi")"
printf '| %-40s | %-28s |\n' "snapchain's own steps" "$(calc "$ch - $al") s"
printf '| %-40s | %-28s |\n' "unchanged backup, one more run" "$memory"
