// kernels/crcPair.cpp - crcPairUpdate: the CRC pair over a buffer with the best kernel, and the
// portable slice-by-8 kernel that every other variant falls back on for short inputs.
//
// The pair is kept in stored form, the standard CRC-32 values themselves, so a kernel turns
// each value into the standard register (its complement) on entry and back on exit; the
// variants below implement only the loop between. crc1 is the CRC of every byte plus 1
// modulo 256: the portable loop adds 1 to all eight bytes of a word at once (no carry crosses a
// byte), the folding kernels add 1 to every byte of a vector.
#include <cstring>

#include "kernels/crcKernels.h"
#include "kernels/crcTables.h"

namespace fmt {

using namespace crcTables;

CrcPair crcPairPortable(CrcPair pair, const uint8_t* data, size_t count) {
  uint32_t s0 = ~pair.crc0;
  uint32_t s1 = ~pair.crc1;
  // Two words per round keep both table chains of each flavour busy.
  while (count >= 16) {
    const uint64_t w0 = load64(data);
    const uint64_t w1 = load64(data + 8);
    s0 = slice8Step(s0, w0);
    s1 = slice8Step(s1, addOnePerByte(w0));
    s0 = slice8Step(s0, w1);
    s1 = slice8Step(s1, addOnePerByte(w1));
    data += 16;
    count -= 16;
  }
  if (count >= 8) {
    const uint64_t w = load64(data);
    s0 = slice8Step(s0, w);
    s1 = slice8Step(s1, addOnePerByte(w));
    data += 8;
    count -= 8;
  }
  for (size_t i = 0; i < count; ++i) {
    s0 = byteStep(s0, data[i]);
    s1 = byteStep(s1, static_cast<uint8_t>(data[i] + 1));
  }
  return CrcPair{~s0, ~s1};
}

namespace crcDetail {

CrcPair finishFolded(const uint8_t folded0[16], const uint8_t folded1[16], const uint8_t* tail,
                     size_t tailCount) {
  // A folded block is congruent to everything before it, so its CRC from a zero register is
  // the register of the whole prefix.
  uint32_t s0 = slice8Step(slice8Step(0, load64(folded0)), load64(folded0 + 8));
  uint32_t s1 = slice8Step(slice8Step(0, load64(folded1)), load64(folded1 + 8));
  if (tailCount >= 8) {
    const uint64_t w = load64(tail);
    s0 = slice8Step(s0, w);
    s1 = slice8Step(s1, addOnePerByte(w));
    tail += 8;
    tailCount -= 8;
  }
  for (size_t i = 0; i < tailCount; ++i) {
    s0 = byteStep(s0, tail[i]);
    s1 = byteStep(s1, static_cast<uint8_t>(tail[i] + 1));
  }
  return CrcPair{~s0, ~s1};
}

}  // namespace crcDetail

CrcPairFn crcPairKernel(KernelLevel level) {
  switch (level) {
    case KernelLevel::avx512: return crcPairVpclmul;
    case KernelLevel::avx2: return crcPairPclmul;
    case KernelLevel::portable: break;
  }
  return crcPairPortable;
}

CrcPair crcPairUpdate(CrcPair pair, const uint8_t* data, size_t count) {
  // The level is settled on first use; a switch on it costs less than an indirect call.
  switch (activeKernelLevel()) {
    case KernelLevel::avx512: return crcPairVpclmul(pair, data, count);
    case KernelLevel::avx2: return crcPairPclmul(pair, data, count);
    case KernelLevel::portable: break;
  }
  return crcPairPortable(pair, data, count);
}

}  // namespace fmt
