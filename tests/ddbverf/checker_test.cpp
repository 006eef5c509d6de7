// The chunk content checker over buffers of primaries and pipeline buffers.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

#include "TagBuilder.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"

namespace {

using tb::Tag;

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DecodeModuleFaults::Instance().Reset();
    ZrCipherKeyStore::Instance().Reset();
  }
  void Init(unsigned long flags = 0) {
    std::list<AuxCopyDataInfo> none;
    ASSERT_TRUE(m_checker.Initialize(1, 2, 3, flags, &none, nullptr));
  }
  // Runs the primary walk over an exact-size copy of the buffer, so that a
  // read past its end is caught.
  int Walk(const tb::Buffer& b, std::vector<unsigned long long>& good, int length = -1) {
    std::vector<unsigned char> exact(b.bytes);
    return m_checker.OnPrimaryFileBufferRead(exact.data(), length < 0 ? (int)exact.size() : length, b.prims, good);
  }
  ZRMADataVerification m_checker;
};

TEST_F(CheckerTest, GoodPrimariesAreAllReported) {
  Init();
  tb::Buffer b;
  Tag plain, packed, sealed, both;
  packed.compress = true;
  sealed.encrypt = true;
  both.compress = both.encrypt = true;
  both.archFile = 701;
  Tag first = plain;
  first.last = false;
  b.Add(11, {plain});
  b.Add(12, {first, packed});
  b.Add(13, {sealed});
  b.Add(14, {first, first, both});
  Tag big;
  big.size = 65536;  // the largest tag taken
  b.Add(15, {big});
  std::vector<unsigned long long> good;
  EXPECT_EQ(0, Walk(b, good));
  EXPECT_EQ((std::vector<unsigned long long>{11, 12, 13, 14, 15}), good);
  // One key request per new archive file.
  EXPECT_EQ((std::vector<uint32_t>{700, 701}), DecodeModuleFaults::Instance().KeyRequests());
}

// A bad tag fails only its primary; the walk goes on at the next primary.
// A primary whose tags end without a last one fails at its extent, the last
// primary of the buffer as well as one in the middle.
TEST_F(CheckerTest, ABadTagFailsOnlyItsPrimary) {
  // Makes the first tag of a primary not the last of its primary, its CRC
  // kept valid so that only the missing last tag can fail it.
  auto noLastTag = [](tb::Buffer& b, size_t prim) {
    _PIPE_LINE_TAG_HEADER* h = b.HeaderAt(b.StartOf(prim));
    h->SetBufType(0x10);
    h->SetCrc(PipeLineTag::ComputeCrc(*h, &b.bytes[b.StartOf(prim) + 96], h->DataSize()));
  };
  struct Case {
    const char* name;
    std::function<void(tb::Buffer&)> damage;
    std::vector<unsigned long long> good;
  };
  const Case cases[] = {
      {"signature", [](tb::Buffer& b) { b.bytes[b.StartOf(1)] = 'X'; }, {1, 3}},
      {"size 65537", [](tb::Buffer& b) { b.HeaderAt(b.StartOf(1))->SetStoredSize(65537); }, {1, 3}},
      {"crc", [](tb::Buffer& b) { b.bytes[b.StartOf(1) + 96 + 3] ^= 0x55; }, {1, 3}},
      {"payload past its primary", [](tb::Buffer& b) { b.HeaderAt(b.StartOf(1))->SetDataSize(5000); }, {1, 3}},
      {"tags without a last one", [&](tb::Buffer& b) { noLastTag(b, 1); }, {1, 3}},
      {"tags without a last one in the last primary", [&](tb::Buffer& b) { noLastTag(b, 2); }, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init();
    tb::Buffer b;
    Tag t;
    b.Add(1, {t});
    b.Add(2, {t});
    b.Add(3, {t});
    c.damage(b);
    std::vector<unsigned long long> good;
    EXPECT_EQ(-1, Walk(b, good));
    EXPECT_EQ(c.good, good);
  }
}

// Lengths that cannot place a primary in the buffer end the walk without
// reading outside it; what was found good before stays.
TEST_F(CheckerTest, CorruptLengthsNeverLeaveTheBuffer) {
  struct Case {
    const char* name;
    int32_t secondSize;
    int lengthCut;
  };
  const Case cases[] = {{"zero size", 0, 0}, {"negative size", -400, 0}, {"size past the buffer", 1 << 30, 0},
                        {"buffer cut inside a header", 296, 350}, {"buffer cut inside a payload", 296, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init();
    tb::Buffer b;
    Tag t;
    b.Add(1, {t});
    b.Add(2, {t});
    b.Add(3, {t});
    b.prims[1].m_nSize = c.secondSize;
    std::vector<unsigned long long> good;
    tb::Buffer cut = b;
    if (c.lengthCut != 0) cut.bytes.resize(c.lengthCut);
    EXPECT_EQ(-1, Walk(cut, good));
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(1u, good[0]);
    EXPECT_EQ(1u, good.size());
  }
}

TEST_F(CheckerTest, ATransientDecodeFailureEndsTheWalkAtOnce) {
  Init();
  tb::Buffer b;
  Tag sealed;
  sealed.encrypt = true;
  sealed.crc = false;
  b.Add(1, {sealed});
  b.Add(2, {sealed});
  b.Add(3, {sealed});
  DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kCryptData, 2, /*transient=*/true);
  std::vector<unsigned long long> good;
  EXPECT_EQ(ZRMADataVerification::kErrTransient, Walk(b, good));
  EXPECT_EQ((std::vector<unsigned long long>{1}), good);
}

TEST_F(CheckerTest, AFailedKeyRequestIsNotRepeatedForTheSameArchiveFile) {
  Init();
  tb::Buffer b;
  Tag sealed;
  sealed.encrypt = true;
  b.Add(1, {sealed});
  b.Add(2, {sealed});
  DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kAddAfId, 1, false);
  std::vector<unsigned long long> good;
  // The first primary fails on its key; the second is decoded without a
  // new request, and fails on the missing key.
  EXPECT_EQ(-1, Walk(b, good));
  EXPECT_EQ(1, DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kAddAfId));
}

