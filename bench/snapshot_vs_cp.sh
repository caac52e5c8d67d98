#!/usr/bin/env bash
# Times a first snapshot of a real tree against `cp -a` of the same tree, in the same run.
#
# Builds a tree of several hundred megabytes (copies of /usr/lib/gcc, /usr/include and
# /usr/share/doc), then alternately takes a first snapshot of it into an empty set directory
# (no $fshash_0, so every chunk is looked up and every new one written) and copies it with
# `cp -a`, ROUNDS times each (default 5). Prints the best and the median time of each and the
# ratio cp -a time / snapshot time (goal: at least 1.0, the snapshot no slower than the copy).
# Both read the tree from the page cache (it was just copied in), and neither run's write-back
# is timed: `sync` runs before each timed command.
#
# Usage: bench/snapshot_vs_cp.sh [work-dir]     (ROUNDS=n to change the number of rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
rounds=${ROUNDS:-5}
bench_build bench-snapshot snapshot
snapshot=$build/bin/snapshot

bench_work "${1:-}"
mkdir -p "$work/src"

echo "building the tree in $work/src"
for d in /usr/lib/gcc /usr/include /usr/share/doc; do
  [ -d "$d" ] && [ ! -e "$work/src/$(basename "$d")" ] && cp -a "$d" "$work/src/$(basename "$d")"
done
tree_summary
find "$work/src" -type f -exec cat {} + >/dev/null

times_snapshot=()
times_cp=()
for ((i = 1; i <= rounds; i++)); do
  rm -rf "$work/set" "$work/dst-cp"
  mkdir "$work/set"
  sync
  t0=$(now)
  "$snapshot" "$work/src/" "$work/set" >/dev/null
  t1=$(now)
  sync
  t2=$(now)
  cp -a "$work/src" "$work/dst-cp"
  t3=$(now)
  s=$(calc "$t1 - $t0")
  c=$(calc "$t3 - $t2")
  printf 'round %d: snapshot %.3f s, cp -a %.3f s\n' "$i" "$s" "$c"
  times_snapshot+=("$s")
  times_cp+=("$c")
  chmod -R u+w "$work/dst-cp"
done
content=$(stat -c %s "$work/set/\$content")
echo "set: $((content / 1048576)) MiB of content, $(stat -c %s "$work/set/\$fshash") bytes of \$fshash"

mib=$(calc "$bytes / 1048576")
for what in best median; do
  s=$($what "${times_snapshot[@]}")
  c=$($what "${times_cp[@]}")
  printf '%-6s snapshot %.3f s (%.0f MiB/s), cp -a %.3f s (%.0f MiB/s): cp -a time / snapshot time = %.2f\n' \
    "$what" "$s" "$(calc "$mib / $s")" "$c" "$(calc "$mib / $c")" "$(calc "$c / $s")"
done
echo "goal: cp -a time / snapshot time >= 1.00"
