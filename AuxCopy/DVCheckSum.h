// DVCheckSum: an order-independent checksum of a set of primary ids (the
// deduplicated block ids of one chunk). The same set of ids gives the same
// value in any order, so a chunk's ids can be summed batch by batch as the
// data mover lists them and compared with the checksum the database stored.
//
// It holds the number of ids, the 128-bit sum of the ids and the 128-bit sum
// of the squares of each id's low 60 bits (the top 4 bits name the database
// split and stay out of the square). Both sums wrap at 2^128; the count wraps
// at 2^32. operator< compares the counts alone: a checksum over fewer ids is
// smaller whatever its sums, which is what the revalidation verdict asks.
#pragma once

#include <cstdint>

struct SDedupChunkRecordCore;

class DVCheckSum {
 public:
  static constexpr uint64_t kSquareMask = 0x0FFFFFFFFFFFFFFFull;

  DVCheckSum() = default;
  // The checksum of the single id `primaryId`.
  explicit DVCheckSum(uint64_t primaryId);
  // The checksum the database stored for a chunk: the block count and the
  // record's four checksum words in order.
  explicit DVCheckSum(const SDedupChunkRecordCore& rec);

  DVCheckSum& operator+=(const DVCheckSum& other);
  bool operator==(const DVCheckSum& other) const;
  bool operator!=(const DVCheckSum& other) const { return !(*this == other); }
  bool operator<(const DVCheckSum& other) const { return m_uCount < other.m_uCount; }

  uint32_t m_uCount = 0;
  uint64_t m_ullSumLow = 0;
  uint64_t m_ullSumHigh = 0;
  uint64_t m_ullSqSumLow = 0;
  uint64_t m_ullSqSumHigh = 0;
};
