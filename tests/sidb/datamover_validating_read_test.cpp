// The deduplicated data mover's primary-validating verification read over a
// generated store: each primary in use is asked of the callback once, before
// its tags are handed over, and what is handed over is checked against the
// container files themselves.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <list>
#include <vector>

#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/platform/TempDir.h"

namespace {

typedef std::vector<unsigned char> Bytes;
constexpr uint32_t kMp = 4;
constexpr uint64_t kCopy = 9;

// The callback's view: every record asked about, and the primary to reject.
struct Asked {
  std::vector<CPrimaryRecord> records;
  std::vector<bool> complete;
  uint64_t reject = 0;
};

int Validate(void* context, const CPrimaryRecord& rec, bool complete, unsigned long long) {
  Asked* a = static_cast<Asked*>(context);
  a->records.push_back(rec);
  a->complete.push_back(complete);
  return rec.m_ullPrimaryId == a->reject ? 68013 : 0;
}

class ValidatingReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIDBSimulator::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    MMSimulator::Instance().Reset();
    MMS2BaseError::ResetCodes();
  }
  void TearDown() override {
    SIDBSimulator::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    MMSimulator::Instance().Reset();
  }

  void Generate(std::vector<DedupDamage> damage, const std::string& folder = "mp") {
    DedupStoreOptions o;
    o.seed = 11;
    o.storeId = 8;
    o.copyId = kCopy;
    o.mountPathId = kMp;
    o.volumeIds = {3};
    o.chunksPerVolume = 1;  // chunk 1
    o.containersPerChunk = 3;
    o.blocksPerContainer = 6;
    o.maxTagPayload = 300;  // several tags of a primary fit one small buffer
    o.damage = std::move(damage);
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file(folder), o, &m_store, &error)) << error;
  }
  void Open(DataMoverSingleInstancer& dm) {
    DMInitParams p;
    p.m_uCopyId = kCopy;
    ASSERT_EQ(0, dm.Initialize(&p, 0));
    dm.SetDataMoverJobMode(DM_JOB_MODE_DDB_VERIFICATION, true);
    DmAuxCopyOpenChunkArgs args;
    args.m_ullChunkId = 1;
    args.m_ullVolumeId = 3;
    args.m_ullFileMarker = args.m_ullOpenWord = 0;
    args.m_llPhysicalSize = args.m_llLogicalSize = 0;
    std::list<AuxCopyDataInfo> none;
    ASSERT_EQ(0, dm.OpenChunkForAuxCopy(&args, &none));
  }
  Bytes BlockBytes(const DedupBlock& b) const {
    char name[64];
    snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", b.container);
    std::ifstream in(m_store.chunks[0].folder + name, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Bytes(all.begin() + static_cast<long>(b.offset), all.begin() + static_cast<long>(b.offset + b.size));
  }

  TempDir m_dir;
  DedupStore m_store;
};

