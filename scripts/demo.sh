#!/usr/bin/env bash
# Builds the five programs (in build/release/bin), makes a small sample tree, snapshots it,
# restores it into an empty directory and shows that both trees are equal; then keeps a chain of
# backups of the same tree with snapchain: backup, change a file, backup, list, restore the first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_FAULTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" \
  --target snapshot snapshot-full restore nodedump snapchain >/dev/null
bin=$PWD/build/release/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/sample/docs/empty" "$work/set" "$work/restored"
printf 'hello, snapshot\n' > "$work/sample/docs/hello.txt"
head -c 300000 /dev/urandom > "$work/sample/random.bin"
cp "$work/sample/random.bin" "$work/sample/docs/copy-of-random.bin"
: > "$work/sample/empty-file"

echo "--- snapshot $work/sample/ $work/set"
"$bin/snapshot" "$work/sample/" "$work/set"
echo
echo "--- the set (the copy of random.bin added no content)"
ls -l "$work/set"
echo "--- nodedump $work/set/\$fsnodes"
"$bin/nodedump" "$work/set/\$fsnodes"
echo "--- restore $work/set/ $work/restored"
(cd "$work" && "$bin/restore" "$work/set/" "$work/restored" | tail -n 3)
echo
echo "--- comparing the trees"
diff -r "$work/sample" "$work/restored" && echo "restored tree is identical"

repo=$work/repo
echo
echo "--- snapchain backup $repo $work/sample/"
"$bin/snapchain" backup "$repo" "$work/sample/"
echo
echo "--- a file changes; snapchain backup again (unchanged files are taken over)"
printf 'one more line\n' >> "$work/sample/docs/hello.txt"
"$bin/snapchain" backup "$repo" "$work/sample/"
echo
echo "--- snapchain list $repo"
"$bin/snapchain" list "$repo"
echo "--- snapchain restore $repo 1 $work/first"
"$bin/snapchain" restore "$repo" 1 "$work/first" | tail -n 1
echo
echo "--- docs/hello.txt in set 1, and now"
cat "$work/first/docs/hello.txt"
cat "$work/sample/docs/hello.txt"
