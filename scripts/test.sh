#!/usr/bin/env bash
# Runs every test from nothing: installs what is missing, configures, builds, and runs the unit
# and end-to-end suites twice (an optimised build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer), then the end-to-end suites and the unit suites of the parts that
# run threads once more under ThreadSanitizer. Warnings are errors here. The test builds (with fault injection)
# live in build/test-*, apart from the programs a user builds. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

run_suite() {  # name, cmake options...
  local dir=build/test-$1
  shift
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja -DSNAPSHOT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 \
    ${ctest_only:+-L "$ctest_only"} ${ctest_skip:+-E "$ctest_skip"}
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_FAULTS=ON
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DSNAPSHOT_SANITIZE=ON -DSNAPSHOT_FAULTS=ON
# ThreadSanitizer: every program the chosen suites run works with eight threads, and a data race
# ends it (exit code 66), which fails its test. Chosen by executable (ctest labels): the
# end-to-end suites and the unit suites of the platform layer, the creators and restore; the
# kernels, the format, snapchain and the fuzz replays run no threads of their own. Left out too:
# the tests whose time goes into single-threaded reference computations in the test itself (on
# two cores they would add about a fifth to this part's time without running a program any
# differently).
SNAPSHOT_THREADS=8 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest_only='^(e2eTests|threadTests|posixMetadata|platformTests|creatorTests|restoreTests)$' \
  ctest_skip='FastChunker|ScatteredExtentsOverALargeContent|MixedTreeMatchesTheModel|ChainedRunsStoreEveryChunkOnce' \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_TSAN=ON -DSNAPSHOT_FAULTS=ON
for extra in scripts/test-*.sh; do
  [ -x "$extra" ] || continue
  echo "=== $extra"
  "$extra"
done
echo "all test suites passed"
