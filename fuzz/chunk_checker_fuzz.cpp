// Fuzz target: the content checker's two walks over a buffer from the input.
// Input: u8 checker flags selector, u8 primary count n (at most 32), n
// big-endian i32 primary sizes, then the buffer. The buffer is copied to an
// exact-size allocation so that any read past it is caught.
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned long flags = (data[0] & 1 ? 0x200 : 0) | (data[0] & 2 ? 0x4 : 0);
  size_t n = data[1] % 33;
  size_t at = 2;
  std::vector<ReadPrimary> prims;
  for (size_t i = 0; i < n && at + 4 <= size; ++i, at += 4) {
    int32_t s = static_cast<int32_t>((uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) |
                                     (uint32_t(data[at + 2]) << 8) | uint32_t(data[at + 3]));
    prims.push_back(ReadPrimary(1000 + i, s));
  }
  std::vector<unsigned char> buf(data + at, data + size);
  std::list<AuxCopyDataInfo> none;
  ZRMADataVerification checker;
  if (!checker.Initialize(1, 2, 3, flags, &none, nullptr)) return 0;
  std::vector<unsigned long long> good;
  unsigned char* p = buf.empty() ? nullptr : buf.data();
  checker.OnPrimaryFileBufferRead(p, static_cast<int>(buf.size()), prims, good);
  checker.OnBufferRead(p, static_cast<int>(buf.size()));
  return 0;
}
