# cmake/zstd.cmake - the zstd library: zstdDecoder for the programs that read compressed content
# (restore), zstdFull for those that write it too (snapchain).
#
# On POSIX systems the system's libzstd (Debian: libzstd-dev). Windows cross builds have no such
# package: there the library is compiled from zstd's own sources, which SNAPSHOT_ZSTD_SOURCE
# names (the directory that holds lib/; scripts/test-windows.sh fetches and unpacks it); only
# the decoder unless snapchain is built too.
if(WIN32)
  set(SNAPSHOT_ZSTD_SOURCE "" CACHE PATH "zstd's source tree (holding lib/) for the Windows build")
  if(NOT EXISTS "${SNAPSHOT_ZSTD_SOURCE}/lib/zstd.h")
    message(FATAL_ERROR "The Windows build compiles zstd from its sources: set SNAPSHOT_ZSTD_SOURCE "
                        "to a zstd source tree (scripts/test-windows.sh fetches one)")
  endif()
  enable_language(C)
  file(GLOB zstdCommon ${SNAPSHOT_ZSTD_SOURCE}/lib/common/*.c)
  file(GLOB zstdDecompress ${SNAPSHOT_ZSTD_SOURCE}/lib/decompress/*.c)
  add_library(zstdDecoderLib STATIC ${zstdCommon} ${zstdDecompress})
  # The portable C decoder: no assembly, no legacy formats, no threads.
  target_compile_definitions(zstdDecoderLib PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_LEGACY_SUPPORT=0
                             ZSTD_MULTITHREAD=0)
  target_compile_options(zstdDecoderLib PRIVATE -O2 -w)
  target_include_directories(zstdDecoderLib SYSTEM PUBLIC ${SNAPSHOT_ZSTD_SOURCE}/lib)
  add_library(zstdDecoder INTERFACE)
  target_link_libraries(zstdDecoder INTERFACE zstdDecoderLib)
  add_library(zstdFull INTERFACE)
  target_link_libraries(zstdFull INTERFACE zstdDecoderLib)
else()
  find_path(ZSTD_INCLUDE_DIR zstd.h)
  find_library(ZSTD_LIBRARY NAMES zstd)
  if(NOT ZSTD_INCLUDE_DIR OR NOT ZSTD_LIBRARY)
    message(FATAL_ERROR "libzstd was not found (Debian: apt-get install libzstd-dev)")
  endif()
  add_library(zstdDecoder INTERFACE)
  target_include_directories(zstdDecoder SYSTEM INTERFACE ${ZSTD_INCLUDE_DIR})
  target_link_libraries(zstdDecoder INTERFACE ${ZSTD_LIBRARY})
  add_library(zstdFull INTERFACE)
  target_link_libraries(zstdFull INTERFACE zstdDecoder)
endif()
