#!/usr/bin/env bash
# Builds the programs if needed, makes a small sample tree, snapshots it, restores it into an
# empty directory and shows that both trees are equal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target snapshot restore nodedump >/dev/null
bin=$PWD/build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/sample/docs/empty" "$work/set" "$work/restored"
printf 'hello, snapshot\n' > "$work/sample/docs/hello.txt"
head -c 300000 /dev/urandom > "$work/sample/random.bin"
cp "$work/sample/random.bin" "$work/sample/docs/copy-of-random.bin"
: > "$work/sample/empty-file"

echo "--- snapshot $work/sample/ $work/set"
"$bin/creator/snapshot" "$work/sample/" "$work/set"
echo
echo "--- the set (the copy of random.bin added no content)"
ls -l "$work/set"
echo "--- nodedump $work/set/\$fsnodes"
"$bin/nodedump/nodedump" "$work/set/\$fsnodes"
echo "--- restore $work/set/ $work/restored"
(cd "$work" && "$bin/restore/restore" "$work/set/" "$work/restored" | tail -n 3)
echo
echo "--- comparing the trees"
diff -r "$work/sample" "$work/restored" && echo "restored tree is identical"
