// The copy content checker on buffers built tag by tag: clean tags of every
// coding, damaged ones, lengths that point past the buffer, and the bad
// chunk id it remembers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "platform/pipeline/ZRDecodeModules.h"
#include "platform/sample/SampleData.h"
#include "replicators/ZRMADataVerificationODS.h"

namespace {

// Id written into the tags built in this file. A test that expects a named bad chunk compares with
// 4242, and 0 means that no chunk was named.
const uint64_t kChunk = 4242;
const uint32_t kAf = 77;

// The nine-letter pattern repeats, so a payload packs well, and the shift per 4096 bytes makes
// neighbouring blocks differ. Byte 0 is 'a'; byte 4096 takes letter 4096 % 9 = 1, 'b', plus 4096 /
// 4096 = 1, which gives 'c'.
std::vector<unsigned char> Payload(uint32_t size) {
  std::vector<unsigned char> d(size);
  for (uint32_t i = 0; i < size; ++i) d[i] = static_cast<unsigned char>("abcabcxyz"[i % 9] + (i / 4096) % 3);
  return d;
}

// A read buffer of 8-aligned tags.
class Buffer {
 public:
  // Appends a tag; returns its offset in the buffer.
  size_t Add(uint32_t size, bool compress, uint32_t encryption, uint32_t extraFlags = 0x40) {
    std::vector<unsigned char> d = Payload(size);
    std::vector<unsigned char> tag;
    SampleDataGenerator::AppendTag(&tag, kChunk, kAf, d.data(), size, compress, encryption);
    // Load gives a copy of the header bytes, so changed flags reach the tag only through the copy
    // back below.
    _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(tag.data());
    h.SetFlags(h.Flags() | extraFlags);
    std::memcpy(tag.data(), h.bytes, sizeof(h.bytes));
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    // Rounds the end up to a multiple of 8 and fills the gap with zeros: 97 bytes become 104,
    // while 96 stay 96. The next tag therefore starts aligned.
    bytes.resize((bytes.size() + 7) & ~size_t(7));
    return at;
  }
  _PIPE_LINE_TAG_HEADER Header(size_t at) const { return _PIPE_LINE_TAG_HEADER::Load(&bytes[at]); }
  void SetHeader(size_t at, const _PIPE_LINE_TAG_HEADER& h) { std::memcpy(&bytes[at], h.bytes, sizeof(h.bytes)); }
  std::vector<unsigned char> bytes;
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fault object is shared by the whole process, so call counts and planned failures of an
    // earlier test have to go before the checker is initialized.
    DecodeModuleFaults::Instance().Reset();
    SampleDataGenerator::RegisterSampleKey(kAf);
  }
  // The realloc hook is static and would outlive the fixture. Clearing it here also covers a test
  // that left early on a failed ASSERT.
  void TearDown() override { ZRMADataVerificationODS::SetReallocForTest(nullptr); }

  bool Init(unsigned long flags = 0) {
    // The list names kAf alone, so this is the one key fetched up front. A tag with another
    // archive file id has no key, which one damage case relies on.
    std::list<AuxCopyDataInfo> files(1);
    files.front().m_ullArchFileId = kAf;
    return checker.Initialize(1, 1, 2, flags, &files);
  }
  // The walk over an exact-size heap copy, so that a read past it is caught.
  int Walk(const std::vector<unsigned char>& bytes) {
    unsigned char* copy = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    const int rc = checker.OnBufferRead(copy, static_cast<int>(bytes.size()));
    std::free(copy);
    return rc;
  }

  ZRMADataVerificationODS checker;
  Buffer buf;
};

// The sizes include an empty payload and a single byte, the smallest tags the walk has to step
// over.
TEST_F(CheckerTest, CleanTagsOfEveryCodingPass) {
  ASSERT_TRUE(Init());
  buf.Add(0, false, 0);
  buf.Add(1, false, 0);
  buf.Add(5000, true, 0);
  buf.Add(3000, false, 3);
  buf.Add(9000, true, 3);
  EXPECT_EQ(0, Walk(buf.bytes));
  EXPECT_EQ(0u, checker.GetBadChunkId());
  // Return code 0 alone would not prove that anything was decoded. The two compressed tags need at
  // least two ProcessTag calls, and the two encrypted ones, 3000 and 9000 bytes, exactly two
  // CryptData calls.
  EXPECT_GE(DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kProcessTag), 2);
  EXPECT_EQ(2, DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kCryptData));
}

TEST_F(CheckerTest, ATagLargerThanTheReadBufferIsDecodedWithGrownWorkBuffers) {
  ASSERT_TRUE(Init());
  // The compressed variant of this size makes the checker reallocate, as the test with NoMemory
  // shows; here the growth has to work with encryption as well.
  buf.Add(200000, true, 3);
  EXPECT_EQ(0, Walk(buf.bytes));
}

