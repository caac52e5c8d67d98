#!/usr/bin/env bash
# Measures what worker threads buy, every figure side by side in one run: each round times all
# of the commands below one after the other on the same tree (warm page cache, `sync` before
# each timed command so that no one pays for another's write-back), and the table at the end
# gives the median of the rounds for each.
#
#   first snapshot        snapshot of the tree into an empty set directory (default threads)
#   cp -a                 copy of the tree
#   tar cf - | cat        the tree as one tar stream, thrown away
#   snapshot-full known   snapshot-full with the first set's $fshash as $fshash_0: every chunk is
#                         known, nothing new is stored; reported as GB/s of tree content
#   restore               restore of the first set into an empty directory
#   snapchain unchanged   `snapchain backup` of the unchanged tree into a repository that holds
#                         it already (it walks and examines every entry)
#   find -printf ''       one stat walk of the tree
#   2 cores               first snapshot under `taskset -c 0,1`, default threads and
#                         SNAPSHOT_THREADS=1
#   peak memory           maximum resident set of a first snapshot (/usr/bin/time)
#
# Usage: bench/parallel.sh [work-dir]    (ROUNDS=n, default 3; the tree is built in
# work-dir/src unless it holds one already; see bench_tree in bench/common.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
rounds=${ROUNDS:-3}
bench_build bench-parallel snapshot snapshot-full restore snapchain
bin=$build/bin
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "needs taskset (util-linux)" >&2; exit 1; }

bench_work "${1:-}"
bench_tree
echo "machine: $(nproc) usable processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

quiet() { "$@" >/dev/null; }
fresh() { chmod -R u+w "$@" 2>/dev/null || true; rm -rf "$@"; mkdir -p "$@"; }
first_snapshot() { "$bin/snapshot" "$work/src/" "$1" >/dev/null; }
tar_cat() { tar cf - -C "$work/src" . | cat >/dev/null; }
find_walk() { find "$work/src" -printf ''; }
restore_set() { (cd "$work/cwd" && "$bin/restore" "$work/set/" "$work/dst" >/dev/null); }
unchanged_backup() { "$bin/snapchain" backup "$work/repo" "$work/src/" --quiet >/dev/null; }

# The repository for the unchanged backups: its first set, and a second so that the access
# times the first one moved are settled.
rm -rf "$work/repo"
unchanged_backup
unchanged_backup

t_snap=() t_cp=() t_tar=() t_full=() t_restore=() t_chain=() t_find=() t_two=() t_one=() peak=()
mkdir -p "$work/cwd"
for ((i = 1; i <= rounds; i++)); do
  fresh "$work/set" "$work/dst-cp" "$work/full" "$work/dst" "$work/set2"
  rmdir "$work/dst-cp"
  timed t_snap first_snapshot "$work/set"
  timed t_cp cp -a "$work/src" "$work/dst-cp"
  timed t_tar tar_cat
  cp "$work/set/\$fshash" "$work/full/\$fshash_0"
  timed t_full quiet "$bin/snapshot-full" "$work/src/" "$work/full"
  timed t_restore restore_set
  timed t_chain unchanged_backup
  timed t_find find_walk
  timed t_two quiet taskset -c 0,1 "$bin/snapshot" "$work/src/" "$work/set2"
  fresh "$work/set2"
  timed t_one quiet env SNAPSHOT_THREADS=1 taskset -c 0,1 "$bin/snapshot" "$work/src/" "$work/set2"
  fresh "$work/set2"
  peak+=("$(/usr/bin/time -f %M "$bin/snapshot" "$work/src/" "$work/set2" 2>&1 >/dev/null | tail -1)")
  printf 'round %d: snapshot %.3f  cp -a %.3f  tar %.3f  full-known %.3f  restore %.3f  chain %.3f  find %.3f  2 cores %.3f / 1 thread %.3f  peak %d KiB\n' \
    "$i" "${t_snap[-1]}" "${t_cp[-1]}" "${t_tar[-1]}" "${t_full[-1]}" "${t_restore[-1]}" \
    "${t_chain[-1]}" "${t_find[-1]}" "${t_two[-1]}" "${t_one[-1]}" "${peak[-1]}"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

m() { median "$@"; }
s=$(m "${t_snap[@]}") c=$(m "${t_cp[@]}") tr=$(m "${t_tar[@]}") f=$(m "${t_full[@]}")
r=$(m "${t_restore[@]}") ch=$(m "${t_chain[@]}") fi=$(m "${t_find[@]}")
two=$(m "${t_two[@]}") one=$(m "${t_one[@]}") pk=$(m "${peak[@]}")
echo
echo "medians of $rounds rounds, tree $((bytes / 1048576)) MiB in $files files"
printf '| %-44s | %-28s | %-7s |\n' "measure" "measured (median)" "target"
printf '|---|---|---|\n'
ratio() { awk "BEGIN { printf \"%.2f (%.3f s / %.3f s)\", $1 / $2, $1, $2 }"; }
row() { printf '| %-44s | %-28s | %-7s |\n' "$1" "$2" "$3"; }
row "first snapshot / cp -a" "$(ratio "$s" "$c")" "<= 0.35"
row "first snapshot / tar cf - \| cat" "$(ratio "$s" "$tr")" "<= 0.6"
row "snapshot-full with every chunk known, GB/s" "$(awk "BEGIN { printf \"%.2f (%.3f s)\", $bytes / $f / 1e9, $f }")" ">= 3"
row "restore / cp -a" "$(ratio "$r" "$c")" "<= 0.35"
row "snapchain unchanged backup / find -printf ''" "$(ratio "$ch" "$fi")" "<= 1.0"
row "2 cores: first snapshot / SNAPSHOT_THREADS=1" "$(ratio "$two" "$one")" "<= 0.7"
row "peak memory of a first snapshot, MB" "$(awk "BEGIN { printf \"%.0f\", $pk * 1024 / 1e6 }")" "<= 300"
