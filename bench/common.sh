# bench/common.sh - setup the benchmark scripts share; sourced by them after they have set
# `root` to the project directory, never run by itself.

# bench_build DIR TARGET...: a Release build of the TARGETs in $root/build/DIR; sets `build`.
bench_build() {
  build=$root/build/$1
  shift
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSNAPSHOT_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# bench_work [DIR]: sets `work` to DIR, or to a fresh temporary directory removed on exit.
bench_work() {
  work=${1:-}
  if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
  fi
}

# tree_summary: counts what lies under $work/src into `files`, `dirs`, `links` and `bytes`, and
# prints them.
tree_summary() {
  files=$(find "$work/src" -type f | wc -l)
  dirs=$(find "$work/src" -type d | wc -l)
  links=$(find "$work/src" -type l | wc -l)
  bytes=$(du -sb "$work/src" | cut -f1)
  echo "tree: $files files, $dirs directories, $links links, $((bytes / 1048576)) MiB"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# timed VAR command...: runs the command after a sync, appends its wall-clock seconds to the
# array named VAR.
timed() {
  local -n into=$1
  shift
  sync
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  into+=("$(calc "$t1 - $t0")")
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# best / median of the numbers given as arguments.
sorted() { printf '%s\n' "$@" | sort -g; }
best() { sorted "$@" | head -1; }
median() { sorted "$@" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# small_file_tree DIR FILES KIND: FILES small files in DIR, 1,000 to a directory (dNNNNN/fNNNNNNN).
# KIND random: 2,176 random bytes each (about 8.5 chunks of 256 bytes, none shared); KIND text:
# one short line each, naming the file.
small_file_tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, files, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
per_dir = 1000
for i in range(files):
    d = os.path.join(root, f"d{i // per_dir:05d}")
    if i % per_dir == 0:
        os.makedirs(d)
    with open(os.path.join(d, f"f{i:07d}"), "wb") as f:
        f.write(os.urandom(2176) if kind == "random" else f"file {i} of the metadata bench\n".encode())
PY
}

# bench_tree: fills $work/src (unless it holds something already) with copies of system trees of
# every kind of file a backup meets: compilers and libraries (/usr/lib/gcc), headers
# (/usr/include), documentation and man pages (/usr/share/doc, /usr/share/man) and sources
# (/usr/src); on a Debian machine about 800 MB in about 43,000 entries. Then reads it all once
# so that every timed run finds it in the page cache, and prints its summary.
bench_tree() {
  mkdir -p "$work/src"
  if [ -z "$(ls -A "$work/src")" ]; then
    echo "building the tree in $work/src"
    for d in /usr/lib/gcc /usr/include /usr/share/doc /usr/share/man /usr/src; do
      [ -d "$d" ] && cp -a "$d" "$work/src/$(basename "$d")"
    done
  fi
  tree_summary
  find "$work/src" -type f -exec cat {} + >/dev/null
}
