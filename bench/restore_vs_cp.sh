#!/usr/bin/env bash
# Times restore against `cp -a` on the same tree in the same run.
#
# Builds a tree of about a gigabyte (copies of /usr/lib/gcc, /usr/include, /usr/share/doc and
# two large random files), takes a snapshot of it, then alternately restores the set into an
# empty directory and copies the tree with `cp -a`, ROUNDS times each (default 5). Prints the
# best and the median time of each, and the ratio cp time / restore time for both (goal: at
# least 1.3, with restore verifying every file's checksums as it writes it, as it always does). The machine's write-back makes single rounds vary a lot; the median is the figure
# to trust. Both read
# from the page cache (the set was just written, the tree just copied), and neither run's
# write-back is timed: `sync` runs before each timed command.
#
# Usage: bench/restore_vs_cp.sh [work-dir]     (ROUNDS=n to change the number of rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
rounds=${ROUNDS:-5}
bench_build bench-restore snapshot restore
snapshot=$build/bin/snapshot
restore=$build/bin/restore

bench_work "${1:-}"
mkdir -p "$work/src" "$work/set"

echo "building the tree in $work/src"
for d in /usr/lib/gcc /usr/include /usr/share/doc; do
  [ -d "$d" ] && cp -a "$d" "$work/src/$(basename "$d")"
done
head -c $((128 * 1048576)) /dev/urandom > "$work/src/large-1.bin"
head -c $((96 * 1048576)) /dev/urandom > "$work/src/large-2.bin"
tree_summary

echo "snapshot"
"$snapshot" "$work/src/" "$work/set" >/dev/null
echo "set: $(( $(stat -c %s "$work/set/\$content") / 1048576 )) MiB of content"

times_restore=()
times_cp=()
for ((i = 1; i <= rounds; i++)); do
  rm -rf "$work/dst-restore" "$work/dst-cp" "$work/\$errors"
  mkdir "$work/dst-restore"
  sync
  t0=$(now)
  (cd "$work" && "$restore" "$work/set/" "$work/dst-restore" >/dev/null)
  t1=$(now)
  sync
  t2=$(now)
  cp -a "$work/src" "$work/dst-cp"
  t3=$(now)
  r=$(calc "$t1 - $t0")
  c=$(calc "$t3 - $t2")
  printf 'round %d: restore %.3f s, cp -a %.3f s\n' "$i" "$r" "$c"
  times_restore+=("$r")
  times_cp+=("$c")
  chmod -R u+w "$work/dst-restore" "$work/dst-cp"
done
if [ -s "$work/\$errors" ]; then
  echo "restore logged errors:"; head "$work/\$errors"; exit 1
fi
diff -r --no-dereference "$work/src" "$work/dst-restore" >/dev/null && echo "restored tree equals the source"

mib=$(calc "$bytes / 1048576")
for what in best median; do
  r=$($what "${times_restore[@]}")
  c=$($what "${times_cp[@]}")
  printf '%-6s restore %.3f s (%.0f MiB/s), cp -a %.3f s (%.0f MiB/s): cp -a time / restore time = %.2f\n' \
    "$what" "$r" "$(calc "$mib / $r")" "$c" "$(calc "$mib / $c")" "$(calc "$c / $r")"
done
echo "goal: cp -a time / restore time >= 1.30 (restore verifies every file's checksums)"
