// Deduplication-database reconstruction: the controller's volume feeding and
// reports, the worker's connection, volume loop, batching and read-error
// rules, run through a real controller with the media manager, the database
// (SQLite) and the mount paths on disk.
#include <gtest/gtest.h>

#include <endian.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/crc/KaCRC.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/fs/CFSInterface.h"
#include "platform/fs/ZrScaleOutVolume.h"
#include "platform/mm/MMReconSimulator.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/sample/ChunkMetaDataGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/sys/MDLock.h"
#include "replicators/DDBReconController.h"
#include "replicators/DDBReconReplicator.h"
#include "tests/controller/ControllerHarness.h"
#include "tests/platform/TempDir.h"

namespace ctltest {
namespace {

const int kStoreId = 31;
const uint32_t kMountPathId = 9;
const uint32_t kHeaderSize = 64;
// Stream statuses the coordinator receives.
const int64_t kSentSuccess = 4, kSentFailure = 5, kSentFailJob = 6;

// One chunk status as the media manager received it.
struct Reported {
  uint64_t reader, volume, chunk, errorClass, mmError;
  bool operator==(const Reported& o) const {
    return reader == o.reader && volume == o.volume && chunk == o.chunk && errorClass == o.errorClass &&
           mmError == o.mmError;
  }
};
std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << "{r" << r.reader << " v" << r.volume << " c" << r.chunk << " class " << r.errorClass << " mm "
            << r.mmError << "}";
}

std::vector<Reported> AllReported() {
  std::vector<Reported> out;
  for (const MMReconReportCall& call : MMReconSimulator::Instance().Reports())
    for (const MMReconReportedReader& r : call.readers)
      for (const MMReconReportedVolume& v : r.volumes)
        for (const AM_ChunkHandler_VolChunkMsg& c : v.chunks)
          out.push_back({r.reader.m_ullReaderId, v.volume.m_ullVolumeId, c.chunkId, c.errorCode, c.mmErrorCode});
  return out;
}

MMReconVolume Volume(uint64_t id, std::vector<uint64_t> chunks, uint64_t physSize = 1000) {
  MMReconVolume v;
  v.volumeId = id;
  v.minChunkId = chunks.empty() ? 0 : chunks.front();
  v.maxChunkId = chunks.empty() ? 0 : chunks.back();
  v.ostrCellId = 2;
  v.mountPathId = kMountPathId;
  v.chunkHeaderSize = kHeaderSize;
  for (uint64_t c : chunks) v.chunks.push_back(MMReconChunk{c, 2, physSize});
  return v;
}

MMReconVolumeList List(std::vector<MMReconVolume> volumes) {
  MMReconVolumeList l;
  l.volumes = std::move(volumes);
  return l;
}

class ReconTest : public ControllerTest {
 public:
  void SetUp() override {
    ControllerTest::SetUp();
    MMReconSimulator::Instance().Reset();
    SIDBSimulator::Instance().Reset();
    ZrScaleOutSimulator::Instance().Reset();
    MMS2BaseError::ResetCodes();
    DDBReconReplicator::ClearFSInitParamsCache();
    ZRPI_FileSystemAgent::ResetCounters();
    mp = dir.path() + "/mp";
    std::filesystem::create_directories(mp);
    // Named locks of this test's own: test processes run side by side, and a
    // lock another one holds must not decide what this test sees.
    std::filesystem::create_directories(dir.path() + "/locks");
    setenv("ZR_LOCK_DIR", (dir.path() + "/locks").c_str(), 1);
    ZRMagneticMountPathRecord rec;
    rec.strPath = mp;
    rec.uMountPathType = 4;
    ZRPI_FileSystemAgent::SetMountPath(kMountPathId, rec);
    MMReconSimulator::Instance().SetCorruptedSubStores({{kStoreId, 1, 0}, {kStoreId, 2, 0}});
    MMReconSimulator::Instance().SetHostAttributes(0);  // no media CRC checks unless a test asks
  }
  void TearDown() override {
    ControllerTest::TearDown();
    SIDBSimulator::Instance().Reset();
  }

  // A chunk folder with a metadata file of `links` links (`badAt`: the index
  // of a link whose tag signature is broken).
  std::vector<SILinkHdr> WriteChunk(uint64_t volume, uint64_t chunk, uint32_t links, int badAt = -1) {
    const std::string folder = mp + "/V_" + std::to_string(volume) + "/CHUNK_" + std::to_string(chunk);
    std::filesystem::create_directories(folder);
    std::vector<SILinkHdr> list;
    for (uint32_t i = 0; i < links; ++i) {
      SILinkHdr l;
      l.m_primary.m_ullPrimaryId = (chunk << 20) | (i + 1);
      l.m_primary.m_ullChunkId = chunk;
      l.m_primary.m_uVolumeId = static_cast<uint32_t>(volume);
      for (size_t k = 0; k < sizeof(l.m_primary.m_bySignature); ++k)
        l.m_primary.m_bySignature[k] = static_cast<unsigned char>(chunk * 31 + i * 7 + k);
      list.push_back(l);
    }
    const std::string path = folder + "/CHUNK_META_DATA_" + std::to_string(chunk);
    EXPECT_EQ(WriteChunkMetaDataFile(path, chunk, kHeaderSize, list), 0);
    if (badAt >= 0) {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(kHeaderSize + badAt * kChunkMetaLinkTagSize));
      f.put('X');
    }
    return list;
  }

  void Queue(const MMReconVolumeList& list, int reader = 1) {
    MMReconSimulator::Instance().QueueVolumeList(kJobId, static_cast<uint64_t>(reader), list);
  }

  // Runs a reconstruction with readers 1..n until every stream ended.
  void Run(int readers = 1) {
    Make(131, kStoreId, "4711:1:1", new DDBReconController());
    for (int r = 1; r <= readers; ++r) {
      StreamSpec s;
      s.reader = r;
      Assign(s);
    }
    ASSERT_TRUE(RunUntil([&] {
      for (int r = 1; r <= readers; ++r)
        if (!StreamEnded(r)) return false;
      return controller->GetWorkerCount() == 0;
    }));
  }

