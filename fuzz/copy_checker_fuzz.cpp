// Fuzz target: the copy content checker over a read buffer from the input,
// with both of its walks. Input: one byte of checker flags (bit 0: decode
// nothing), then the buffer. The buffer is an exact-size heap copy, so a walk
// that reads past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>

#include "platform/sample/SampleData.h"
#include "replicators/ZRMADataVerificationODS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const unsigned long flags = (data[0] & 1) != 0 ? ZRMADataVerificationODS::kFlagNoDecode : 0;
  ++data;
  --size;
  std::list<AuxCopyDataInfo> files(3);
  uint64_t id = 1;
  for (AuxCopyDataInfo& f : files) {
    SampleDataGenerator::RegisterSampleKey(static_cast<uint32_t>(id));
    f.m_ullArchFileId = id++;
  }
  ZRMADataVerificationODS checker;
  if (!checker.Initialize(1, 1, 2, flags, &files)) return 0;
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(copy, data, size);
  checker.OnBufferRead(copy, static_cast<int>(size));
  checker.OnPrimaryFileBufferRead(copy, static_cast<int>(size));
  std::free(copy);
  return 0;
}
