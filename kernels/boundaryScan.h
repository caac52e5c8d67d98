// kernels/boundaryScan.h - where content can be cut into chunks: the boundary scan kernels.
//
// The chunker places a chunk end after a byte when the chunk is at least 100 bytes long and
// either its rolling value is below boundaryThreshold or the chunk has reached 65,535 bytes.
// The rolling value is the CRC-32 of the last 12 bytes of the chunk (places before the chunk's
// first byte counting as zeros). From the 12th byte of a chunk on, that is simply the CRC-32 of
// the 12 bytes of the file ending there, whatever came before; and a chunk end needs at least
// 100 bytes. So whether a position can end a chunk depends on the file's bytes alone, and the
// chunk start only decides which of those candidates is taken: the first at or after the 100th
// byte of the chunk, or the 65,535th byte if none comes first. The scan finds the candidates
// many positions at a time; ChunkCutter (kernels/chunkCutter.h) turns them into exactly the
// cuts, lengths and chunk CRC pairs of the byte-at-a-time chunker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/cpuFeatures.h"
#include "kernels/crc.h"

namespace fmt {

inline constexpr uint32_t boundaryThreshold = 0x01A16D3Fu;  // 27,356,479
inline constexpr uint32_t minChunkLength = 100;              // shortest chunk cut by content
inline constexpr uint32_t maxChunkLength = 65535;            // longest chunk
inline constexpr size_t boundaryWindow = 12;                 // bytes under the rolling value

/// Boundary candidates of `count` positions.
///
/// Reads data[-11] to data[count - 1]: the 11 bytes before `data` must be readable and be the
/// bytes that precede it in the file (zeros in front of the file's first byte). Writes to
/// positions[0], positions[1], ... in ascending order every i in [0, count) at which the
/// standard CRC-32 of the 12 bytes data[i - 11] .. data[i] is below boundaryThreshold, and
/// returns how many it wrote. `positions` must have room for `count` entries (any number of
/// them may be candidates); count must be below 2^32. count 0 writes nothing and returns 0.
size_t scanBoundaries(const uint8_t* data, size_t count, uint32_t* positions);

using ScanBoundariesFn = size_t (*)(const uint8_t* data, size_t count, uint32_t* positions);

/// Variants of scanBoundaries, same contract. Portable: four interleaved rolling CRCs.
size_t scanBoundariesPortable(const uint8_t* data, size_t count, uint32_t* positions);
/// AVX2: the top byte of each window CRC from nibble-table shuffles, exact check on the few
/// windows whose top bits could be below the threshold. Needs KernelLevel::avx2.
size_t scanBoundariesAvx2(const uint8_t* data, size_t count, uint32_t* positions);
/// AVX-512: the same prefilter as GFNI bit-matrix products on 64 windows at once. Needs
/// KernelLevel::avx512.
size_t scanBoundariesAvx512(const uint8_t* data, size_t count, uint32_t* positions);

/// The variant for `level` (whether or not this CPU can run it).
ScanBoundariesFn scanBoundariesKernel(KernelLevel level);

}  // namespace fmt
