#!/usr/bin/env bash
# End-to-end test of the POSIX metadata beside a set ($fsposix, $fsxattr): the real programs on
# real trees, compared with the system's own tools (stat, getfattr, getfacl).
# Usage: posixMetadataTest.sh SNAPSHOT RESTORE [CASE...]
# Cases: roundtrip (root), nonroot (root, restores as uid 65534), rewritten, unchanged, crafted,
# absent. Without CASE all run. Exit 77 (skipped) when the file system lacks user xattrs.
set -euo pipefail
snapshot=$(realpath "$1")
restore=$(realpath "$2")
shift 2
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(roundtrip nonroot rewritten unchanged crafted absent diverged)

work=$(mktemp -d "${TMPDIR:-/tmp}/posixmeta.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
if ! touch "$work/probe" || ! setfattr -n user.probe -v 1 "$work/probe" 2>/dev/null; then
  echo "SKIP: $work does not support user extended attributes"
  exit 77
fi
rm -f "$work/probe"

fail() { echo "FAIL [$case]: $*" >&2; exit 1; }
hasCapability=
isRoot() { [ "$(id -u)" -eq 0 ]; }

# What the tests compare: type+mode, owner, group and link count of every entry; every
# extended attribute (ACLs and capabilities included) of every entry; the ACLs; which names
# share an inode.
describe() {
  local dir=$1 modeMask=${2:-}
  (
    cd "$dir"
    echo "== stat"
    find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r f; do
      if [ -n "$modeMask" ]; then
        printf '%s %x %s\n' "$f" $((0x$(stat -c '%f' -- "$f") & modeMask)) "$(stat -c '%u %g %h' -- "$f")"
      else
        stat -c '%n %f %u %g %h' -- "$f"
      fi
    done
    echo "== getfattr"
    find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r f; do
      getfattr -d -m - -h -e hex -- "$f" 2>/dev/null || true
    done
    echo "== getfacl"
    find . -mindepth 1 ! -type l | LC_ALL=C sort | while IFS= read -r f; do
      getfacl -p -n -- "$f" 2>/dev/null
    done
    echo "== inodes"
    find . -mindepth 1 ! -type d -printf '%i %p\n' | LC_ALL=C sort -k2 |
      awk '{ names[$1] = names[$1] " " $2 } END { for (i in names) print names[i] }' | LC_ALL=C sort
  )
}

# The tree of the round trip. Needs root for the owners and the capability.
makeTree() {
  local s=$1
  mkdir -p "$s"
  for m in 600 640 644 700 755; do echo "file $m" > "$s/f$m"; chmod "$m" "$s/f$m"; done
  echo "setuid" > "$s/f4755"; chmod 4755 "$s/f4755"
  mkdir "$s/d710" "$s/d1777" "$s/d2755" "$s/d700"
  chmod 710 "$s/d710"; chmod 1777 "$s/d1777"; chmod 2755 "$s/d2755"; chmod 700 "$s/d700"
  echo "in 710" > "$s/d710/inner"; chmod 640 "$s/d710/inner"
  echo "nobody's" > "$s/d1777/nobody"
  echo "staff's" > "$s/d2755/staff"
  chown 65534:65534 "$s/d1777/nobody"
  chown 0:50 "$s/d2755/staff"; chmod 664 "$s/d2755/staff"
  echo "xattr file" > "$s/xfile"; setfattr -n user.note -v "a value" "$s/xfile"
  setfattr -n user.bin -v 0x00ff10 "$s/xfile"
  mkdir "$s/xdir"; setfattr -n user.dirnote -v "dir value" "$s/xdir"
  echo "acl" > "$s/aclfile"; chmod 640 "$s/aclfile"; setfacl -m u:65534:r,g:50:rw "$s/aclfile"
  mkdir "$s/acldir"; setfacl -m u:65534:rx "$s/acldir"; setfacl -d -m g:50:rx "$s/acldir"
  echo "plain in acl dir" > "$s/acldir/plain"; setfacl -b "$s/acldir/plain"; chmod 644 "$s/acldir/plain"
  echo "cap" > "$s/capfile"; chmod 755 "$s/capfile"
  if setcap cap_net_raw+ep "$s/capfile"; then hasCapability=1; else
    echo "note: setcap refused here; the round trip goes without a file capability"
  fi
  echo "three names" > "$s/h3a"; ln "$s/h3a" "$s/h3b"; ln "$s/h3a" "$s/d700/h3c"
  echo "two names" > "$s/h2a"; chmod 640 "$s/h2a"; ln "$s/h2a" "$s/xdir/h2b"
  ln -s f644 "$s/link"; chown -h 65534:50 "$s/link"
}

runSnapshot() {  # SOURCE-DIR SET-DIR
  "$snapshot" "$1/" "$2" > "$2.out" 2> "$2.err" || fail "snapshot exit $? ($(cat "$2.err"))"
}

runRestore() {  # SET-DIR TARGET [as user 65534]
  local set=$1 target=$2 who=${3:-}
  mkdir -p "$target" "$target.cwd"
  if [ "$who" = nobody ]; then
    chown 65534:65534 "$target" "$target.cwd"
    (cd "$target.cwd" && setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$restore" "$set/" "$target" > out 2>&1) || fail "restore as 65534 exit $? ($(cat "$target.cwd/\$errors"))"
  else
    (cd "$target.cwd" && "$restore" "$set/" "$target" > out 2>&1) ||
      fail "restore exit $? ($(cat "$target.cwd/\$errors"))"
  fi
  [ ! -s "$target.cwd/\$errors" ] || fail "\$errors: $(cat "$target.cwd/\$errors")"
}

for case in "${cases[@]}"; do
  c=$work/$case
  mkdir -p "$c"
  case $case in
    roundtrip)
      isRoot || { echo "skip $case: needs root"; continue; }
      makeTree "$c/src"
      mkdir "$c/set"; runSnapshot "$c/src" "$c/set"
      runRestore "$c/set" "$c/dst"
      describe "$c/src" > "$c/want"; describe "$c/dst" > "$c/got"
      diff -u "$c/want" "$c/got" >&2 || fail "restored tree differs"
      [ -z "$hasCapability" ] || grep -q 'security.capability' "$c/got" ||
        fail "no capability in the comparison"
      grep -q 'user:65534:r--' "$c/got" || fail "no ACL in the comparison"
      ;;
    nonroot)
      isRoot || { echo "skip $case: needs root to set up"; continue; }
      makeTree "$c/src"
      mkdir "$c/set"; runSnapshot "$c/src" "$c/set"
      chmod -R a+rX "$c/set"
      runRestore "$c/set" "$c/dst" nobody
      # Modes without set-user-id, set-group-id and sticky (the owner is not restored) and
      # the user attributes must be kept; owner, group and capability are the restoring user's.
      describe "$c/src" 0xf1ff | sed -n '/^== stat/,/^== getfattr/p' | awk '{ print $1, $2 }' > "$c/want"
      describe "$c/dst" 0xf1ff | sed -n '/^== stat/,/^== getfattr/p' | awk '{ print $1, $2 }' > "$c/got"
      diff -u "$c/want" "$c/got" >&2 || fail "modes differ"
      for f in xfile xdir; do
        [ "$(cd "$c/src" && getfattr -d -m user. -e hex -- $f)" = "$(cd "$c/dst" && getfattr -d -m user. -e hex -- $f)" ] ||
          fail "user attributes of $f differ"
      done
      [ "$(stat -c %u "$c/dst/d1777/nobody")" = 65534 ] || fail "owner not the restoring user"
      [ "$(stat -c %i "$c/dst/h3a")" = "$(stat -c %i "$c/dst/d700/h3c")" ] || fail "hard link lost"
      ;;
    rewritten)
      # Content rewritten with its size and last-write time put back is read again.
      mkdir -p "$c/src"; echo "first content" > "$c/src/f"; echo "other" > "$c/src/g"
      mkdir "$c/set1" "$c/set2"; runSnapshot "$c/src" "$c/set1"
      touch -r "$c/src/f" "$c/stamp"
      sleep 0.02
      echo "newer content" > "$c/src/f"; touch -r "$c/stamp" "$c/src/f"
      for s in fshash fsnames fsnodes fstruct fsposix fsxattr; do
        cp "$c/set1/\$$s" "$c/set2/\$${s}_0"
      done
      cp "$c/set1/\$content" "$c/set2/\$content_prev"
      runSnapshot "$c/src" "$c/set2"
      grep -q 'inherited file: "\\g"' "$c/set2.out" || fail "unchanged file not taken over"
      ! grep -q 'inherited file: "\\f"' "$c/set2.out" || fail "rewritten file taken over"
      cat "$c/set1/\$content" "$c/set2/\$content" > "$c/chain" && mkdir "$c/whole" &&
        for s in fsnames fsnodes fstruct fsposix fsxattr; do cp "$c/set2/\$$s" "$c/whole/"; done &&
        mv "$c/chain" "$c/whole/\$content"
      runRestore "$c/whole" "$c/dst"
      cmp "$c/src/f" "$c/dst/f" || fail "restored file lacks the new content"
      ;;
    unchanged)
      mkdir -p "$c/src/a/b"; echo 1 > "$c/src/a/b/one"; echo 2 > "$c/src/a/two"
      setfattr -n user.k -v v "$c/src/a/two"; ln "$c/src/a/two" "$c/src/a/b/twin"
      # Directories are taken over whole on an unchanged access time: listing them once first
      # moves it past their change time (relatime), so the first run does not move it again.
      sleep 0.02; ls -R "$c/src" > /dev/null
      mkdir "$c/set1" "$c/set2"; runSnapshot "$c/src" "$c/set1"
      for s in fshash fsnames fsnodes fstruct fsposix fsxattr; do
        cp "$c/set1/\$$s" "$c/set2/\$${s}_0"
      done
      runSnapshot "$c/src" "$c/set2"
      grep -q 'inherited dir: "\\a"' "$c/set2.out" || fail "unchanged tree not taken over whole"
      [ "$(stat -c %s "$c/set2/\$content")" = 0 ] || fail "unchanged tree stored content again"
      # The replayed records are the previous set's: a restore of the second set is exact.
      cp "$c/set1/\$content" "$c/set2/\$content"
      runRestore "$c/set2" "$c/dst"
      describe "$c/src" > "$c/want"; describe "$c/dst" > "$c/got"
      if isRoot; then diff -u "$c/want" "$c/got" >&2 || fail "restored tree differs"; fi
      ;;
    crafted)
      # Metadata that does not match the set is ignored with one line: no mode, no link.
      mkdir -p "$c/src"; echo x > "$c/src/a"; chmod 4777 "$c/src/a"; ln "$c/src/a" "$c/src/b"
      mkdir "$c/set"; runSnapshot "$c/src" "$c/set"
      for variant in fewer header; do
        v=$c/set-$variant; cp -r "$c/set" "$v"
        if [ $variant = fewer ]; then
          truncate -s -80 "$v/\$fsposix"
        else
          printf 'XNPOSIX' | dd of="$v/\$fsposix" conv=notrunc status=none
        fi
        mkdir -p "$v.dst" "$v.cwd"
        (cd "$v.cwd" && "$restore" "$v/" "$v.dst" > out 2>&1) && fail "$variant: exit 0 despite the \$errors line"
        [ "$(wc -l < "$v.cwd/\$errors")" = 1 ] || fail "$variant: \$errors: $(cat "$v.cwd/\$errors")"
        grep -q '^stream error: \$fsposix does not match the set' "$v.cwd/\$errors" || fail "$variant: line"
        [ "$(stat -c %h "$v.dst/a")" = 1 ] || fail "$variant: hard link made"
        [ $(( 0$(stat -c %a "$v.dst/a") & 07000 )) = 0 ] || fail "$variant: special mode bits applied"
      done
      ;;
    diverged)
      # Two records that claim one inode but hold different content (a file changed while the
      # snapshot ran, a damaged set): each name gets its own content, no link.
      mkdir -p "$c/src"; echo first > "$c/src/a"; echo "second, longer" > "$c/src/b"
      mkdir "$c/set"; runSnapshot "$c/src" "$c/set"
      ia=$(($(grep -nx a "$c/set/\$fsnames" | cut -d: -f1) - 1))
      ib=$(($(grep -nx b "$c/set/\$fsnames" | cut -d: -f1) - 1))
      # nlink, dev and ino (bytes 16..39 of a record) of a's record copied into b's, nlink 2.
      dd if="$c/set/\$fsposix" of="$c/ident" bs=1 skip=$((16 + 80 * ia + 16)) count=24 status=none
      printf '\002' | dd of="$c/ident" conv=notrunc status=none
      for i in $ia $ib; do
        dd if="$c/ident" of="$c/set/\$fsposix" bs=1 seek=$((16 + 80 * i + 16)) conv=notrunc \
          status=none
      done
      runRestore "$c/set" "$c/dst"
      [ "$(cat "$c/dst/a")" = first ] || fail "a: $(cat "$c/dst/a")"
      [ "$(cat "$c/dst/b")" = "second, longer" ] || fail "b restored with another name's content"
      [ "$(stat -c %h "$c/dst/b")" = 1 ] || fail "names of different content linked"
      ;;
    absent)
      # Without $fsposix restore does what it always did: the umask's modes, no links.
      mkdir -p "$c/src"; echo x > "$c/src/a"; chmod 600 "$c/src/a"; ln "$c/src/a" "$c/src/b"
      mkdir "$c/set"; runSnapshot "$c/src" "$c/set"
      rm "$c/set/\$fsposix" "$c/set/\$fsxattr"
      (umask 022; runRestore "$c/set" "$c/dst")
      [ "$(stat -c %a "$c/dst/a")" = 644 ] || fail "mode $(stat -c %a "$c/dst/a") without \$fsposix"
      [ "$(stat -c %h "$c/dst/a")" = 1 ] || fail "hard link without \$fsposix"
      ;;
    *) fail "unknown case" ;;
  esac
  echo "ok $case"
done