  std::vector<int> InsertSizes() {
    std::vector<int> out;
    for (const SIDBSimulator::Call& c : SIDBSimulator::Instance().CallLog(SIDBSimulator::kAddRecordsForReConstruct))
      out.push_back(static_cast<int>(c.count));
    return out;
  }

  std::shared_ptr<SIDBStore> Store() {
    int code = 0;
    return SIDBSimulator::Instance().OpenStore(kStoreId, &code);
  }

  TempDir dir;
  std::string mp;
};

// A worker without a running job, for its single steps.
struct LoneWorker {
  LoneWorker() : worker(nullptr, &wrapper) {}
  CZRRepJobCtrlWrapper wrapper;
  DDBReconReplicator worker;
};

// --- the whole road ---

TEST_F(ReconTest, RebuildsALostDatabaseWithTheStoresTruth) {
  DedupStoreOptions o;
  o.storeId = kStoreId;
  o.mountPathId = kMountPathId;
  o.volumeIds = {3, 4};
  o.chunksPerVolume = 3;
  o.containersPerChunk = 2;
  o.blocksPerContainer = 40;
  o.maxTagPayload = 64;
  o.damage.push_back(DedupDamage{DedupDamageKind::kUnknownPrimary, 2, 1, 3, 0});
  DedupStore store;
  std::string error;
  ASSERT_EQ(DedupStoreGenerator::Generate(mp, o, &store, &error), 0) << error;
  ChunkMetaDataOptions mo;
  mo.headerSize = kHeaderSize;
  ASSERT_EQ(ChunkMetaDataGenerator::Write(store, mo, &error), 0) << error;
  SIDBSimulator::Instance().Reset();  // the database is lost
  MMReconSimulator::Instance().SetHostAttributes(0x200);  // links are read with their CRCs checked
  ZRPlatformInfo::SetOverride("RovarUreru", "DDBReconAddRecBatchSize", uint64_t(30));

  std::vector<MMReconVolume> volumes = ChunkMetaDataGenerator::Volumes(store, kMountPathId, kHeaderSize);
  ASSERT_EQ(volumes.size(), 2u);
  volumes[1].chunks[1].physSize = 0;  // the database recorded no size for this chunk
  const uint64_t sizeless = volumes[1].chunks[1].chunkId;
  Queue(List({volumes[1]}), 1);
  Queue(List({volumes[0]}), 2);
  Run(2);

  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kSentSuccess});
  EXPECT_EQ(peer.StatusesOf(2), std::vector<int64_t>{kSentSuccess});
  // Every row the rebuilt database holds is the generator's record, with the
  // signature CRC it had and flag 0x10 only where the chunk had no size.
  std::shared_ptr<SIDBStore> db = Store();
  ASSERT_TRUE(db);
  size_t expected = 0;
  for (const DedupChunk& chunk : store.chunks) {
    std::vector<uint64_t> ids;
    ASSERT_EQ(db->PrimaryIdsOfChunk(chunk.chunkId, &ids), 0);
    std::set<uint64_t> truthIds;
    for (const CPrimaryRecord& truth : chunk.records) {
      truthIds.insert(truth.m_ullPrimaryId);
      CPrimaryRecord row;
      row.m_ullPrimaryId = truth.m_ullPrimaryId;
      ASSERT_EQ(db->GetPrimary(&row), 1) << truth.m_ullPrimaryId;
      CPrimaryRecord want = truth;
      if (chunk.chunkId == sizeless) want.m_uFlags |= CPrimaryRecord::kFlagReconClear;
      if (want.m_ullSignatureCRC64 == 0) want.m_ullSignatureCRC64 = 1;
      EXPECT_EQ(std::memcmp(&row, &want, sizeof(row)), 0) << "primary " << truth.m_ullPrimaryId;
      ++expected;
    }
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), truthIds) << "chunk " << chunk.chunkId;
  }
  EXPECT_GT(expected, 400u);
  EXPECT_EQ(db->CountReconRecords(), static_cast<int64_t>(expected));

  // Every chunk was reported good, in hand-over order per volume.
  std::vector<Reported> got = AllReported();
  std::vector<Reported> want;
  for (uint64_t r : {1, 2})
    for (const MMReconChunk& c : volumes[r == 1 ? 1 : 0].chunks)
      want.push_back({r, volumes[r == 1 ? 1 : 0].volumeId, c.chunkId, 0, 0});
  std::sort(got.begin(), got.end(), [](const Reported& a, const Reported& b) { return a.reader < b.reader; });
  EXPECT_EQ(got, want);

  // Each stream connects in the order the database expects: the nth call of
  // each step comes after the nth call of the step before it.
  const SIDBSimulator::Op steps[] = {SIDBSimulator::kSetRecoveryMode, SIDBSimulator::kInitialize,
                                     SIDBSimulator::kConnectByEngineId, SIDBSimulator::kSetRecoveryPhase};
  std::map<SIDBSimulator::Op, std::vector<size_t>> at;
  std::vector<SIDBSimulator::Call> log = SIDBSimulator::Instance().CallLog();
  for (size_t i = 0; i < log.size(); ++i) at[log[i].op].push_back(i);
  for (size_t s = 1; s < sizeof(steps) / sizeof(steps[0]); ++s)
    for (size_t n = 0; n < 2; ++n) {
      ASSERT_GT(at[steps[s]].size(), n);
      EXPECT_LT(at[steps[s - 1]][n], at[steps[s]][n]) << SIDBSimulator::OpName(steps[s]);
    }
  EXPECT_EQ(at[SIDBSimulator::kSetRecoveryPhase].size(), 2u);
  ASSERT_FALSE(at[SIDBSimulator::kAddRecordsForReConstruct].empty());
  EXPECT_LT(at[SIDBSimulator::kSetRecoveryPhase][0], at[SIDBSimulator::kAddRecordsForReConstruct][0]);
  for (const SIDBSimulator::Call& c : SIDBSimulator::Instance().CallLog(SIDBSimulator::kSetRecoveryMode))
    EXPECT_EQ(c.ids, (std::vector<uint64_t>{1, 2}));
  for (const SIDBSimulator::Call& c : SIDBSimulator::Instance().CallLog(SIDBSimulator::kSetRecoveryPhase))
    EXPECT_EQ(c.flags, 3000u);
}

