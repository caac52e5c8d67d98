#!/usr/bin/env bash
# Cross-builds the programs and the test suites for 64-bit Windows with mingw-w64 and runs the
# tests under Wine, headless, in a throw-away Wine prefix. Installs the compilers and Wine when
# they are missing (as root). Exits non-zero on any failure.
#
# Usage: scripts/test-windows.sh [ctest arguments for the Windows suites, e.g. -R Win32]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
dir=build/test-windows

# Packages: the posix-threads variant of the cross compiler (the win32 variant lacks
# std::thread/std::mutex), wine64 for 64-bit programs and wine for the commands on PATH.
scripts/deps.sh g++-mingw-w64-x86-64-posix wine64 wine xz-utils

# Wine needs a UTF-8 locale for non-ASCII names; the prefix is private to this run.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/snapshot-wine.XXXXXX")
export WINEPREFIX
server_started=0
cleanup() {
  if ((server_started)); then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The prefix is made while the cross build runs (test discovery waits until ctest).
echo "=== wine prefix $WINEPREFIX"
(wineboot -i >/dev/null 2>&1; wineserver -w) &
boot=$!
server_started=1

# zstd for the Windows programs: there is no mingw package of the library, so its sources are
# compiled with the cross compiler. They come from Debian's source package (apt verifies the
# download against the signed archive index), fetched once into build/zstd-src.
zstd_src=$PWD/build/zstd-src
if [ ! -f "$zstd_src/lib/zstd.h" ]; then
  fetch=$(mktemp -d "${TMPDIR:-/tmp}/snapshot-zstd.XXXXXX")
  if ! (cd "$fetch" && apt-get source --download-only libzstd >/dev/null 2>&1); then
    # No source index yet: add one for the release the system runs, then fetch again.
    if [ "$(id -u)" -ne 0 ]; then
      echo "zstd sources: need a deb-src entry for apt (run as root once)" >&2
      exit 1
    fi
    . /etc/os-release
    cat > /etc/apt/sources.list.d/snapshot-deb-src.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq
    (cd "$fetch" && apt-get source --download-only libzstd >/dev/null)
  fi
  mkdir -p "$zstd_src"
  tar -xJf "$fetch"/libzstd_*.orig.tar.xz -C "$zstd_src" --strip-components=1
  rm -rf "$fetch"
fi

echo "=== $dir"
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DSNAPSHOT_ZSTD_SOURCE="$zstd_src" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_WERROR=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$dir" -j "$jobs"

wait "$boot"
# Keep one server for the whole run, and start Wine's background services now: they inherit the
# standard handles of the first Wine process, and ctest would wait on those pipes otherwise.
wineserver -p
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"

# The POSIX programs next to the Windows ones: the sets they make must agree, and each build
# must restore the other's sets. A small host build holds only what that suite needs.
host=build/test-windows-host
echo "=== $host (POSIX programs against $dir through Wine)"
cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_WERROR=ON \
  -DSNAPSHOT_WINDOWS_BIN="$PWD/$dir" >/dev/null
cmake --build "$host" -j "$jobs" --target crossBuildTests
ctest --test-dir "$host" -R '^CrossBuild\.' --output-on-failure -j "$jobs" --timeout 300
echo "windows test suites passed"