struct DamageCase {
  const char* name;
  bool compress;
  uint32_t encryption;
  uint32_t flags;        // flags of the damaged tag besides the CRC flag
  int damage;            // 0 payload byte, 1 signature, 2 both, 3 wrong key
  // The code the walk must return, followed by the chunk id it must remember, with 0 for none.
  int expected;
  unsigned long long badChunk;
};
// Without this overload gtest would print a failing parameter as raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Damage : public CheckerTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, StopsTheWalkWithItsCodeAndNamesTheChunkOnlyWhenItMay) {
  const DamageCase c = GetParam();
  ASSERT_TRUE(Init());
  // A clean tag on either side makes the walk pass one good tag before it meets the damage, and
  // leaves another behind it.
  buf.Add(100, false, 0);
  const size_t at = buf.Add(6000, c.compress, c.encryption, c.flags);
  buf.Add(100, false, 0);
  _PIPE_LINE_TAG_HEADER h = buf.Header(at);
  // The payload starts 96 bytes after the tag. XOR with a non-zero mask is sure to change a byte,
  // whatever the coding stored at payload offsets 2, 10 and 11.
  if (c.damage == 0 || c.damage == 2) buf.bytes[at + 96 + 10] ^= 0xFF, buf.bytes[at + 96 + 11] ^= 0x55, buf.bytes[at + 96 + 2] ^= 0x5A;
  if (c.damage == 1 || c.damage == 2) {
    h.bytes[3] = 'X';
    buf.SetHeader(at, h);
  }
  if (c.damage == 3) {
    // Archive file id 78 was neither registered as a sample key nor listed in Init.
    h.SetArchFileId(kAf + 1);
    buf.SetHeader(at, h);
  }
  EXPECT_EQ(c.expected, Walk(buf.bytes));
  EXPECT_EQ(c.badChunk, checker.GetBadChunkId());
}

// A decoding failure gives 65103 and takes precedence over the bad signature, which alone gives
// -1. The chunk is named only if decoding failed, the signature is intact and 0x40 is set. Damage
// in a plain payload goes unnoticed because there is nothing to decode.
INSTANTIATE_TEST_SUITE_P(
    Cases, Damage,
    ::testing::Values(DamageCase{"CorruptCompressedWithFlag", true, 0, 0x40, 0, 65103, kChunk},
                      DamageCase{"CorruptCompressedWithoutFlag", true, 0, 0, 0, 65103, 0},
                      DamageCase{"EncryptedWithAKeyNotFetched", false, 3, 0x40, 3, 65103, kChunk},
                      DamageCase{"BadSignatureOfAPlainTag", false, 0, 0x40, 1, -1, 0},
                      DamageCase{"BadSignatureAndUndecodable", true, 0, 0x40, 2, 65103, 0},
                      DamageCase{"CorruptPlainPayloadIsNotSeen", false, 0, 0x40, 0, 0, 0}),
    [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

TEST_F(CheckerTest, ATransientDecryptionFailureNamesNoChunk) {
  ASSERT_TRUE(Init());
  buf.Add(3000, false, 3);
  // The same bytes pass on the second walk, so the failure says nothing about the stored data and
  // the chunk must not be reported as bad.
  DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kCryptData, 1, true);
  EXPECT_EQ(65103, Walk(buf.bytes));
  EXPECT_EQ(0u, checker.GetBadChunkId());
  EXPECT_EQ(0, Walk(buf.bytes));
}

// Sizes from a damaged header must be checked before they are used. In 32 bits, 0xFFFFFFFF plus
// the 96-byte header would wrap to 95 and look small. A stored size of 1009 ends at 96 + 1009 =
// 1105, beyond the 1096 bytes that even an uncompressed 1000-byte payload would fill.
TEST_F(CheckerTest, CorruptLengthsNeverReadPastTheBuffer) {
  ASSERT_TRUE(Init());
  const size_t at = buf.Add(1000, true, 0);
  const std::vector<unsigned char> clean = buf.bytes;
  struct {
    uint32_t dataSize, storedSize;
  } cases[] = {{1000, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0}, {1000, 1001 + 8}, {65536 * 4, 0}};
  for (const auto& c : cases) {
    // Starts from the undamaged bytes again, so that a row tests its own two sizes and nothing
    // left by the row before.
    buf.bytes = clean;
    _PIPE_LINE_TAG_HEADER h = buf.Header(at);
    h.SetDataSize(c.dataSize);
    h.SetStoredSize(c.storedSize);
    buf.SetHeader(at, h);
    EXPECT_EQ(-1, Walk(buf.bytes)) << c.dataSize << "/" << c.storedSize;
    EXPECT_EQ(0u, checker.GetBadChunkId());
  }
  // A buffer that ends inside a header.
  std::vector<unsigned char> cut(clean.begin(), clean.begin() + 50);
  EXPECT_EQ(-1, Walk(cut));
  EXPECT_EQ(-1, checker.OnBufferRead(nullptr, 10));
}

TEST_F(CheckerTest, FlagNoDecodeTestsOnlySignatures) {
  // With these flag bits the walk skips decoding, so the broken payload passes and the broken
  // signature further down does not.
  ASSERT_TRUE(Init(0x4 | 0x200));
  const size_t at = buf.Add(6000, true, 0);
  buf.bytes[at + 96 + 10] ^= 0xFF;
  EXPECT_EQ(0, Walk(buf.bytes));
  EXPECT_EQ(0, DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kProcessTag));
  _PIPE_LINE_TAG_HEADER h = buf.Header(at);
  h.bytes[0] = 'Q';
  buf.SetHeader(at, h);
  EXPECT_EQ(-1, Walk(buf.bytes));
}