// --- batching ---

struct BatchCase {
  const char* name;
  uint64_t batchSetting;  // 0: the key is set to 0
  uint32_t links;
  int badAt;
  std::vector<int> inserts;
  uint64_t chunkError;
  int64_t streamStatus;
  uint32_t truncateBy = 0;  // bytes cut off the end of the file
  uint64_t growBy = 0;      // bytes added to the end of the file (sparse)
  bool chunkKnown = true;   // the header was read: the database knows the chunk
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
class ReconBatchTest : public ReconTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ReconBatchTest, LinksGoToTheDatabaseInBatches) {
  const BatchCase& c = GetParam();
  ZRPlatformInfo::SetOverride("RovarUreru", "DDBReconAddRecBatchSize", c.batchSetting);
  const std::vector<SILinkHdr> links = WriteChunk(7, 101, c.links, c.badAt);
  const std::string path = mp + "/V_7/CHUNK_101/CHUNK_META_DATA_101";
  if (c.truncateBy != 0) std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.truncateBy);
  if (c.growBy != 0) std::filesystem::resize_file(path, std::filesystem::file_size(path) + c.growBy);
  Queue(List({Volume(7, {101})}));
  Run();
  EXPECT_EQ(InsertSizes(), c.inserts);
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{c.streamStatus});
  std::vector<Reported> got = AllReported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mmError, c.chunkError);
  int inserted = 0;
  for (int n : c.inserts) inserted += n;
  EXPECT_EQ(Store()->CountReconRecords(), inserted);
  // The database was lost: the chunk's stored checksum is that of every link
  // its file was written with, whatever could be read of it.
  SIDBChunkRow row;
  ASSERT_EQ(Store()->GetChunk(101, &row), c.chunkKnown ? 1 : 0);
  if (c.chunkKnown) {
    std::vector<uint64_t> ids;
    for (const SILinkHdr& l : links) ids.push_back(l.m_primary.m_ullPrimaryId);
    uint32_t count = 0;
    uint64_t w[4];
    SIDBStore::Checksum(ids, &count, w);
    EXPECT_EQ(row.blockCount, count);
    EXPECT_EQ((std::vector<uint64_t>{row.sumLow, row.sumHigh, row.squareLow, row.squareHigh}),
              (std::vector<uint64_t>{w[0], w[1], w[2], w[3]}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconBatchTest,
    ::testing::Values(BatchCase{"ExactlyABatch", 4, 4, -1, {4}, 0, kSentSuccess},
                      BatchCase{"ABatchAndOne", 4, 5, -1, {4, 1}, 0, kSentSuccess},
                      // The skipped link's code stands although a batch follows it;
                      // a bad link is bad data in its chunk only: the stream goes on.
                      BatchCase{"BadLinkMidBatch", 4, 7, 1, {4, 2}, 30017, kSentSuccess},
                      BatchCase{"BadLastLink", 4, 5, 4, {4}, 30017, kSentSuccess},
                      BatchCase{"BatchSizeZeroReadsWithTheDefault", 0, 20, -1, {20}, 0, kSentSuccess},
                      // A link cut short has no tag after it: the chunk ends, the
                      // records read before it are added.
                      BatchCase{"TruncatedLastLink", 4, 6, -1, {4, 1}, 1204, kSentSuccess, 100},
                      // Fewer links than the header says, cut where a link ends.
                      BatchCase{"CutAtALinkBoundary", 4, 6, -1, {4}, 30017, kSentSuccess,
                                2 * static_cast<uint32_t>(kChunkMetaLinkTagSize)},
                      BatchCase{"CutRightAfterItsHeader", 4, 3, -1, {}, 30017, kSentSuccess,
                                3 * static_cast<uint32_t>(kChunkMetaLinkTagSize)},
                      // A file that ends inside its header, or that is longer than
                      // its links, is not the file that was written: nothing is read.
                      BatchCase{"FileCutInsideItsHeader", 4, 1, -1, {}, 30017, kSentSuccess,
                                static_cast<uint32_t>(kChunkMetaLinkTagSize) + 20, 0, false},
                      BatchCase{"GrownToGigabytes", 4, 3, -1, {}, 30017, kSentSuccess, 0, 3ull << 30, false}),
    [](const ::testing::TestParamInfo<BatchCase>& i) { return std::string(i.param.name); });

TEST_F(ReconTest, SignatureCrcOfZeroIsStoredAsOne) {
  // A signature whose CRC-64 is 0: its last 8 bytes solve the linear system
  // of the CRC over GF(2).
  unsigned char sig[64];
  for (int i = 0; i < 56; ++i) sig[i] = static_cast<unsigned char>(i * 13 + 1);
  auto crcWith = [&](uint64_t tail) {
    std::memcpy(sig + 56, &tail, 8);
    CKaCRC64 c;
    c.UpdateCRC64(sig, sizeof(sig));
    return c.GetCRC64();
  };
  const uint64_t base = crcWith(0);
  uint64_t cols[64];
  for (int b = 0; b < 64; ++b) cols[b] = crcWith(uint64_t(1) << b) ^ base;
  // Solve sum(x_b * cols[b]) = base by elimination on (column, chosen bits).
  uint64_t combo[64];
  for (int b = 0; b < 64; ++b) combo[b] = uint64_t(1) << b;
  uint64_t target = base, x = 0;
  for (int bit = 0; bit < 64; ++bit) {
    int pivot = -1;
    for (int b = bit; b < 64; ++b)
      if ((cols[b] >> bit) & 1) { pivot = b; break; }
    ASSERT_GE(pivot, 0);
    std::swap(cols[bit], cols[pivot]);
    std::swap(combo[bit], combo[pivot]);
    for (int b = 0; b < 64; ++b)
      if (b != bit && ((cols[b] >> bit) & 1)) {
        cols[b] ^= cols[bit];
        combo[b] ^= combo[bit];
      }
  }
  for (int bit = 0; bit < 64; ++bit)
    if ((target >> bit) & 1) x ^= combo[bit];
  ASSERT_EQ(crcWith(x), 0u);

  LoneWorker w;
  AM_ChunkHandler_VolChunkMsg chunk;
  chunk.chunkId = 5;
  chunk.m_ullPhysicalSize = 10;
  SDDBReconWorkItem item;
  item.m_pChunk = &chunk;
  struct Case {
    bool zeroCrc;
    uint64_t physSize;
    uint32_t flagsIn;
    uint32_t flagsOut;
  } cases[] = {{true, 10, 0x10 | 0x4, 0x4}, {false, 0, 0x10 | 0x4, 0x10 | 0x4}, {false, 10, 0x1, 0x1}};
  for (const Case& c : cases) {
    SILinkHdr host;
    if (c.zeroCrc) std::memcpy(host.m_primary.m_bySignature, sig, sizeof(sig));
    host.m_primary.m_uFlags = c.flagsIn;
    host.m_primary.m_ullPrimaryId = 0x1234;
    host.m_secondary.m_ullWords[2] = 77;
    SILinkHdr wire = host;
    ConvertByteOrder(&wire);
    _PIPE_LINE_TAG_HEADER tag, out;
    std::memset(tag.bytes, 0, sizeof(tag.bytes));
    tag.SetSignature();
    chunk.m_ullPhysicalSize = c.physSize;
    SILinkHdr got;
    ASSERT_EQ(w.worker.ConvertFromNBOToHBO(item, &tag, &wire, &out, &got), 0);
    CKaCRC64 expect;
    expect.UpdateCRC64(host.m_primary.m_bySignature, 64);
    EXPECT_EQ(got.m_primary.m_ullSignatureCRC64, c.zeroCrc ? 1u : expect.GetCRC64());
    EXPECT_EQ(got.m_primary.m_uFlags, c.flagsOut);
    EXPECT_EQ(got.m_primary.m_ullPrimaryId, 0x1234u);
    EXPECT_EQ(got.m_secondary.m_ullWords[2], 77u);
  }
  // A tag header without its signature is a bad link.
  _PIPE_LINE_TAG_HEADER bad, out;
  std::memset(bad.bytes, 0, sizeof(bad.bytes));
  SILinkHdr wire, got;
  EXPECT_EQ(w.worker.ConvertFromNBOToHBO(item, &bad, &wire, &out, &got), 30017);
}

// A stored checksum is what the database knew the chunk to hold: the
// records that come back never replace it.
TEST_F(ReconTest, AStoredChecksumIsNeverReplaced) {
  SIDBChunkRow kept;
  kept.chunkId = 101;
  kept.volumeId = 7;
  kept.blockCount = 99;
  kept.sumLow = 1;
  kept.sumHigh = 2;
  kept.squareLow = 3;
  kept.squareHigh = 4;
  ASSERT_EQ(Store()->PutChunk(kept), 0);
  WriteChunk(7, 101, 5);
  Queue(List({Volume(7, {101})}));
  Run();
  EXPECT_EQ(Store()->CountReconRecords(), 5);
  SIDBChunkRow row;
  ASSERT_EQ(Store()->GetChunk(101, &row), 1);
  EXPECT_EQ((std::vector<uint64_t>{row.blockCount, row.sumLow, row.sumHigh, row.squareLow, row.squareHigh}),
            (std::vector<uint64_t>{99, 1, 2, 3, 4}));
}

// The reader reads links as they are needed: a file of gigabytes (sparse,
// its header allowing that many links) costs no memory of its size.
TEST_F(ReconTest, AHugeMetaDataFileIsReadWithBoundedMemory) {
  const std::string path = dir.path() + "/CHUNK_META_DATA_1";
  const uint64_t links = (3ull << 30) / kChunkMetaLinkTagSize;
  // A header promising that many links, then the first two of them.
  std::vector<SILinkHdr> first(2);
  first[0].m_primary.m_ullPrimaryId = 11;
  first[1].m_primary.m_ullPrimaryId = 12;
  ASSERT_EQ(WriteChunkMetaDataFile(path, 1, kHeaderSize, first), 0);
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char h[kChunkMetaHeaderFields];
    f.read(reinterpret_cast<char*>(h), sizeof(h));
    const uint32_t count = htobe32(static_cast<uint32_t>(links));
    std::memcpy(h + 8, &count, sizeof(count));
    CKaCRC64 crc;
    crc.UpdateCRC64(h, 48);
    const uint64_t sum = htobe64(crc.GetCRC64());
    std::memcpy(h + 48, &sum, sizeof(sum));
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(h), sizeof(h));
  }
  std::filesystem::resize_file(path, kHeaderSize + links * kChunkMetaLinkTagSize);
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  CLinkReader reader(CFSInitParams(), nullptr, true);
  reader.SetChunkHeaderSize(kHeaderSize);
  ASSERT_EQ(reader.Open(path, 0, 0), 0) << reader.GetLastMMErrorCode();
  EXPECT_EQ(reader.Summary().linkCount, links);
  for (uint64_t id : {11, 12}) {
    SILinkHdr* link = nullptr;
    ASSERT_EQ(reader.GetNextLink(link), 0);
    SILinkHdr host = *link;
    ConvertByteOrder(&host);
    EXPECT_EQ(host.m_primary.m_ullPrimaryId, id);
  }
  SILinkHdr* link = nullptr;
  EXPECT_EQ(reader.GetNextLink(link), -1);  // zeros are no link
  EXPECT_EQ(reader.GetLastMMErrorCode(), kLinkErrBadLink);
  reader.Close();
  getrusage(RUSAGE_SELF, &after);
  // Peak resident memory grew by far less than the file (kilobytes).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
}