TEST_F(CheckerTest, ACrcVerifiedTagIsDecompressedOnlyWhenAsked) {
  for (unsigned long flags : {0ul, 0x200ul}) {
    SCOPED_TRACE(flags);
    DecodeModuleFaults::Instance().Reset();
    Init(flags);
    tb::Buffer b;
    Tag packed;
    packed.compress = true;
    b.Add(1, {packed});
    Tag noCrc = packed;
    noCrc.crc = false;
    b.Add(2, {noCrc});
    std::vector<unsigned long long> good;
    EXPECT_EQ(0, Walk(b, good));
    EXPECT_EQ(flags == 0 ? 1 : 2, DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kProcessTag));
  }
}

// A decode writes the tag's stored size; the work buffer must hold it even
// when the header's data size is smaller, and a huge data size must not
// wrap the size computation.
TEST_F(CheckerTest, DecodeBuffersHoldTheLargerSize) {
  tb::Buffer b;
  Tag sealed;
  sealed.encrypt = true;
  sealed.size = 65536;
  b.Add(1, {sealed});
  std::list<AuxCopyDataInfo> files(1);
  files.front().m_ullArchFileId = sealed.archFile;
  ASSERT_TRUE(m_checker.Initialize(1, 2, 3, 0, &files, nullptr));
  _PIPE_LINE_TAG_HEADER* h = b.HeaderAt(0);
  h->SetStoredSize(65536);
  h->SetDataSize(10);
  std::vector<unsigned char> exact(b.bytes);
  EXPECT_EQ(0, m_checker.OnBufferRead(exact.data(), (int)exact.size()));

  h->SetDataSize(0xFFFFFFF0u);
  exact = b.bytes;
  EXPECT_EQ(ZRMADataVerification::kErrDecode, m_checker.OnBufferRead(exact.data(), (int)exact.size()));
}

TEST_F(CheckerTest, OnBufferReadMarksTheChunkBadOnlyForLastingFailuresOfMarkableTags) {
  struct Case {
    uint32_t flags;
    bool transient;
    uint64_t wantBad;
  };
  const Case cases[] = {{_PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure, false, 9},
                        {_PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure, true, 0},
                        {0, false, 0}};
  for (const Case& c : cases) {
    DecodeModuleFaults::Instance().Reset();
    Init();
    tb::Buffer b;
    Tag sealed;
    sealed.encrypt = true;
    sealed.chunk = 9;
    sealed.flags = c.flags;
    b.Add(1, {sealed});
    DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kCryptData, 1, c.transient);
    std::vector<unsigned char> exact(b.bytes);
    EXPECT_EQ(ZRMADataVerification::kErrDecode, m_checker.OnBufferRead(exact.data(), (int)exact.size()));
    EXPECT_EQ(c.wantBad, m_checker.GetBadChunkId());
  }
}

TEST_F(CheckerTest, InitializeChecksItsInputAndKeys) {
  std::list<AuxCopyDataInfo> none;
  ZRMADataVerification a;
  EXPECT_FALSE(a.Initialize(0, 2, 3, 0, &none, nullptr));
  ZRMADataVerification b;
  EXPECT_TRUE(b.Initialize(1, 2, 3, 0, &none, nullptr));
  EXPECT_EQ(0, DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kAddAfId));
  std::list<AuxCopyDataInfo> files(2);
  files.front().m_ullArchFileId = 700;
  files.back().m_ullArchFileId = 999;  // unknown to the key store
  ZrCipherKeyStore::Instance().SetKey(700, 1);
  ZRMADataVerification c;
  EXPECT_FALSE(c.Initialize(1, 2, 3, 0, &files, nullptr));
  EXPECT_EQ((std::vector<uint32_t>{700, 999}), DecodeModuleFaults::Instance().KeyRequests());
}

}  // namespace
