#!/usr/bin/env bash
# Times incremental runs of `snapshot`:
#   1. a first snapshot of a real tree (copies of /usr/lib/gcc, /usr/include, /usr/share/doc
#      and /usr/share/locale: several hundred MB, tens of thousands of files),
#   2. a second snapshot of the unchanged tree with the previous set in place as the _0 streams
#      (and $fsposix_0, $fsxattr_0 where the build writes POSIX metadata),
#   3. one pass of `find` over the same tree, for comparison,
#   4. the load of a synthetic previous set of one million nodes (a run over an empty source,
#      so nothing but the load and the empty walk is timed).
# Usage: bench/incremental.sh [work-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/common.sh
bench_build bench-snapshot snapshot
snapshot=$build/bin/snapshot

bench_work "${1:-}"
mkdir -p "$work/src"
for d in /usr/lib/gcc /usr/include /usr/share/doc /usr/share/locale; do
  [ -d "$d" ] && [ ! -e "$work/src/$(basename "$d")" ] && cp -a "$d" "$work/src/$(basename "$d")"
done
echo "tree: $(find "$work/src" -type f | wc -l) files, $(find "$work/src" -type d | wc -l) directories, $(($(du -sb "$work/src" | cut -f1) / 1048576)) MiB"


rm -rf "$work/set1" "$work/set2" && mkdir -p "$work/set1" "$work/set2"
sync
t0=$(now); "$snapshot" "$work/src/" "$work/set1" >/dev/null; t1=$(now)
first=$(elapsed "$t0" "$t1")
cp "$work/set1/\$fshash" "$work/set2/\$fshash_0"
for s in fsnames fsnodes fstruct; do cp "$work/set1/\$$s" "$work/set2/\$${s}_0"; done
# The POSIX metadata, where the build writes it: inode and change time of every file are then
# compared too.
for s in fsposix fsxattr; do
  [ ! -e "$work/set1/\$$s" ] || cp "$work/set1/\$$s" "$work/set2/\$${s}_0"
done
sync
t0=$(now); "$snapshot" "$work/src/" "$work/set2" > "$work/second.out"; t1=$(now)
second=$(elapsed "$t0" "$t1")
# Figures that do not depend on the machine's load: the minor page faults (each a first touch of
# a page of memory) and the peak resident size of the same run once more (it writes the same
# streams over the first run's).
faults=
if [ -x /usr/bin/time ]; then
  faults=$(/usr/bin/time -f '%R minor page faults, peak RSS %M KiB' "$snapshot" "$work/src/" \
             "$work/set2" 2>&1 >/dev/null | tail -n 1)
fi
# The same second run with every directory walked (no directory access time matches, as
# snapchain arranges), so that every file is taken over one by one.
rm -rf "$work/set3" && mkdir -p "$work/set3"
cp "$work/set2/"\$f*_0 "$work/set3/"
python3 - "$work/set3/\$fsnodes_0" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
for at in range(0, len(data) - 47, 48):
    if data[at + 6] & 0x10:
        data[at + 24:at + 32] = b"\xff" * 8
open(path, "wb").write(data)
PY
t0=$(now); "$snapshot" "$work/src/" "$work/set3" > "$work/third.out"; t1=$(now)
walked=$(elapsed "$t0" "$t1")
t0=$(now); find "$work/src" >/dev/null; t1=$(now)
findTime=$(elapsed "$t0" "$t1")
echo "first snapshot:  ${first} s"
# The progress line ends in a carriage return, and an "inherited" line may follow it directly.
inherited() { tr '\r' '\n' < "$2" | grep -c "^inherited $1" || true; }
echo "second snapshot: ${second} s ($(inherited file "$work/second.out") files and $(inherited dir "$work/second.out") directories taken over; new content $(stat -c %s "$work/set2/\$content") bytes)"
[ -z "$faults" ] || echo "second snapshot again: $faults"
echo "second snapshot, every directory walked: ${walked} s ($(inherited file "$work/third.out") files taken over one by one)"
echo "find over the tree: ${findTime} s"

# A previous set of one million nodes: 1,000 directories of 999 files each, every file with
# one extent.
mkdir -p "$work/big" "$work/empty"
python3 - "$work/big" <<'PY'
import struct, sys
out = sys.argv[1]
names, nodes, extents = [], [], []
for d in range(1000):
    names.append(b"dir%04d\n" % d)
    nodes.append(struct.pack("<IBBHQQQIIII", 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0))
    for f in range(999):
        names.append(b"file%04d.txt\n" % f)
        sofs = len(extents) * 10
        nodes.append(struct.pack("<IBBHQQQIIII", 1000, 0, 1, 0x80, 1, 2, 3, 7, 8, sofs, 10))
        extents.append(struct.pack("<IIH", 1000, 0, 0))
open(out + "/$fsnames_0", "wb").write(b"".join(names))
open(out + "/$fsnodes_0", "wb").write(b"".join(nodes))
open(out + "/$fstruct_0", "wb").write(b"".join(extents))
PY
t0=$(now); "$snapshot" "$work/empty/" "$work/big" | head -n 1; t1=$(now)
echo "run with a previous set of 1,000,000 nodes (load + empty walk): $(elapsed "$t0" "$t1") s"