// A failed report stops the controller on an error at once: a worker that
// sees its quit flag before the next idle step does not end as complete.
TEST_F(ReconTest, AFailedReportIsAnErrorStopBeforeTheQuit) {
  Make(131, kStoreId, "4711:1:1", new DDBReconController());
  DDBReconController* c = static_cast<DDBReconController*>(controller);
  AM_ChunkHandler_VolChunkMsg chunk;
  chunk.chunkId = 70;
  AM_ChunkHandler_VolMsg vol;
  vol.m_ullVolumeId = 7;
  vol.m_uNumChunks = 1;
  vol.m_pChunks = &chunk;
  VolReportPerReaderStatus reader;
  reader.m_ullReaderId = 1;
  c->UpdateReportStatusList(reader, &vol, 0);
  MMReconSimulator::Instance().FailAt(MMReconSimulator::kOpReport, 1);
  EXPECT_FALSE(c->ReportStatus(true));
  EXPECT_TRUE(c->CheckQuitFlag());
  EXPECT_TRUE(c->StoppedOnError());
}

// --- read errors ---

// Lists fetched ahead of an error are discarded with the queue, so the
// volume after the damage is offered twice: one of them is read.
TEST_F(ReconTest, MissingVolumeFolderReportsTheRestUnreadAndGoesOn) {
  WriteChunk(8, 81, 3);
  Queue(List({Volume(5, {51, 52, 53}), Volume(8, {81})}));  // V_5 does not exist
  Queue(List({Volume(8, {81})}));
  Queue(List({Volume(8, {81})}));
  Run();
  std::vector<Reported> got = AllReported();
  std::vector<Reported> unread = {{1, 5, 51, 6, 801}, {1, 5, 52, 6, 801}, {1, 5, 53, 6, 801}};
  ASSERT_GE(got.size(), 4u);
  // The worker's report of the chunk it failed on and the controller's report
  // of the rest may reach the media manager in either order.
  std::vector<Reported> first(got.begin(), got.begin() + 3);
  std::sort(first.begin(), first.end(), [](const Reported& a, const Reported& b) { return a.chunk < b.chunk; });
  EXPECT_EQ(first, unread);
  for (size_t i = 3; i < got.size(); ++i) EXPECT_EQ(got[i], (Reported{1, 8, 81, 0, 0}));
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kSentSuccess});
  EXPECT_EQ(Store()->CountReconRecords(), static_cast<int64_t>(3 * (got.size() - 3)));
}