// Read with buffers of two sizes: the whole primary set in one buffer, and a
// buffer that cuts primaries between their tags.
TEST_F(ValidatingReadTest, EachPrimaryInUseIsAskedOnceBeforeItsTagsComeInOrder) {
  Generate({DedupDamage{DedupDamageKind::kIdleBlock, 1, 2, 1}});
  const DedupChunk& c = m_store.chunks[0];
  Bytes expected;
  std::vector<const DedupBlock*> inUse;
  for (const DedupBlock& b : c.blocks) {
    if (!b.referenced) continue;
    inUse.push_back(&b);
    const Bytes bytes = BlockBytes(b);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  for (uint32_t capacity : {65536u, 1024u}) {
    DataMoverSingleInstancer dm(true, false);
    Open(dm);
    Asked asked;
    Bytes got;
    std::vector<char> buf(capacity);
    DmVerifyReadParams params;
    params.m_byFirstRead = 1;
    bool end = false;
    int reads = 0;
    while (!end && reads < 10000) {
      EXPECT_FALSE(dm.IsEndOfChunkReached());
      ASSERT_EQ(0, dm.ReadForVerification(buf.data(), capacity, nullptr, &params, &end, 1, &Validate, &asked));
      ++reads;
      // Every tag starts at a multiple of 8 of the buffer.
      uint64_t at = 0;
      while (at < params.bytesInBuffer) {
        const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(reinterpret_cast<unsigned char*>(&buf[at]));
        ASSERT_TRUE(h.HasSignature()) << capacity << " at " << at;
        got.insert(got.end(), buf.begin() + static_cast<long>(at),
                   buf.begin() + static_cast<long>(at + _PIPE_LINE_TAG_HEADER::kSize + h.PayloadLength()));
        at += PipeLineTag::RecordSize(h.PayloadLength());
      }
      EXPECT_EQ(params.bytesInBuffer, at);
    }
    EXPECT_TRUE(end);
    EXPECT_TRUE(dm.IsEndOfChunkReached());
    if (capacity == 1024u) {
      EXPECT_GT(reads, 3) << "the small buffer did not cut the chunk";
    }
    EXPECT_EQ(expected, got) << capacity;
    ASSERT_EQ(inUse.size(), asked.records.size()) << capacity;
    for (size_t i = 0; i < inUse.size(); ++i) {
      const CPrimaryRecord& r = asked.records[i];
      EXPECT_EQ(inUse[i]->primaryId, r.m_ullPrimaryId);
      EXPECT_EQ(1u, r.m_ullChunkId);
      EXPECT_EQ(3u, r.m_uVolumeId);
      EXPECT_EQ(kMp, r.m_uMountPathId);
      EXPECT_EQ((uint64_t(inUse[i]->container) << 32) | inUse[i]->offset, r.m_ullLink);
      EXPECT_FALSE(asked.complete[i]);
    }
  }
}

// Failures of the validating read: a primary the callback rejects, a missing
// container file (both bad data on the media), and a read without the
// callback or in the plain mode.
TEST_F(ValidatingReadTest, RejectedPrimariesMissingContainersAndPlainReadsFail) {
  Generate({DedupDamage{DedupDamageKind::kMissingContainer, 1, 3, 0}});
  const DedupChunk& c = m_store.chunks[0];
  struct Case {
    const char* what;
    int mode;
    bool callback;
    uint64_t reject;
    int code;
  };
  const std::vector<Case> cases = {
      {"rejected primary", 1, true, c.blocks[2].primaryId, kMMS2ErrBadDataOnMedia},
      {"missing container", 1, true, 0, kMMS2ErrBadDataOnMedia},
      {"no callback", 1, false, 0, kMMS2ErrReadFailed},
      {"plain mode", 0, true, 0, kMMS2ErrReadFailed},
  };
  for (const Case& k : cases) {
    DataMoverSingleInstancer dm(true, false);
    Open(dm);
    Asked asked;
    asked.reject = k.reject;
    std::vector<char> buf(65536);
    DmVerifyReadParams params;
    params.m_byFirstRead = 1;
    bool end = false;
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0 && !end; ++i)
      rc = dm.ReadForVerification(buf.data(), 65536, nullptr, &params, &end, k.mode,
                                  k.callback ? &Validate : nullptr, &asked);
    EXPECT_EQ(-1, rc) << k.what;
    EXPECT_EQ(k.code, dm.getErrorCode()) << k.what;
    EXPECT_FALSE(dm.IsEndOfChunkReached()) << k.what;
  }
}

// A corrupt index entry of a primary in use (its CRC made right, as a
// damaged index can carry) never makes the read go beyond the container
// file: a size or an offset that would wrap the end test, or a size just past
// the file's end, fails the read as bad data on the media.
TEST_F(ValidatingReadTest, CorruptSizesAndOffsetsInTheIndexNeverReadPastTheContainer) {
  struct Case {
    const char* what;
    bool offset;     // corrupt the offset, else the size
    int64_t amount;  // the new value; negative: counted back from 2^64 (minus the other field)
  };
  const std::vector<Case> cases = {
      {"size wrapping to zero", false, -1},
      {"offset wrapping to zero", true, -1},
      {"size one past the file", false, 0},
  };
  for (const Case& k : cases) {
    SIDBSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    Generate({}, std::string("mp-") + k.what);
    const DedupChunk& c = m_store.chunks[0];
    const std::string index = c.folder + "/SFILE_CONTAINER.idx";
    std::vector<SSfileContainerIndexEntry> entries;
    ASSERT_EQ(SFileIndexCodec::kRead, SFileIndexCodec::Read(index, &entries, nullptr));
    // The first primary in use of the second container file.
    SSfileContainerIndexEntry* target = nullptr;
    for (SSfileContainerIndexEntry& e : entries)
      if (e.SFileNumber == 2 && (e.Flags & 1) != 0 && target == nullptr) target = &e;
    ASSERT_NE(nullptr, target);
    char name[64];
    snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", 2u);
    std::ifstream in(c.folder + name, std::ios::binary | std::ios::ate);
    const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
    if (k.amount < 0 && !k.offset) target->Size = 0 - target->DataFileOffset;
    if (k.amount < 0 && k.offset) target->DataFileOffset = 0 - target->Size;
    if (k.amount == 0) target->Size = fileSize - target->DataFileOffset + 1;
    ASSERT_TRUE(SFileIndexCodec::Write(index, entries, true));

    DataMoverSingleInstancer dm(true, false);
    Open(dm);
    Asked asked;
    std::vector<char> buf(65536);
    DmVerifyReadParams params;
    params.m_byFirstRead = 1;
    bool end = false;
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0 && !end; ++i)
      rc = dm.ReadForVerification(buf.data(), 65536, nullptr, &params, &end, 1, &Validate, &asked);
    EXPECT_EQ(-1, rc) << k.what;
    EXPECT_EQ(kMMS2ErrBadDataOnMedia, dm.getErrorCode()) << k.what;
    EXPECT_FALSE(dm.IsEndOfChunkReached()) << k.what;
  }
}

}  // namespace
