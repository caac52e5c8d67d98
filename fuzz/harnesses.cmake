# fuzz/harnesses.cmake - the fuzz harnesses and the libraries each one needs. Included by
# fuzz/CMakeLists.txt (libFuzzer builds) and tests/fuzz/CMakeLists.txt (regression replay), so
# both build the same list. Harness <name> is fuzz/<name>Fuzz.cpp; its seeds are in
# fuzz/corpus/<name>/, inputs that once failed in fuzz/findings/<name>/.
set(SNAPSHOT_FUZZ_HARNESSES "")
macro(snapshot_fuzz_harness name)
  list(APPEND SNAPSHOT_FUZZ_HARNESSES ${name})
  set(SNAPSHOT_FUZZ_LIBS_${name} ${ARGN})
endmacro()

snapshot_fuzz_harness(nameCodec format)
snapshot_fuzz_harness(nodedump nodedumpcore)
snapshot_fuzz_harness(restore restorecore)
snapshot_fuzz_harness(hashPreload creatorcore)
snapshot_fuzz_harness(indexFile creatorcore)
snapshot_fuzz_harness(prevSet creatorcore)