struct ErrorCase {
  const char* name;
  std::function<void(ReconTest&)> damage;
  uint64_t errorClass, mmError;
  int64_t streamStatus;
  bool secondListRead;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
class ReconErrorTest : public ReconTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ReconErrorTest, ReadErrorsAreClassifiedByWhatIsMissing) {
  const ErrorCase& c = GetParam();
  WriteChunk(6, 61, 3);
  WriteChunk(6, 62, 2);
  WriteChunk(9, 91, 2);
  c.damage(*this);
  Queue(List({Volume(6, {61, 62})}));
  Queue(List({Volume(9, {91})}));
  Queue(List({Volume(9, {91})}));
  Run();
  std::vector<Reported> got = AllReported();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Reported{1, 6, 61, c.errorClass, c.mmError}));
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{c.streamStatus});
  bool secondRead = false;
  for (const Reported& r : got) secondRead = secondRead || (r.chunk == 91 && r.errorClass == 0);
  EXPECT_EQ(secondRead, c.secondListRead);
  // Bad data on media (a bad link, or a file the platform counts as bad data)
  // reads on with the volume's next chunk; the other errors leave the rest of
  // the volume for a later list.
  bool nextChunk = false;
  for (const Reported& r : got) nextChunk = nextChunk || (r.chunk == 62 && r.errorClass == 0);
  const int code = static_cast<int>(c.mmError);
  EXPECT_EQ(nextChunk, DDBReconReplicator::IsChunkBad(code) || MMS2BaseError::IsErrorBadDataOnMedia(code, false));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconErrorTest, ::testing::Values(
      ErrorCase{"chunk folder missing", [](ReconTest& t) { std::filesystem::remove_all(t.mp + "/V_6/CHUNK_61"); }, 6, 68006,
       kSentSuccess, true},
      ErrorCase{"metadata file missing",
       [](ReconTest& t) { std::filesystem::remove(t.mp + "/V_6/CHUNK_61/CHUNK_META_DATA_61"); }, 6, 1005,
       kSentSuccess, true},
      ErrorCase{"metadata file being healed",
       [](ReconTest& t) {
         std::filesystem::remove(t.mp + "/V_6/CHUNK_61/CHUNK_META_DATA_61");
         ZrScaleOutSimulator::Instance().SetDaemonUp(true);
         ZrScaleOutSimulator::Instance().SetMountInfo({"node1", "vol0", t.mp, ""});
         ZrScaleOutSimulator::Instance().SetHealing("/V_6/CHUNK_61/CHUNK_META_DATA_61", true);
       },
       16, 2100, kSentSuccess, true},
      ErrorCase{"bad link counted as bad data on media", [](ReconTest& t) { t.WriteChunk(6, 61, 3, 1); }, 6, 30017,
       kSentSuccess, true},
      ErrorCase{"link whose CRC disagrees",
       [](ReconTest& t) {
         t.WriteChunk(6, 61, 3);
         MMReconSimulator::Instance().SetHostAttributes(0x200);
         std::fstream f(t.mp + "/V_6/CHUNK_61/CHUNK_META_DATA_61", std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(kHeaderSize + kChunkMetaLinkTagSize + 200));
         f.put('\x5a');
       },
       6, 30074, kSentSuccess, true},
      ErrorCase{"link cut inside with nothing after it",
       [](ReconTest& t) {
         const std::string path = t.mp + "/V_6/CHUNK_61/CHUNK_META_DATA_61";
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
       },
       6, 1204, kSentSuccess, true},
      // A file that is there but cannot be opened is a read error, not a
      // missing file (a link to itself: root opens any file mode).
      ErrorCase{"metadata file there but unreadable",
       [](ReconTest& t) {
         const std::string path = t.mp + "/V_6/CHUNK_61/CHUNK_META_DATA_61";
         std::filesystem::remove(path);
         std::filesystem::create_symlink("CHUNK_META_DATA_61", path);
       },
       16, 2100, kSentFailure, false},
      // One that is not a regular file (a socket) is bad data: the volume's
      // next chunk is read.
      ErrorCase{"metadata file that is a socket",
       [](ReconTest& t) {
         const std::string path = t.mp + "/V_6/CHUNK_61/CHUNK_META_DATA_61";
         std::filesystem::remove(path);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
         close(fd);
       },
       6, 2140, kSentSuccess, true},
      ErrorCase{"database corrupted fails the job",
       [](ReconTest&) { SIDBSimulator::Instance().FailAt(SIDBSimulator::kAddRecordsForReConstruct, 53027, 1); }, 3,
       53027, kSentFailJob, false},
      ErrorCase{"database failure fails the stream",
       [](ReconTest&) { SIDBSimulator::Instance().FailAt(SIDBSimulator::kAddRecordsForReConstruct, 53070, 1); }, 3,
       53070, kSentFailure, false}),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p != 0; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

