/*
 * Builds a checksum from a single id or from a stored chunk record, and merges two checksums by
 * adding their counts and 128-bit sums, so partial checksums can be combined in any order.
 */
#include "AuxCopy/DVCheckSum.h"

#include "AuxCopy/DedupVerfRecords.h"

namespace {

// Adds the 128-bit value (hi:lo) to (accHi:accLo), carrying from the low half.
void Add128(uint64_t& accLo, uint64_t& accHi, uint64_t lo, uint64_t hi) {
  uint64_t sum = accLo + lo;
  // An unsigned sum below accLo means the low half wrapped: accLo 2^64-1 plus lo 1 gives 0, so 1
  // is carried into accHi.
  accHi += hi + (sum < accLo ? 1 : 0);
  accLo = sum;
}

}  // namespace

DVCheckSum::DVCheckSum(uint64_t primaryId) : m_uCount(1), m_ullSumLow(primaryId) {
  // Widened before multiplying: the square of a 60-bit value needs up to 120 bits.
  unsigned __int128 v = primaryId & kSquareMask;
  unsigned __int128 sq = v * v;
  m_ullSqSumLow = static_cast<uint64_t>(sq);
  m_ullSqSumHigh = static_cast<uint64_t>(sq >> 64);
}

DVCheckSum::DVCheckSum(const SDedupChunkRecordCore& rec)
    : m_uCount(rec.m_uBlockCount),
      m_ullSumLow(rec.m_ullWord1),
      m_ullSumHigh(rec.m_ullWord2),
      m_ullSqSumLow(rec.m_ullWord3),
      m_ullSqSumHigh(rec.m_ullWord4) {}

DVCheckSum& DVCheckSum::operator+=(const DVCheckSum& other) {
  m_uCount += other.m_uCount;
  Add128(m_ullSumLow, m_ullSumHigh, other.m_ullSumLow, other.m_ullSumHigh);
  Add128(m_ullSqSumLow, m_ullSqSumHigh, other.m_ullSqSumLow, other.m_ullSqSumHigh);
  return *this;
}

bool DVCheckSum::operator==(const DVCheckSum& other) const {
  return m_uCount == other.m_uCount && m_ullSumLow == other.m_ullSumLow && m_ullSumHigh == other.m_ullSumHigh &&
         m_ullSqSumLow == other.m_ullSqSumLow && m_ullSqSumHigh == other.m_ullSqSumHigh;
}
