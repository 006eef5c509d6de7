// The deduplicated data mover's primary-validating verification read over a
// generated store: each primary in use is asked of the callback once, before
// its tags are handed over, and what is handed over is checked against the
// container files themselves; a container file of any size costs the read no
// more than its buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <vector>

#include "AuxCopy/SFileContainerRecords.h"
#include "platform/crc/KaCRC.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/platform/MemoryCap.h"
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
    GenerateAt(std::move(damage), m_dir.file(folder));
  }
  void GenerateAt(std::vector<DedupDamage> damage, const std::string& mountPath) {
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
    ASSERT_EQ(0, DedupStoreGenerator::Generate(mountPath, o, &m_store, &error)) << error;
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
  std::string ContainerPath(uint32_t container) const {
    char name[64];
    snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", container);
    return m_store.chunks[0].folder + name;
  }
  // The block's bytes, read where the block lies (its container may be
  // larger than memory).
  Bytes BlockBytes(const DedupBlock& b) const {
    std::ifstream in(ContainerPath(b.container), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(b.offset));
    Bytes bytes(static_cast<size_t>(b.size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) bytes.clear();
    return bytes;
  }

  // Rewrites a container as compaction leaves it: version 2, a map of one
  // extent (the blocks, at their original offsets) behind its header.
  bool Compact(uint32_t container) const {
    std::ifstream in(ContainerPath(container), std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() <= kSFileDataHeaderSize) return false;
    const uint64_t data = file.size() - kSFileDataHeaderSize;
    SDataFileHeader hdr;
    std::memcpy(&hdr, file.data(), sizeof(hdr));
    hdr.ConvertToHBO();
    hdr.uVersion = 2;
    hdr.ConvertToNBO();
    unsigned char entry[sizeof(SCompactionMapEntry)];
    const uint64_t fields[3] = {kSFileDataHeaderSize, kSFileV2HeaderSize + sizeof(entry), data};
    for (int f = 0; f < 3; ++f) _PIPE_LINE_TAG_HEADER::PutBE64(entry + 8 * f, fields[f]);
    SCompactionMapHeader map;
    std::memcpy(map.szSignature, g_szCompactionMapSignature, sizeof(map.szSignature));
    CKaCRC32 crc;
    crc.UpdateCRC32(entry, sizeof(entry));
    map.uCRC32 = crc.GetCRC32();
    map.uSizeOnMedia = sizeof(entry);
    map.uEntryCount = 1;
    map.ConvertToNBO();
    std::ofstream out(ContainerPath(container), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&hdr), sizeof(hdr));
    out.write(reinterpret_cast<const char*>(&map), sizeof(map));
    out.write(reinterpret_cast<const char*>(entry), sizeof(entry));
    out.write(file.data() + kSFileDataHeaderSize, static_cast<std::streamsize>(data));
    return static_cast<bool>(out);
  }
  // Overwrites a 32-bit field (at `offset` of the header) of a compacted
  // container's map header.
  bool SetMapField(uint32_t container, size_t offset, uint32_t value) const {
    std::fstream f(ContainerPath(container), std::ios::binary | std::ios::in | std::ios::out);
    unsigned char be[4];
    _PIPE_LINE_TAG_HEADER::PutBE32(be, value);
    f.seekp(static_cast<std::streamoff>(kSFileDataHeaderSize + offset));
    f.write(reinterpret_cast<const char*>(be), sizeof(be));
    return static_cast<bool>(f);
  }

  // The bytes of the chunk's primaries in use, in index order, and those
  // primaries.
  Bytes InUseBytes(std::vector<const DedupBlock*>* inUse) const {
    Bytes expected;
    for (const DedupBlock& b : m_store.chunks[0].blocks) {
      if (!b.referenced) continue;
      inUse->push_back(&b);
      const Bytes bytes = BlockBytes(b);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    return expected;
  }

  // Generates the store under `root` (a capped child's step) and gives the
  // primaries in use and their bytes; false when it was not generated.
  bool GenerateUnder(const std::string& root, std::vector<const DedupBlock*>* inUse, Bytes* expected) {
    GenerateAt({}, root + "/mp");
    if (HasFatalFailure()) return false;
    *expected = InUseBytes(inUse);
    return true;
  }

  // What reading the open chunk through mode 1 to its end handed over.
  struct ReadBack {
    int rc = 0;             // the last read's result
    int reads = 0;
    bool end = false;       // a read reported the chunk's end
    bool endEarly = false;  // IsEndOfChunkReached before the last read
    std::string misplaced;  // a buffer whose tags did not lie at multiples of 8, back to back
    Bytes tags;             // the tags handed over, their padding left out
  };
  static ReadBack ReadChunk(DataMoverSingleInstancer& dm, uint32_t capacity, Asked* asked) {
    ReadBack r;
    std::vector<char> buf(capacity);
    DmVerifyReadParams params;
    params.m_byFirstRead = 1;
    while (!r.end && r.reads < 100000) {
      if (dm.IsEndOfChunkReached()) r.endEarly = true;
      r.rc = dm.ReadForVerification(buf.data(), capacity, nullptr, &params, &r.end, 1, &Validate, asked);
      ++r.reads;
      if (r.rc != 0) break;
      uint64_t at = 0;
      while (at + _PIPE_LINE_TAG_HEADER::kSize <= params.bytesInBuffer) {
        const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(reinterpret_cast<unsigned char*>(&buf[at]));
        if (!h.HasSignature()) break;
        const uint64_t tagEnd = std::min<uint64_t>(at + _PIPE_LINE_TAG_HEADER::kSize + h.PayloadLength(), capacity);
        r.tags.insert(r.tags.end(), buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(tagEnd));
        at += PipeLineTag::RecordSize(h.PayloadLength());
      }
      if (at != params.bytesInBuffer && r.misplaced.empty())
        r.misplaced = "read " + std::to_string(r.reads) + ": no tag at " + std::to_string(at) + " of " +
                      std::to_string(params.bytesInBuffer);
    }
    return r;
  }

  TempDir m_dir;
  DedupStore m_store;
};

// Read with buffers of two sizes: the whole primary set in one buffer, and a
// buffer that cuts primaries between their tags.
TEST_F(ValidatingReadTest, EachPrimaryInUseIsAskedOnceBeforeItsTagsComeInOrder) {
  Generate({DedupDamage{DedupDamageKind::kIdleBlock, 1, 2, 1}});
  std::vector<const DedupBlock*> inUse;
  const Bytes expected = InUseBytes(&inUse);
  for (uint32_t capacity : {65536u, 1024u}) {
    DataMoverSingleInstancer dm(true, false);
    Open(dm);
    Asked asked;
    const ReadBack r = ReadChunk(dm, capacity, &asked);
    ASSERT_EQ(0, r.rc) << capacity;
    // Every tag starts at a multiple of 8 of the buffer.
    EXPECT_EQ("", r.misplaced) << capacity;
    EXPECT_FALSE(r.endEarly) << capacity;
    EXPECT_TRUE(r.end);
    EXPECT_TRUE(dm.IsEndOfChunkReached());
    if (capacity == 1024u) {
      EXPECT_GT(r.reads, 3) << "the small buffer did not cut the chunk";
    }
    EXPECT_EQ(expected, r.tags) << capacity;
    ASSERT_EQ(inUse.size(), asked.records.size()) << capacity;
    for (size_t i = 0; i < inUse.size(); ++i) {
      const CPrimaryRecord& rec = asked.records[i];
      EXPECT_EQ(inUse[i]->primaryId, rec.m_ullPrimaryId);
      EXPECT_EQ(1u, rec.m_ullChunkId);
      EXPECT_EQ(3u, rec.m_uVolumeId);
      EXPECT_EQ(kMp, rec.m_uMountPathId);
      EXPECT_EQ((uint64_t(inUse[i]->container) << 32) | inUse[i]->offset, rec.m_ullLink);
      EXPECT_FALSE(asked.complete[i]);
    }
  }
}

// Several GiB, as a hole: costs no disk.
constexpr uint64_t kGrownSize = (uint64_t(4) << 30) + 12345;
// The cap on the child's memory, far below the grown file's size, and how
// far its resident memory may grow while it reads (its read buffer and the
// chunk's tags are well under 1 MiB).
constexpr uint64_t kChildCap = uint64_t(1) << 30;
constexpr uint64_t kReadGrowthLimit = uint64_t(32) << 20;
// The data verification worker's read buffer: the largest coded tag.
constexpr uint32_t kWorkerBuffer = 96 + 65536 + 1024;

// A container file grown far past its blocks (a hole of several GiB after
// them) is read primary by primary, never whole: in a child process whose
// memory is capped far below the file's size, every primary in use is asked
// about and handed over as the file holds it, the chunk ends good, and the
// child's resident memory grows by little more than its read buffer.
TEST_F(ValidatingReadTest, AContainerGrownToSeveralGiBIsReadWithinTheReadBuffer) {
  auto readGrown = [&](const std::string& root) -> int {
    std::vector<const DedupBlock*> inUse;
    Bytes expected;
    if (!GenerateUnder(root, &inUse, &expected)) return CappedChildFails(10, "the store was not generated");
    // The middle container, so that the read goes on past it.
    if (truncate(ContainerPath(2).c_str(), static_cast<off_t>(kGrownSize)) != 0)
      return CappedChildFails(11, "the container was not grown");
    // Writing 5 resets the peak to what is resident now.
    std::ofstream reset("/proc/self/clear_refs");
    const bool peakReset = static_cast<bool>(reset << "5" << std::flush);
    const uint64_t before = ProcStatusBytes("VmHWM");
    for (uint32_t capacity : {kWorkerBuffer, 1024u}) {
      DataMoverSingleInstancer dm(true, false);
      Open(dm);
      if (HasFatalFailure()) return CappedChildFails(13, "the chunk did not open");
      Asked asked;
      const ReadBack r = ReadChunk(dm, capacity, &asked);
      const std::string at = " (buffer " + std::to_string(capacity) + ")";
      if (r.rc != 0) return CappedChildFails(1, "a read failed with error " + std::to_string(dm.getErrorCode()) + at);
      if (!r.end || r.endEarly || !dm.IsEndOfChunkReached()) return CappedChildFails(2, "the chunk did not end at its end" + at);
      if (!r.misplaced.empty()) return CappedChildFails(3, r.misplaced + at);
      if (asked.records.size() != inUse.size())
        return CappedChildFails(4, std::to_string(asked.records.size()) + " primaries asked of " + std::to_string(inUse.size()) + at);
      if (r.tags != expected) return CappedChildFails(5, "the bytes handed over are not the primaries'" + at);
    }
    const uint64_t after = ProcStatusBytes("VmHWM");
    if (peakReset && before != 0 && after > before + kReadGrowthLimit)
      return CappedChildFails(6, "resident memory grew by " + std::to_string(after - before) + " bytes");
    return 0;
  };
  ExpectCappedChildSucceeds(kChildCap, m_dir.path(), readGrown);
}

// A compacted container (a one-extent compaction map) grown far past its
// blocks whose map header claims a map of more than a GiB (its size field
// damaged; or its size and entry count damaged alike, so that only the map's
// CRC tells) is bad data on the media without the claimed map being
// allocated: in a child capped far below that size, the primaries before it
// are handed over and the read of its first primary fails as bad data, as it
// does when the damaged map is not grown past. Undamaged, the same compacted
// container reads good, so only the damage fails it.
TEST_F(ValidatingReadTest, AGrownContainerWhoseMapClaimsGiBsIsBadWithoutLoadingTheMap) {
  auto readDamaged = [&](const std::string& root) -> int {
    std::vector<const DedupBlock*> inUse;
    Bytes expected;
    if (!GenerateUnder(root, &inUse, &expected)) return CappedChildFails(10, "the store was not generated");
    size_t beforeSecond = 0;  // primaries in use in container 1
    for (const DedupBlock* b : inUse) beforeSecond += b->container == 1 ? 1 : 0;
    if (!Compact(2)) return CappedChildFails(11, "container 2 was not rewritten with a map");
    struct Case {
      const char* what;
      uint32_t sizeOnMedia;  // 0: as written
      uint32_t entryCount;   // 0: as written
      uint64_t grownTo;      // 0: as written
    };
    const std::vector<Case> cases = {
        {"compacted", 0, 0, 0},
        {"map size damaged", 0x40000008u, 0, 0},
        {"map size damaged, grown past it", 0x40000008u, 0, kGrownSize},
        {"map size and count damaged alike, grown past them", 0x40000008u, 0x02AAAAABu, kGrownSize},
    };
    for (const Case& k : cases) {
      if (k.sizeOnMedia != 0 && !SetMapField(2, offsetof(SCompactionMapHeader, uSizeOnMedia), k.sizeOnMedia))
        return CappedChildFails(12, "the map size was not damaged");
      if (k.entryCount != 0 && !SetMapField(2, offsetof(SCompactionMapHeader, uEntryCount), k.entryCount))
        return CappedChildFails(12, "the map count was not damaged");
      if (k.grownTo != 0 && truncate(ContainerPath(2).c_str(), static_cast<off_t>(k.grownTo)) != 0)
        return CappedChildFails(13, "the container was not grown");
      DataMoverSingleInstancer dm(true, false);
      Open(dm);
      if (HasFatalFailure()) return CappedChildFails(14, "the chunk did not open");
      Asked asked;
      const ReadBack r = ReadChunk(dm, kWorkerBuffer, &asked);
      const std::string at = std::string(" (") + k.what + ")";
      if (k.sizeOnMedia == 0) {
        if (r.rc != 0 || !r.end || r.tags != expected) return CappedChildFails(1, "the chunk did not read good" + at);
        continue;
      }
      if (r.rc != -1 || dm.getErrorCode() != kMMS2ErrBadDataOnMedia)
        return CappedChildFails(2, "the read ended " + std::to_string(r.rc) + " with error " +
                                       std::to_string(dm.getErrorCode()) + at);
      if (asked.records.size() != beforeSecond + 1)
        return CappedChildFails(3, std::to_string(asked.records.size()) + " primaries asked" + at);
    }
    return 0;
  };
  ExpectCappedChildSucceeds(kChildCap, m_dir.path(), readDamaged);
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