TEST_F(ReconTest, HealCheckIsAskedOnlyForLocalDiskAndPathChecksRetry) {
  LoneWorker w;
  ZrScaleOutSimulator::Instance().SetDaemonUp(true);
  ZrScaleOutSimulator::Instance().SetMountInfo({"node1", "vol0", mp, ""});
  ZrScaleOutSimulator::Instance().SetHealing("/V_1/CHUNK_2/CHUNK_META_DATA_2", true);
  AM_ChunkHandler_VolMsg vol;
  vol.m_ullVolumeId = 1;
  AM_ChunkHandler_VolChunkMsg chunk;
  chunk.chunkId = 2;
  SDDBReconWorkItem item;
  item.m_pVolume = &vol;
  item.m_pChunk = &chunk;
  item.m_FSInitParams.m_host.m_strPath = mp;
  EXPECT_TRUE(w.worker.IsHealingInProgress(item));
  item.m_FSInitParams.m_nFSType = CFSInitParams::kFSTypeCloud;
  EXPECT_FALSE(w.worker.IsHealingInProgress(item));
  EXPECT_EQ(ZrScaleOutSimulator::Instance().HealQueries(), 1);
  // Without a file-system object a chunk reads as a missing mount path.
  EXPECT_EQ(w.worker.ProcessChunk(item), 312);
  int pathError = 0;
  EXPECT_FALSE(w.worker.GetPathExistsError(item, pathError).IsError());
  EXPECT_EQ(pathError, 312);
  bool exists = true;
  EXPECT_TRUE(w.worker.PathExists(nullptr, "x", exists).IsError());
}

// --- the connection and the stream's end ---

TEST_F(ReconTest, EmptySubStoreListFailsTheStreamWithoutConnecting) {
  MMReconSimulator::Instance().SetCorruptedSubStores({});
  Queue(List({Volume(5, {51})}));
  Run();
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kSentFailure});
  EXPECT_EQ(SIDBSimulator::Instance().Calls(SIDBSimulator::kInitialize), 0);
}

struct EndCase {
  const char* name;
  std::function<void(ReconTest&)> setup;
  int64_t status;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
class ReconEndTest : public ReconTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReconEndTest, StreamEndsByHowTheConnectionAndVolumesGo) {
  GetParam().setup(*this);
  Run();
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{GetParam().status});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconEndTest, ::testing::Values(
      EndCase{"empty volume list", [](ReconTest& t) { t.Queue(List({})); }, kSentSuccess},
      EndCase{"connection fails",
       [](ReconTest& t) {
         SIDBSimulator::Instance().FailAt(SIDBSimulator::kConnectByEngineId, 53001, 1);
         t.Queue(List({Volume(5, {51})}));
       },
       kSentFailure},
      EndCase{"volume list cannot be fetched", [](ReconTest&) {}, kSentFailure},
      EndCase{"unresolvable mount path of a volume without chunks",
       [](ReconTest& t) {
         MMReconVolume v = Volume(5, {});
         v.mountPathId = 4242;
         t.Queue(List({v}));
       },
       kSentSuccess}),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p != 0; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

