// Checksum arithmetic and the merge rules of the mount-path statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "AuxCopy/DVCheckSum.h"
#include "AuxCopy/DedupVerfRecords.h"

namespace {

// Folds the ids one at a time, each as a checksum of a single id, so the expected values below
// exercise the carries of += as well as the constructor. An empty list gives the default checksum.
DVCheckSum SumOf(const std::vector<uint64_t>& ids) {
  DVCheckSum s;
  for (uint64_t id : ids) s += DVCheckSum(id);
  return s;
}

TEST(DVCheckSumTest, SameIdsInAnyOrderGiveTheSameChecksum) {
  std::vector<uint64_t> ids = {7, 0xF000000000000001ull, 123456789, 0xFFFFFFFFFFFFFFFFull, 42, 0x1000000000000000ull};
  DVCheckSum a = SumOf(ids);
  std::reverse(ids.begin(), ids.end());
  DVCheckSum b = SumOf(ids);
  std::rotate(ids.begin(), ids.begin() + 2, ids.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, SumOf(ids));
  EXPECT_EQ(6u, a.m_uCount);
  // With one id gone the count alone, 5 against 6, already makes the two unequal.
  ids.pop_back();
  EXPECT_NE(a, SumOf(ids));
}

TEST(DVCheckSumTest, SumsCarryIntoTheHighHalf) {
  // 2^64 - 1 plus 2 is 2^64 + 1, which leaves 1 in the low word and carries 1 into the high one.
  DVCheckSum s = SumOf({0xFFFFFFFFFFFFFFFFull, 2});
  EXPECT_EQ(1u, s.m_ullSumLow);
  EXPECT_EQ(1u, s.m_ullSumHigh);
  // Squares of 60-bit values pass 2^64 on their own and again when summed.
  uint64_t v = 0x0FFFFFFFFFFFFFFFull;
  DVCheckSum one(v);
  unsigned __int128 sq = (unsigned __int128)v * v;
  EXPECT_EQ((uint64_t)sq, one.m_ullSqSumLow);
  EXPECT_EQ((uint64_t)(sq >> 64), one.m_ullSqSumHigh);
  // The square of 2^60 - 1 has the low word 0xE000000000000001. Doubling it overflows to
  // 0xC000000000000002, so the carry must reach the high word, which goes from 2^56 - 1 to 2^57 -
  // 1.
  DVCheckSum two = SumOf({v, v});
  unsigned __int128 sq2 = sq + sq;
  EXPECT_EQ((uint64_t)sq2, two.m_ullSqSumLow);
  EXPECT_EQ((uint64_t)(sq2 >> 64), two.m_ullSqSumHigh);
}

TEST(DVCheckSumTest, TopFourBitsCountInTheSumButNotInTheSquare) {
  // Only the low 60 bits are squared: 0xF000000000000003 is cut to 3 and gives 9. The plain sum
  // keeps the full id, and it alone tells these two checksums apart.
  DVCheckSum high(0xF000000000000003ull);
  DVCheckSum low(3);
  EXPECT_EQ(0xF000000000000003ull, high.m_ullSumLow);
  EXPECT_EQ(0u, high.m_ullSumHigh);
  EXPECT_EQ(9u, high.m_ullSqSumLow);
  EXPECT_EQ(0u, high.m_ullSqSumHigh);
  EXPECT_EQ(low.m_ullSqSumLow, high.m_ullSqSumLow);
  EXPECT_NE(low, high);
}

TEST(DVCheckSumTest, LessComparesCountsOnly) {
  // The sum of these three ids is far larger than that of four zeros, yet they order first because
  // 3 < 4.
  DVCheckSum three = SumOf({~0ull, ~0ull, ~0ull});
  DVCheckSum four = SumOf({0, 0, 0, 0});
  EXPECT_TRUE(three < four);
  EXPECT_FALSE(four < three);
  DVCheckSum otherThree = SumOf({1, 2, 3});
  // Neither of two checksums with equal counts is less, though their sums differ, so this order
  // must not stand in for equality.
  EXPECT_FALSE(three < otherThree);
  EXPECT_FALSE(otherThree < three);
  // The count wraps as an unsigned 32-bit number.
  DVCheckSum big;
  big.m_uCount = 0xFFFFFFFFu;
  EXPECT_TRUE(four < big);
  big += DVCheckSum(5);
  EXPECT_EQ(0u, big.m_uCount);
}

TEST(DVCheckSumTest, StoredChecksumComesFromTheChunkRecord) {
  // These ids leave all four words non-zero and different from each other, so a swapped pair of
  // record words would fail the comparison.
  DVCheckSum s = SumOf({0xFFFFFFFFFFFFFFFFull, 0x0FFFFFFFFFFFFFFFull, 99});
  SDedupChunkRecordCore rec;
  rec.m_uBlockCount = s.m_uCount;
  rec.m_ullWord1 = s.m_ullSumLow;
  rec.m_ullWord2 = s.m_ullSumHigh;
  rec.m_ullWord3 = s.m_ullSqSumLow;
  rec.m_ullWord4 = s.m_ullSqSumHigh;
  EXPECT_EQ(s, DVCheckSum(rec));
}

TEST(MntPathInfoTest, MergeLeavesTheUnmergedFieldsAlone) {
  _SDDBMntPathInfo a, b;
  EXPECT_EQ(-1, a.m_nReserved);
  a.SetCurrChunkInfo(3, 4, 5);
  a.m_uChunksRead = 1;
  a.m_sBlksInfo2.m_ullTotalBlks = 11;
  b.SetCurrChunkInfo(8, 9, 10);
  b.m_uChunksRead = 7;
  b.m_ullContainersRead = 2;
  b.m_uCounters[1] = 3;
  b.m_ullFragBuckets[2] = 4;
  b.m_ullContainerCounts[3] = 5;
  b.m_ullIndexCounts[0] = 6;
  b.m_sBlksInfo.m_ullValidBytes = 700;
  b.m_sBlksInfo2.m_ullTotalBlks = 99;
  b.m_sReadStats.m_dReadSecs = 1.5;
  b.m_sReadStats.m_ullBytesRead = 10;
  a += b;
  // Merging twice tells adding from overwriting: containers read must become 2 + 2 = 4, while
  // chunks read stays at 1.
  a += b;
  EXPECT_EQ(3u, a.m_uMountPathId);
  EXPECT_EQ(5u, a.m_ullCurrChunkId);
  EXPECT_EQ(1u, a.m_uChunksRead);
  EXPECT_EQ(11u, a.m_sBlksInfo2.m_ullTotalBlks);
  EXPECT_EQ(4u, a.m_ullContainersRead);
  EXPECT_EQ(6u, a.m_uCounters[1]);
  EXPECT_EQ(8u, a.m_ullFragBuckets[2]);
  EXPECT_EQ(10u, a.m_ullContainerCounts[3]);
  EXPECT_EQ(12u, a.m_ullIndexCounts[0]);
  EXPECT_EQ(1400u, a.m_sBlksInfo.m_ullValidBytes);
  EXPECT_DOUBLE_EQ(3.0, a.m_sReadStats.m_dReadSecs);
  EXPECT_EQ(20u, a.m_sReadStats.m_ullBytesRead);
}

TEST(MntPathInfoTest, AssignmentCopiesAllButTheCurrentChunkAndSecondCounters) {
  _SDDBMntPathInfo a, b;
  a.SetCurrChunkInfo(1, 2, 3);
  a.m_sBlksInfo2.m_ullBadBlks = 44;
  a.m_mContainerSizes[1] = 2;
  b.SetCurrChunkInfo(7, 8, 9);
  b.m_strMountPath = "/mnt/a";
  b.m_uChunksRead = 5;
  b.m_sBlksInfo.m_ullIdleBytes = 300;
  b.m_sBlksInfo2.m_ullBadBlks = 55;
  b.m_bFlag = true;
  b.SetIsCloudAccurate(true);
  b.m_nReserved = 12;
  // The mount path id is copied, but the volume and chunk set by the same SetCurrChunkInfo call
  // stay at 2 and 3. The container size map also keeps its entry, although the source's map is
  // empty.
  a = b;
  EXPECT_EQ(7u, a.m_uMountPathId);
  EXPECT_EQ("/mnt/a", a.m_strMountPath);
  EXPECT_EQ(5u, a.m_uChunksRead);
  EXPECT_EQ(300u, a.m_sBlksInfo.m_ullIdleBytes);
  EXPECT_TRUE(a.m_bFlag);
  EXPECT_TRUE(a.m_bIsCloudAccurate);
  EXPECT_EQ(44u, a.m_sBlksInfo2.m_ullBadBlks);
  EXPECT_EQ(2u, a.m_uCurrVolumeId);
  EXPECT_EQ(3u, a.m_ullCurrChunkId);
  EXPECT_EQ(-1, a.m_nReserved);
  EXPECT_EQ(1u, a.m_mContainerSizes.size());
}

TEST(SFileBitmapTest, GroupsAndBitsOfContainerFileNumbers) {
  struct Case {
    uint32_t sfile, group, byte, bit;
  } cases[] = {{1, 0, 0, 0}, {8, 0, 0, 7}, {9, 0, 1, 0}, {256, 0, 31, 7}, {257, 1, 0, 0}, {513, 2, 0, 0}};
  // File numbers start at 1 and a group spans 256 of them. For 257 the zero-based index is 256,
  // giving group 1, byte 0, bit 0. That is the same bit as file 1, so a bitmap is only meaningful
  // together with its group.
  for (const Case& c : cases) {
    SChunkIntegrityRecord rec;
    SFileBitmap::Set(rec.m_byValidBitmap, c.sfile, true);
    EXPECT_EQ(c.group, SFileBitmap::GroupOf(c.sfile)) << c.sfile;
    EXPECT_EQ(1u << c.bit, rec.m_byValidBitmap[c.byte]) << c.sfile;
    EXPECT_TRUE(SFileBitmap::Test(rec.m_byValidBitmap, c.sfile));
    SFileBitmap::Set(rec.m_byValidBitmap, c.sfile, false);
    EXPECT_EQ(0u, rec.m_byValidBitmap[c.byte]);
  }
}

}  // namespace
