#!/usr/bin/env bash
# Compressed repositories against plain ones on the bench tree (copies of /usr/lib/gcc,
# /usr/include, /usr/share/doc and /usr/share/man): for each --compression setting, the time of
# a first backup, the bytes of the repository after it, the bytes an unchanged second backup
# adds, and the time of `snapchain restore` of the first set into an empty directory. Backups
# and restores of the settings alternate, ROUNDS times (default 3; `max` once), and the best
# and median are printed with the load average. Usage: bench/compression.sh [work-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
bench_build bench-compression snapchain snapshot snapshot-full restore
snapchain=$build/bin/snapchain

bench_work "${1:-}"
mkdir -p "$work/src"
for d in /usr/lib/gcc /usr/include /usr/share/doc /usr/share/man; do
  [ -d "$d" ] && [ ! -e "$work/src/$(basename "$d")" ] && cp -a "$d" "$work/src/$(basename "$d")"
done
tree_summary
settings=${SETTINGS:-off fast default max}
rounds=${ROUNDS:-3}
declare -A backupTimes restoreTimes
for ((i = 0; i < rounds; i++)); do
  for s in $settings; do
    [ "$s" = max ] && ((i > 0)) && continue
    repo=$work/repo-$s
    rm -rf "$repo" "$work/restored"
    sync
    t0=$(now); "$snapchain" backup "$repo" "$work/src/" --compression "$s" --quiet; t1=$(now)
    backupTimes[$s]+="$(elapsed "$t0" "$t1") "
    sync
    t0=$(now); "$snapchain" restore "$repo" 1 "$work/restored" --quiet; t1=$(now)
    restoreTimes[$s]+="$(elapsed "$t0" "$t1") "
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %14s %14s %16s %18s\n' setting "repo bytes" "unchanged adds" "backup best/med" "restore best/med"
for s in $settings; do
  repo=$work/repo-$s
  before=$(du -sb "$repo" | cut -f1)
  "$snapchain" backup "$repo" "$work/src/" --compression "$s" --quiet
  after=$(du -sb "$repo" | cut -f1)
  read -ra b <<< "${backupTimes[$s]}"
  read -ra r <<< "${restoreTimes[$s]}"
  printf '%-8s %14s %14s %8s/%-8s %8s/%-8s\n' "$s" "$before" "$((after - before))" \
    "$(best "${b[@]}")" "$(median "${b[@]}")" "$(best "${r[@]}")" "$(median "${r[@]}")"
done