TEST_F(ReconTest, MountPathsAreResolvedOncePerMountPath) {
  ZRMagneticMountPathRecord cloud;
  cloud.strPath = "bucket-a";
  cloud.uMountPathType = 7;
  cloud.uDeviceType = 12;
  ZRPI_FileSystemAgent::SetMountPath(20, cloud);
  struct DS {
    const char* path;
    int result;
    int32_t type, subType;
  } dataServers[] = {{"ds:1:hostA:/export/a", 0, 2, 1},
                     {"ds:3:hostB:/export/b", 0, 2, 3},
                     {"ds:5:hostC:/export/c", 789, 0, -1},
                     {"ds:garbage", 364, 0, -1}};
  LoneWorker w;
  AM_ChunkHandler_VolMsg vol;
  vol.m_ullVolumeId = 3;
  vol.m_ullMountPathId = kMountPathId;
  CFSInitParams p;
  ASSERT_EQ(w.worker.GetFSInitParamsForMP(&vol, p), 0);
  EXPECT_EQ(p.m_nFSType, CFSInitParams::kFSTypeLocal);
  EXPECT_EQ(p.m_host.m_strPath, mp);
  vol.m_ullCacheMountPathId = 21;  // a hybrid volume: type 5 on its copy only
  ASSERT_EQ(w.worker.GetFSInitParamsForMP(&vol, p), 0);
  EXPECT_EQ(p.m_nFSType, CFSInitParams::kFSTypeHybridCloudCache);
  EXPECT_EQ(p.m_nCacheMountPathId, 21);
  vol.m_ullCacheMountPathId = 0;
  ASSERT_EQ(w.worker.GetFSInitParamsForMP(&vol, p), 0);
  EXPECT_EQ(p.m_nFSType, CFSInitParams::kFSTypeLocal);
  EXPECT_EQ(ZRPI_FileSystemAgent::ReadCount(), 1u);
  vol.m_ullMountPathId = 20;
  ASSERT_EQ(w.worker.GetFSInitParamsForMP(&vol, p), 0);
  EXPECT_EQ(p.m_nFSType, CFSInitParams::kFSTypeCloud);
  EXPECT_EQ(p.m_nSubType, 12);
  uint32_t id = 30;
  for (const DS& d : dataServers) {
    SCOPED_TRACE(d.path);
    ZRMagneticMountPathRecord rec;
    rec.strPath = d.path;
    rec.uMountPathType = 4;
    ZRPI_FileSystemAgent::SetMountPath(id, rec);
    vol.m_ullMountPathId = id++;
    CFSInitParams q;
    EXPECT_EQ(w.worker.GetFSInitParamsForMP(&vol, q), d.result);
    EXPECT_EQ(q.m_nFSType, d.type);
    EXPECT_EQ(q.m_nSubType, d.subType);
  }
}

TEST_F(ReconTest, MountPathIsReadUnderTheNamedLock) {
  LoneWorker w;
  MDLock held("ZRMAMntPathRegLock");
  ASSERT_NE(held.set(0), 0);
  std::atomic<bool> done{false};
  AM_ChunkHandler_VolMsg vol;
  vol.m_ullMountPathId = kMountPathId;
  std::thread resolver([&] {
    CFSInitParams p;
    w.worker.GetFSInitParamsForMP(&vol, p);
    done = true;
  });
  // While the lock is held elsewhere the mount path is not read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ZRPI_FileSystemAgent::ReadCount(), 0u);
  held.unset();
  resolver.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ZRPI_FileSystemAgent::ReadCount(), 1u);
}

// --- the controller's reports ---

TEST_F(ReconTest, ReportsGoPerReaderInOrderAndNothingForAnEmptyMap) {
  Make(131, kStoreId, "4711:1:1", new DDBReconController());
  DDBReconController* c = static_cast<DDBReconController*>(controller);
  EXPECT_TRUE(c->ReportStatus(true));
  EXPECT_EQ(MMReconSimulator::Instance().ReportCount(), 0u);

  AM_ChunkHandler_VolChunkMsg chunks[3];
  for (int i = 0; i < 3; ++i) chunks[i].chunkId = 70 + static_cast<uint64_t>(i);
  auto vol = [&](uint64_t id, uint64_t cell, uint64_t min) {
    AM_ChunkHandler_VolMsg v;
    v.m_ullVolumeId = id;
    v.m_ullOstrCellId = cell;
    v.m_llMinChunkId = min;
    v.m_uNumChunks = 3;
    v.m_pChunks = chunks;
    return v;
  };
  AM_ChunkHandler_VolMsg a = vol(9, 1, 0), b = vol(2, 5, 0), d = vol(9, 1, 50);
  VolReportPerReaderStatus r3, r1;
  r3.m_ullReaderId = 3;
  r1.m_ullReaderId = 1;
  r1.m_ullStatus = 2;
  c->UpdateReportStatusList(r3, &b, 0);
  c->UpdateReportStatusList(r3, &a, 2);
  c->UpdateReportStatusList(r3, &a, 0);
  c->UpdateReportStatusList(r3, &d, 1);
  c->UpdateReportStatusList(r1, &a, 1);
  EXPECT_TRUE(c->ReportStatusForReader(7));  // nothing buffered for it: no report
  EXPECT_EQ(MMReconSimulator::Instance().ReportCount(), 0u);
  EXPECT_TRUE(c->ReportStatusForReader(3));
  std::vector<MMReconReportCall> reports = MMReconSimulator::Instance().Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<MMReconReportedReader>& readers = reports[0].readers;
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0].reader.m_ullReaderId, 1u);
  EXPECT_EQ(readers[0].reader.m_uStatus, 2u);
  EXPECT_EQ(readers[1].reader.m_ullReaderId, 3u);
  // Volumes by OstrCell, volume id, then range; chunks in hand-over order.
  ASSERT_EQ(readers[1].volumes.size(), 3u);
  EXPECT_EQ(readers[1].volumes[0].volume.m_ullVolumeId, 9u);
  EXPECT_EQ(readers[1].volumes[0].volume.m_llMinChunkId, 0u);
  EXPECT_EQ(readers[1].volumes[1].volume.m_llMinChunkId, 50u);
  EXPECT_EQ(readers[1].volumes[2].volume.m_ullVolumeId, 2u);
  ASSERT_EQ(readers[1].volumes[0].chunks.size(), 2u);
  EXPECT_EQ(readers[1].volumes[0].chunks[0].chunkId, 72u);
  EXPECT_EQ(readers[1].volumes[0].chunks[1].chunkId, 70u);
  EXPECT_EQ(readers[1].volumes[0].volume.m_llCurChunkId, 70u);
  EXPECT_EQ(readers[1].volumes[0].volume.m_uNumChunks, 2u);
  // Sent statuses are forgotten.
  EXPECT_TRUE(c->ReportStatus(true));
  EXPECT_EQ(MMReconSimulator::Instance().ReportCount(), 1u);
  // A failed report drops the statuses and stops the controller.
  c->UpdateReportStatusList(r1, &a, 0);
  MMReconSimulator::Instance().FailAt(MMReconSimulator::kOpReport, 2);
  EXPECT_FALSE(c->ReportStatus(true));
  EXPECT_TRUE(c->CheckQuitFlag());
  EXPECT_EQ(c->BufferedReaders(), 0u);
}