void* NoMemory(void*, size_t) { return nullptr; }

// realloc leaves the old block valid when it fails, so the checker must keep both that block and
// its recorded size. The second walk needs the growth again and would go wrong if the larger size
// had been noted already.
TEST_F(CheckerTest, AWorkBufferThatCannotGrowGives104AndKeepsItsSize) {
  ASSERT_TRUE(Init());
  buf.Add(200000, true, 0);
  ZRMADataVerificationODS::SetReallocForTest(&NoMemory);
  EXPECT_EQ(104, Walk(buf.bytes));
  ZRMADataVerificationODS::SetReallocForTest(nullptr);
  EXPECT_EQ(0, Walk(buf.bytes));
}

TEST_F(CheckerTest, InitializeFailsOnBadInputOrModulesAndFetchesKeysOnce) {
  std::list<AuxCopyDataInfo> files(3);
  uint32_t id = 10;
  for (AuxCopyDataInfo& f : files) {
    f.m_ullArchFileId = id;
    // The id just stored is registered before it advances, so the keys for 10, 11 and 12 all exist
    // and a failure below comes from the planned fault.
    SampleDataGenerator::RegisterSampleKey(id++);
  }
  {
    ZRMADataVerificationODS c;
    EXPECT_FALSE(c.Initialize(0, 1, 2, 0, &files));
  }
  for (DecodeModuleFaults::Op op : {DecodeModuleFaults::kStartup, DecodeModuleFaults::kInitUncompress,
                                    DecodeModuleFaults::kInitDecrypt, DecodeModuleFaults::kAddAfId}) {
    // A fresh checker and a reset fault object per operation make the named step the sole reason
    // for the refusal.
    DecodeModuleFaults::Instance().Reset();
    DecodeModuleFaults::Instance().FailAt(op, 1, false);
    ZRMADataVerificationODS c;
    EXPECT_FALSE(c.Initialize(1, 1, 2, 0, &files)) << op;
  }
  DecodeModuleFaults::Instance().Reset();
  ZRMADataVerificationODS c;
  std::list<AuxCopyDataInfo> none;
  // An empty list is valid and asks for no key; the keys can be fetched later in a separate call,
  // in list order.
  EXPECT_TRUE(c.Initialize(1, 1, 2, 0, &none));
  EXPECT_TRUE(DecodeModuleFaults::Instance().KeyRequests().empty());
  EXPECT_TRUE(c.InitializeKeysForArchiveFiles(&files));
  EXPECT_EQ((std::vector<uint32_t>{10, 11, 12}), DecodeModuleFaults::Instance().KeyRequests());
}

// Tags follow one another without padding here, unlike those of Buffer, and the odd sizes 13, 3001
// and 7 put later headers at unaligned offsets. No key was fetched beforehand, so the walk asks
// for kAf at its first use and must remember it for the other two tags.
TEST_F(CheckerTest, PrimaryWalkReadsUnpaddedTagsAndAsksEachKeyOnce) {
  std::list<AuxCopyDataInfo> none;
  ASSERT_TRUE(checker.Initialize(1, 1, 2, 0, &none));
  std::vector<unsigned char> bytes;
  for (uint32_t size : {13u, 3001u, 7u}) {
    std::vector<unsigned char> d = Payload(size);
    SampleDataGenerator::AppendTag(&bytes, kChunk, kAf, d.data(), size, size == 3001, 3);
  }
  EXPECT_EQ(0, checker.OnPrimaryFileBufferRead(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ((std::vector<uint32_t>{kAf}), DecodeModuleFaults::Instance().KeyRequests());
  // Three bytes are missing from the last 7-byte payload, so its header is whole but its data is
  // not.
  std::vector<unsigned char> cut(bytes.begin(), bytes.end() - 3);
  EXPECT_EQ(-1, checker.OnPrimaryFileBufferRead(cut.data(), static_cast<int>(cut.size())));
  DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kAddAfId, 1, false);
  std::vector<unsigned char> other;
  std::vector<unsigned char> d = Payload(10);
  // Archive file id 82 has not been asked for yet. The walk must request its key, and that failure
  // has a code of its own, -2.
  SampleDataGenerator::AppendTag(&other, kChunk, kAf + 5, d.data(), 10, false, 3);
  EXPECT_EQ(-2, checker.OnPrimaryFileBufferRead(other.data(), static_cast<int>(other.size())));
}

}  // namespace
