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
  cmake --build "$dir" -j "$jobs" ${build_targets:+--target $build_targets}
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 \
    ${ctest_only:+-L "$ctest_only"} ${ctest_match:+-R "$ctest_match"} \
    ${ctest_skip:+-E "$ctest_skip"}
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_FAULTS=ON
# The compressed twins of the repository's failing-call and killed-backup tests repeat, under
# the sanitizers, code that their plain twins and the other compressed tests already run there;
# they run in the release suite, and leaving them out here saves minutes on two cores.
ctest_skip='CompressedFailedCallTest|KilledChainTest.*/default' \
  run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DSNAPSHOT_SANITIZE=ON -DSNAPSHOT_FAULTS=ON
# ThreadSanitizer: every program the chosen tests run works with eight threads, and a data race
# ends it (exit code 66), which fails its test. Chosen are the tests that run threads: the
# identity of sets and restored trees over thread counts (which runs both creators and restore
# on every kind of tree, with failures injected), the tree changed during runs, the parallel
# restore's ordering cases, the read-ahead pool and the platform layer's calls from several
# threads, the frame cache and the block cache restore's threads share, and a backup that
# compresses while its creator runs. Only what they need is built.
SNAPSHOT_THREADS=8 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build_targets='threadTests e2eTests creatorTests platformTests snapchainTests restoreTests snapshot snapshot-full restore nodedump snapchain' \
  ctest_only='^(e2eTests|threadTests|platformTests|creatorTests|snapchainTests|restoreTests)$' \
  ctest_match='WorkerThreads|ConcurrentCalls|ReadAheadPool|ParallelRestore|ThreadStress|ThreadIdentity|SharedFrameCache|FrameCacheAhead|FramePlan|OverlappedFramesEqual|BlockShare' \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPSHOT_TSAN=ON -DSNAPSHOT_FAULTS=ON
for extra in scripts/test-*.sh; do
  [ -x "$extra" ] || continue
  echo "=== $extra"
  "$extra"
done
echo "all test suites passed"
