// The records that deduplication-database verification exchanges with the
// database client and the data mover (defined with the client, since both
// sides hold them in vectors or fill them in place), with the checksum of a
// chunk's primary ids and the helpers this system uses over them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "AuxCopy/DVCheckSum.h"
#include "platform/sidb/SIDBRecords.h"

// Container files are numbered from 1; 256 of them form a group (the range of
// one integrity record). Container file n is bit (n - 1) % 256 of group
// (n - 1) / 256: byte bit / 8, bit bit % 8 from the least significant.
namespace SFileBitmap {
constexpr uint32_t kFilesPerGroup = 256;
inline uint32_t GroupOf(uint32_t sfileNo) { return (sfileNo - 1) / kFilesPerGroup; }
inline uint32_t BitOf(uint32_t sfileNo) { return (sfileNo - 1) % kFilesPerGroup; }
inline bool Test(const unsigned char* bitmap, uint32_t sfileNo) {
  uint32_t b = BitOf(sfileNo);
  return (bitmap[b / 8] >> (b % 8)) & 1;
}
inline void Set(unsigned char* bitmap, uint32_t sfileNo, bool valid) {
  uint32_t b = BitOf(sfileNo);
  if (valid) {
    bitmap[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
  } else {
    bitmap[b / 8] &= static_cast<unsigned char>(~(1u << (b % 8)));
  }
}
}  // namespace SFileBitmap

// The position word: highest container file read << 32 | the highest offset
// read in it.
inline uint32_t PositionSFileNo(uint64_t position) { return static_cast<uint32_t>(position >> 32); }
inline uint32_t PositionOffset(uint64_t position) { return static_cast<uint32_t>(position); }

class EvDebug;
// Writes one plain line at `level` to `log` (nothing without a log).
void LogLine(EvDebug* log, int level, const char* format, va_list args);

// The report lines a mount path's statistics write about themselves.
void LogMntPathInfo(const _SDDBMntPathInfo& info, EvDebug* log);
void LogMntPathReadSpeed(const _SDDBMntPathInfo& info, EvDebug* log);
