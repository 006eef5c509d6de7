#include "platform/crc/KaCRC.h"

#include <isa-l.h>

// ISA-L's reflected functions invert on entry and exit; undo both to get the
// raw update the accumulators are defined on.
uint32_t ZrCRC32Update(uint32_t state, const void* data, size_t length) {
  return ~crc32_gzip_refl(~state, static_cast<const unsigned char*>(data), length);
}

uint64_t ZrCRC64Update(uint64_t state, const void* data, size_t length) {
  return ~crc64_ecma_refl(~state, static_cast<const unsigned char*>(data), length);
}