struct InitCase {
  std::vector<MMIdxRIZISubStoreInfo> list;
  uint32_t attributes;
  bool mediaCrc;
  size_t subStores;
  int64_t intervalSetting = -1;  // -1: the key is missing
  int interval = DDBReconController::kDefaultReportInterval;
};
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.list.size() << " sub-stores, attributes " << c.attributes;
  if (c.intervalSetting >= 0) *os << ", interval setting " << c.intervalSetting;
}
class ReconInitTest : public ReconTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(ReconInitTest, ControllerInitialisationNeedsSubStoresAndHostAttributes) {
  const InitCase& c = GetParam();
  MMReconSimulator::Instance().SetCorruptedSubStores(c.list);
  MMReconSimulator::Instance().SetHostAttributes(c.attributes);
  if (c.intervalSetting >= 0)
    ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_ReportStatusInterval",
                                static_cast<uint64_t>(c.intervalSetting));
  DDBReconController* ctl = new DDBReconController();
  Make(131, kStoreId, "4711:1:1", ctl);
  EXPECT_EQ(ctl->GetMediaCRC(), c.mediaCrc);
  EXPECT_EQ(ctl->GetCorruptSubStores().size(), c.subStores);
  EXPECT_EQ(ctl->GetReportInterval(), c.interval);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconInitTest,
                         ::testing::Values(InitCase{{{kStoreId, 1, 0}}, 0x200, true, 1},
                                           InitCase{{{kStoreId, 1, 0}}, 0x1, false, 1},
                                           InitCase{{}, 0x200, false, 0},
                                           InitCase{{{kStoreId, 1, 0}}, 0xFFFFFFFFu, false, 1},
                                           InitCase{{{kStoreId, 1, 0}}, 0x200, true, 1, 60, 60},
                                           InitCase{{{kStoreId, 1, 0}}, 0x200, true, 1, 0, 0}));

TEST_F(ReconTest, ReplyForAnotherReaderStopsTheController) {
  MMReconVolumeList list = List({Volume(5, {51})});
  list.replyReaderId = 2;  // freed by the controller as it stops (leak check)
  Queue(list);
  Make(131, kStoreId, "4711:1:1", new DDBReconController());
  Assign(StreamSpec());
  ASSERT_TRUE(RunUntil([&] { return controller->CheckQuitFlag(); }));
  EXPECT_TRUE(controller->StoppedOnError());
}

TEST_F(ReconTest, FailedFetchStopsTheControllerWhenSetTo) {
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_StopOnGetNextChunkError", uint64_t(1));
  Make(131, kStoreId, "4711:1:1", new DDBReconController());
  Assign(StreamSpec());  // never scripted: its fetch fails
  ASSERT_TRUE(RunUntil([&] { return controller->CheckQuitFlag(); }));
  EXPECT_TRUE(controller->StoppedOnError());
  EXPECT_EQ(MMSimulator::Instance().HandlersCreated(), 1u);
}

TEST_F(ReconTest, FailedFetchEndsOnlyThatReaderWhileOthersReport) {
  // Every volume is missing, so both readers force a report after each
  // chunk; one fetch in the middle fails and its chunk handler is replaced
  // while the other reader reports through it.
  for (int reader = 1; reader <= 2; ++reader)
    for (uint64_t v = 1; v <= 15; ++v) Queue(List({Volume(100 * reader + v, {1000 * reader + v})}), reader);
  MMReconSimulator::Instance().FailAt(MMReconSimulator::kOpGetVolumes, 7);
  Run(2);
  // The reader whose fetch failed ends unless its error handler emptied the
  // queue (the end request with it) and it fetched again with the new handler.
  for (int reader = 1; reader <= 2; ++reader) {
    std::vector<int64_t> st = peer.StatusesOf(reader);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_TRUE(st[0] == kSentSuccess || st[0] == kSentFailure);
  }
  EXPECT_EQ(MMSimulator::Instance().HandlersCreated(), 2u);
  EXPECT_GE(AllReported().size(), 6u);
  EXPECT_FALSE(controller->StoppedOnError());
}

TEST_F(ReconTest, ReportWaitsWhileTheChunkHandlerIsReplaced) {
  Make(131, kStoreId, "4711:1:1", new DDBReconController());
  DDBReconController* c = static_cast<DDBReconController*>(controller);
  AM_ChunkHandler_VolChunkMsg chunk;
  chunk.chunkId = 70;
  AM_ChunkHandler_VolMsg vol;
  vol.m_ullVolumeId = 7;
  vol.m_uNumChunks = 1;
  vol.m_pChunks = &chunk;
  // Reader 1 was never scripted: its fetch fails and the controller makes a
  // new chunk handler, which is held in the making.
  MMSimulator::Instance().HoldHandlerCreation(1);
  Assign(StreamSpec());
  std::thread feeder([&] { RunUntil([&] { return MMSimulator::Instance().HandlersCreated() >= 2; }); });
  bool held = false;
  for (int i = 0; i < 2000 && !(held = MMSimulator::Instance().HandlerCreationHeld()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(held);
  // A report forced meanwhile (as a worker's error handler does) waits for
  // the new handler; it never finds the handler gone. (Buffered only now, so
  // that no idle step sends it first.)
  VolReportPerReaderStatus other;
  other.m_ullReaderId = 2;
  c->UpdateReportStatusList(other, &vol, 0);
  std::atomic<int> sent{-1};
  std::thread reporter([&] { sent = c->ReportStatus(true) ? 1 : 0; });
  for (int i = 0; i < 20 && sent.load() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sent.load(), -1) << "a report went out while the chunk handler was being replaced";
  MMSimulator::Instance().ReleaseHandlerCreation();
  reporter.join();
  feeder.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_FALSE(c->CheckQuitFlag());
  EXPECT_EQ(MMReconSimulator::Instance().ReportCount(), 1u);
}

}  // namespace
}  // namespace ctltest
