// Data verification in the deduplication-database verification mode: a real
// worker, driven chunk by chunk as its stream would take them, reads a
// generated deduplicated store through the data mover's primary-validating
// read, with the job's shared chunk cache answering for every primary from
// the integrity records in the database stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "coordination/ZRJobReplController.h"
#include "platform/base/zrassert.h"
#include "platform/datamover/ArchiveManagerDS.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/storage/ZRChunkStore.h"
#include "replicators/DataVerificationReplicator.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/e2e/TagDamage.h"

namespace {

const int kStore = 21;
const uint64_t kCopy = 5;
const uint32_t kMountPathId = 1;
const uint32_t kVolume = 1;
const uint32_t kArchFilesPerChunk = 2;
const uint32_t kFirstArchFile = 700;
const char kOtherJobText[] = "JobId of existing data verf. tables with RIZI does not match with current jobId.";

uint64_t NextJob() {
  static uint64_t next = 8800;
  return next++;
}

// Keeps every chunk status the worker reports.
class RecordingController : public CZRJobReplicatorController {
 public:
  using CZRJobReplicatorController::ReportStatus;
  bool ReportStatus(const AM_ChunkHandler_VolChunkMsg& status, ReplicatorBase*) override {
    std::lock_guard<std::mutex> l(m_mu);
    statuses.push_back(status);
    return true;
  }
  std::vector<AM_ChunkHandler_VolChunkMsg> statuses;

 private:
  std::mutex m_mu;
};

// Takes one chunk the way the base's stream loop does: the chunk becomes
// current, the source is opened (the data reader made on first use), the
// data is processed and the source closed.
class Worker : public DataVerificationReplicator {
 public:
  Worker(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper, uint64_t jobId)
      : DataVerificationReplicator(controller, wrapper) {
    m_ullJobId = jobId;
    m_ThreadArgs.m_ullJobId = jobId;
    m_ThreadArgs.m_SrcStream.m_ullCopyId = kCopy;
  }
  ~Worker() override { m_ThreadArgs.m_pReplChunkMsg = nullptr; }

  // Progress updates the chunks would have sent to the job manager.
  int UpdateProgressToJMForChunk() override {
    if (!IsLastChunkRetryable()) ++progressSent;
    return DataVerificationReplicator::UpdateProgressToJMForChunk();
  }
  int progressSent = 0;

  // The ProcessData result, or -1 when the chunk could not be opened.
  int Run(const DedupChunk& c, uint32_t chunkIndex) {
    m_chunk = AuxCopyChunkMsg_t();
    m_chunk.m_ullChunkId = c.chunkId;
    m_chunk.m_ullVolumeId = c.volumeId;
    m_chunk.m_ullOstrCellId = 3;
    m_chunk.m_llPhysicalSize = 4096;
    m_chunk.m_llLogicalSize = 8192;
    m_ThreadArgs.m_pReplChunkMsg = &m_chunk;
    m_ThreadArgs.m_DataList.clear();
    for (uint32_t a = 0; a < kArchFilesPerChunk; ++a) {
      AuxCopyDataInfo info;
      info.m_ullArchFileId = kFirstArchFile + chunkIndex * kArchFilesPerChunk + a;
      info.m_bSI = info.m_bZRSI = true;
      m_ThreadArgs.m_DataList.push_back(info);
    }
    OnNextChunk(c.chunkId);
    if (!OpenSourceArchiveFile()) return -1;
    const int result = ProcessData();
    CloseSourceArchiveFile();
    return result;
  }

 private:
  AuxCopyChunkMsg_t m_chunk;
};

struct Status {
  uint64_t chunk;
  int64_t errorClass;
  int64_t code;
  std::string text;
  uint64_t physSize;
};

class CacheModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    ZRPlatformInfo::ClearOverrides();
    ZrAssert::Reset();
    DataMoverSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    MMS2BaseError::ResetCodes();
    SIDBSimulator::Instance().Reset();
    CDedupChunksCache::ResetStatsTimersForTest();
    char tmpl[] = "/tmp/zr-dvcache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    DataMoverSimulator::Instance().SetTypeFlags(kCopy, DM_TYPE_ZR_SINGLE_INSTANCE);
    m_wrapper.setJobType(106);
    m_wrapper.setRIZIStoreId(kStore);
  }
  void TearDown() override {
    m_worker.reset();
    delete m_pool;
    if (m_cache != nullptr) CDedupChunksCache::DeleteInstance(m_cache);
    SIDBSimulator::Instance().Reset();
    ZRPlatformInfo::ClearOverrides();
    std::string cmd = "rm -rf '" + m_root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", m_root.c_str());
  }

  // A store of `chunks` chunks of three container files, then the phase-2
  // cache with its pool connected to the store's database, and the worker.
  void Make(uint32_t chunks, std::vector<DedupDamage> damage = {}) {
    DedupStoreOptions o;
    o.storeId = kStore;
    o.copyId = kCopy;
    o.mountPathId = kMountPathId;
    o.volumeIds = {kVolume};
    o.chunksPerVolume = chunks;
    o.archFilesPerChunk = kArchFilesPerChunk;
    o.firstArchFileId = kFirstArchFile;
    o.damage = std::move(damage);
    if (m_bigPlainTags) {
      // Blocks of one plain tag each, many longer than the read buffer.
      o.maxTagsPerBlock = 1;
      o.maxTagPayload = 3 * kReadBuffer;
      o.compressedPercent = o.encryptedPercent = 0;
    }
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_root + "/mp", o, &m_store, &error)) << error;
    int code = 0;
    m_db = SIDBSimulator::Instance().OpenStore(kStore, &code);
    ASSERT_TRUE(m_db != nullptr);
    const uint64_t job = m_job = NextJob();
    m_cache = CDedupChunksCache::GetInstance(job, 2, 0);
    m_pool = new CDedupChunksCtlrPool();
    ASSERT_EQ(0, m_pool->Initialize(&m_log, job, kStore, m_cache, false, 0));
    m_cache->InitializeEx(&m_log, kStore, 20, m_pool, false);
    ASSERT_EQ(0, m_pool->GetDefaultCtlr()->ConnectRizi(1, false, -1));
    m_worker.reset(new Worker(&m_controller, &m_wrapper, job));
    m_worker->SetDedupChunksCache(m_cache);
  }

  // The integrity record phase 1 would have written: every container file of
  // the chunk valid except `invalid` (0: none).
  void PutIntegrity(const DedupChunk& c, uint32_t invalid = 0) {
    SChunkIntegrityRecord r;
    r.m_uFlags = ChunkIntegrityFlags::kValidated | ChunkIntegrityFlags::kChunkClosing;
    r.m_uMountPathId = kMountPathId;
    r.m_uVolumeId = c.volumeId;
    r.m_ullChunkId = c.chunkId;
    uint64_t end = 0;
    for (const DedupBlock& b : c.blocks) end = std::max<uint64_t>(end, b.offset + b.size);
    r.m_ullPosition = (uint64_t(c.containers) << 32) | end;
    for (uint32_t n = 1; n <= c.containers; ++n)
      if (n != invalid) r.m_byValidBitmap[(n - 1) / 8] |= static_cast<unsigned char>(1u << ((n - 1) % 8));
    ASSERT_EQ(0, m_db->PutIntegrity(r));
  }
  void PutAllIntegrity() {
    for (const DedupChunk& c : m_store.chunks) PutIntegrity(c);
  }
  // Damages the tags of the first referenced block of the last chunk that
  // takes `kind`, in its container file; false when no block took it.
  bool DamageLastChunk(e2e::TagDamage kind) {
    const DedupChunk& last = m_store.chunks.back();
    for (const DedupBlock& b : last.blocks) {
      if (!b.referenced) continue;
      const std::string path = last.folder + "/" + SingleInstancer_FS::GetSFileContainerName(b.container);
      std::vector<unsigned char> bytes;
      if (!e2e::ReadFileBytes(path, &bytes)) {
        ADD_FAILURE() << "cannot read " << path;
        return false;
      }
      if (b.offset + b.size > bytes.size()) {
        ADD_FAILURE() << "block beyond the end of " << path;
        return false;
      }
      if (e2e::DamageTags(&bytes, b.offset, b.offset + b.size, kind)) return e2e::WriteFileBytes(path, bytes);
    }
    return false;
  }
  std::vector<int> RunAll() {
    std::vector<int> results;
    for (uint32_t i = 0; i < m_store.chunks.size(); ++i) results.push_back(m_worker->Run(m_store.chunks[i], i));
    return results;
  }
  std::vector<Status> Statuses() const {
    std::vector<Status> out;
    for (const AM_ChunkHandler_VolChunkMsg& s : m_controller.statuses)
      out.push_back(Status{s.chunkId, int64_t(s.errorCode), int64_t(s.mmErrorCode), s.errorString,
                           s.m_ullPhysicalSize});
    return out;
  }
  // The cache's phase statistics, as its statistics line tells them.
  std::string StatsLine() {
    EvDebugCapture cap;
    m_cache->LogStats(true);
    for (const std::string& l : cap.lines())
      if (l.find("Total verified Afiles") != std::string::npos) return l.substr(l.find("Total verified Afiles"));
    return "";
  }
  size_t PrimariesInUse(const DedupChunk& c) const {
    size_t n = 0;
    for (const DedupBlock& b : c.blocks) n += b.referenced ? 1 : 0;
    return n;
  }

  static constexpr uint32_t kReadBuffer = DataVerificationReplicator::kReadBufferSize;
  bool m_bigPlainTags = false;
  std::string m_root;
  uint64_t m_job = 0;
  DedupStore m_store;
  std::shared_ptr<SIDBStore> m_db;
  EvEvent m_log;
  CZRRepJobCtrlWrapper m_wrapper;
  RecordingController m_controller;
  CDedupChunksCache* m_cache = nullptr;
  CDedupChunksCtlrPool* m_pool = nullptr;
  std::unique_ptr<Worker> m_worker;
};

TEST_F(CacheModeTest, EveryPrimaryIsAskedOfTheCacheAndCleanChunksAreReportedGood) {
  dt::Watchdog wd;
  Make(3);
  PutAllIntegrity();
  EXPECT_EQ((std::vector<int>{0, 0, 0}), RunAll());
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(3u, statuses.size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(m_store.chunks[i].chunkId, statuses[i].chunk);
    EXPECT_EQ(0, statuses[i].errorClass) << statuses[i].text;
    EXPECT_EQ(4096u, statuses[i].physSize);
  }
  EXPECT_EQ(3, m_worker->progressSent);
  // One question per primary in use: the first of each chunk fetches the
  // chunk's integrity record, the others find it cached.
  size_t primaries = 0;
  for (const DedupChunk& c : m_store.chunks) primaries += PrimariesInUse(c);
  uint64_t hits = 0, overlapped = 0, misses = 0;
  m_cache->GetIntegrityCacheCounts(hits, overlapped, misses);
  EXPECT_EQ(3u, misses);
  EXPECT_EQ(primaries, hits + misses);
  EXPECT_EQ(3, SIDBSimulator::Instance().Calls(SIDBSimulator::kGetChunkIntegrityRecs));
  EXPECT_EQ(0u, DataMoverSimulator::Instance().CallCount(kDMOpStoreBad));
  EXPECT_EQ("Total verified Afiles [0], chunks [3]; Bad+InUse chunks [0], Bad+InUse Afiles [0]", StatsLine());
  EXPECT_EQ(0, m_cache->GetCompletedCode());
  EXPECT_EQ(0, ZrAssert::Failures());
}

// A good primary is never found bad for the way it is read: plain tags
// longer than the read buffer come in pieces the checker accepts.
TEST_F(CacheModeTest, PlainTagsLongerThanTheReadBufferAreFoundGood) {
  dt::Watchdog wd;
  m_bigPlainTags = true;
  Make(2);
  PutAllIntegrity();
  size_t longer = 0;
  for (const DedupChunk& c : m_store.chunks)
    for (const DedupBlock& b : c.blocks) longer += b.referenced && b.size > kReadBuffer ? 1 : 0;
  ASSERT_GT(longer, 0u);
  EXPECT_EQ((std::vector<int>{0, 0}), RunAll());
  for (const Status& s : Statuses()) EXPECT_EQ(0, s.errorClass) << s.chunk << " " << s.text;
  EXPECT_EQ(2u, Statuses().size());
}

class LongTagDamage : public CacheModeTest, public ::testing::WithParamInterface<e2e::TagDamage> {};

// A byte damaged in the last piece of such a tag fails the whole tag's CRC;
// so does such a tag relabelled compressed, which cannot be handed over
// whole: its CRC is taken over the whole payload.
TEST_P(LongTagDamage, FailsTheTagsCrc) {
  dt::Watchdog wd;
  m_bigPlainTags = true;
  Make(2);
  PutAllIntegrity();
  const DedupChunk& last = m_store.chunks.back();
  ASSERT_TRUE(DamageLastChunk(GetParam()));
  RunAll();
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(0, statuses[0].errorClass);
  EXPECT_EQ(last.chunkId, statuses[1].chunk);
  EXPECT_EQ(6, statuses[1].errorClass);
  EXPECT_EQ(kMMS2ErrBadDataOnMedia, statuses[1].code);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongTagDamage,
                         ::testing::Values(e2e::TagDamage::kLongPlainPayload,
                                           e2e::TagDamage::kLongPlainRelabelledCoded),
                         [](const ::testing::TestParamInfo<e2e::TagDamage>& i) {
                           return std::string(i.param == e2e::TagDamage::kLongPlainPayload ? "InTheLastPiece"
                                                                                             : "RelabelledCoded");
                         });

// Two streams of the phase share the cache: both verify every chunk at the
// same time, and each chunk's integrity record is fetched from the database
// once.
TEST_F(CacheModeTest, TwoWorkersShareTheCacheAndEachRecordIsFetchedOnce) {
  dt::Watchdog wd;
  Make(4);
  PutAllIntegrity();
  Worker second(&m_controller, &m_wrapper, m_job);
  second.SetDedupChunksCache(m_cache);
  std::vector<int> first, other;
  {
    dt::Threads t;
    t.Run([&] { first = RunAll(); });
    t.Run([&] {
      for (uint32_t i = 0; i < m_store.chunks.size(); ++i) other.push_back(second.Run(m_store.chunks[i], i));
    });
  }
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), first);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), other);
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(8u, statuses.size());
  for (const Status& s : statuses) EXPECT_EQ(0, s.errorClass) << s.chunk << " " << s.text;
  EXPECT_EQ(4, SIDBSimulator::Instance().Calls(SIDBSimulator::kGetChunkIntegrityRecs));
  EXPECT_EQ("Total verified Afiles [0], chunks [8]; Bad+InUse chunks [0], Bad+InUse Afiles [0]", StatsLine());
  EXPECT_EQ(0, ZrAssert::Failures());
}

// A primary in a container file that phase 1 found not valid is good only
// when the database knows it as good inside the damaged file; the first one
// that is not fails its chunk as bad data, counted bad with the chunk's first
// archive file, and the stream goes on. Content the checker cannot decode is
// still found in a chunk whose primaries are all valid.
TEST_F(CacheModeTest, InvalidPrimariesAndUndecodableContentFailTheirChunksAsBadData) {
  dt::Watchdog wd;
  Make(3, {DedupDamage{DedupDamageKind::kUndecodablePayload, 3, 1, 0}});
  const DedupChunk& second = m_store.chunks[1];
  PutIntegrity(m_store.chunks[0]);
  PutIntegrity(second, 2);
  PutIntegrity(m_store.chunks[2]);
  std::vector<const DedupBlock*> inTwo;
  for (const DedupBlock& b : second.blocks)
    if (b.container == 2 && b.referenced) inTwo.push_back(&b);
  ASSERT_GE(inTwo.size(), 2u);
  ASSERT_EQ(0, m_db->MarkGood({PrimaryId(second.chunkId, inTwo[0]->primaryId)}));

  EXPECT_EQ((std::vector<int>{0, 0, 1}), RunAll());
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(3u, statuses.size());
  EXPECT_EQ(0, statuses[0].errorClass);
  EXPECT_EQ(second.chunkId, statuses[1].chunk);
  EXPECT_EQ(6, statuses[1].errorClass);
  EXPECT_EQ(kMMS2ErrBadDataOnMedia, statuses[1].code);
  EXPECT_EQ(0u, statuses[1].physSize);
  EXPECT_EQ(3u, statuses[2].chunk);
  EXPECT_EQ(6, statuses[2].errorClass);
  EXPECT_EQ(65103, statuses[2].code);
  EXPECT_EQ("Unable to decrypt/uncompress data.", statuses[2].text);
  EXPECT_EQ(std::vector<uint64_t>{3}, DataMoverSimulator::Instance().BadChunks());
  // The good block in the damaged file and the bad one after it were fetched.
  EXPECT_EQ(2, SIDBSimulator::Instance().Calls(SIDBSimulator::kQueryPrimaryRecord));
  // Two bad chunks with two distinct first archive files.
  EXPECT_EQ("Total verified Afiles [0], chunks [3]; Bad+InUse chunks [2], Bad+InUse Afiles [2]", StatsLine());
  EXPECT_EQ(0, m_cache->GetCompletedCode());
}

struct HandDamageCase {
  const char* name;
  e2e::TagDamage kind;
};
void PrintTo(const HandDamageCase& c, std::ostream* os) { *os << c.name; }

class HandDamage : public CacheModeTest, public ::testing::WithParamInterface<HandDamageCase> {};

// Damage placed by hand into a block of the last chunk that phase 1 found
// sound, the tags' layout kept: that chunk alone is found bad, with class 6,
// the other is good, and no chunk but the damaged one is stored bad.
TEST_P(HandDamage, FailsExactlyTheDamagedChunk) {
  dt::Watchdog wd;
  Make(2);
  PutAllIntegrity();
  const DedupChunk& last = m_store.chunks.back();
  ASSERT_TRUE(DamageLastChunk(GetParam().kind));
  RunAll();
  std::map<uint64_t, std::vector<int64_t>> classes;
  for (const Status& s : Statuses()) classes[s.chunk].push_back(s.errorClass);
  EXPECT_EQ((std::vector<int64_t>{0}), classes[m_store.chunks[0].chunkId]);
  EXPECT_EQ((std::vector<int64_t>{6}), classes[last.chunkId]);
  // Only a tag that fails to decode asks for its chunk to be stored bad.
  const bool undecodable = GetParam().kind == e2e::TagDamage::kUndecodableChunkIdBit;
  EXPECT_EQ(undecodable ? std::vector<uint64_t>{last.chunkId} : std::vector<uint64_t>{},
            DataMoverSimulator::Instance().BadChunks());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandDamage,
    ::testing::Values(HandDamageCase{"PlainPayload", e2e::TagDamage::kPlainPayload},
                      HandDamageCase{"EncryptedPayload", e2e::TagDamage::kEncryptedPayload},
                      HandDamageCase{"CompressedPayload", e2e::TagDamage::kCompressedPayload},
                      HandDamageCase{"Signature", e2e::TagDamage::kSignature},
                      HandDamageCase{"ChunkIdBit", e2e::TagDamage::kChunkIdBit},
                      HandDamageCase{"CrcByte", e2e::TagDamage::kCrcByte},
                      HandDamageCase{"ChunkIdBitOfAnUndecodableTag", e2e::TagDamage::kUndecodableChunkIdBit}),
    [](const ::testing::TestParamInfo<HandDamageCase>& i) { return std::string(i.param.name); });

struct CacheFailureCase {
  const char* name;
  int errorClass;
  const char* text;
};
void PrintTo(const CacheFailureCase& c, std::ostream* os) { *os << c.name; }

class CacheFailure : public CacheModeTest, public ::testing::WithParamInterface<CacheFailureCase> {};

// A failed cache is looked at before the read's own result: the chunk fails
// with class 5 when the database's verification tables belong to another job
// (-2), with class 3 for any other failure (-1), with the cache's text, or a
// fixed one when the cache has none. Such a chunk is not counted bad.
TEST_P(CacheFailure, FailsTheChunkWithTheCachesClassAndText) {
  const CacheFailureCase k = GetParam();
  dt::Watchdog wd;
  Make(1);
  PutAllIntegrity();
  const std::string name = k.name;
  if (name == "TablesOfAnotherJob") {
    m_db->SetConfig(SIDBStore::kVerfOwnerJob, 999);
  } else if (name == "IntegrityFetchFails") {
    SIDBSimulator::Instance().FailAt(SIDBSimulator::kGetChunkIntegrityRecs, 53012, 1);
  } else {
    m_cache->SetFailed(-1, nullptr);
  }
  EXPECT_EQ(1, m_worker->Run(m_store.chunks[0], 0));
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ(k.errorClass, statuses[0].errorClass);
  EXPECT_EQ(0, statuses[0].code);
  EXPECT_EQ(k.text, statuses[0].text);
  EXPECT_TRUE(m_worker->IsLastChunkRetryable());
  EXPECT_EQ("Total verified Afiles [0], chunks [1]; Bad+InUse chunks [0], Bad+InUse Afiles [0]", StatsLine());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFailure,
    ::testing::Values(CacheFailureCase{"TablesOfAnotherJob", 5, kOtherJobText},
                      CacheFailureCase{"IntegrityFetchFails", 3, "Failed to get chunk integrity record from RIZI"},
                      CacheFailureCase{"NoText", 3, "Deduplication database verification failed."}),
    [](const ::testing::TestParamInfo<CacheFailureCase>& i) { return std::string(i.param.name); });

// When the job quits, the cache stops answering for primaries: the chunk
// being read ends like a quit, neither reported nor counted bad, and no
// progress is sent for it (the stream's own quit flag may come later).
TEST_F(CacheModeTest, AChunkReadWhileTheCacheStopsIsNeitherReportedNorCountedBad) {
  dt::Watchdog wd;
  Make(1);
  PutAllIntegrity();
  m_cache->SetQuitFlag();
  EXPECT_EQ(1, m_worker->Run(m_store.chunks[0], 0));
  EXPECT_TRUE(Statuses().empty());
  EXPECT_EQ(0, m_worker->progressSent);
  EXPECT_EQ(1u, DataMoverSimulator::Instance().CallCount(kDMOpVerifyRead));
  EXPECT_EQ("Total verified Afiles [0], chunks [1]; Bad+InUse chunks [0], Bad+InUse Afiles [0]", StatsLine());
}

// A stopping cache hides only what it could not look up: a primary whose
// link the cache rejects on its face (container file number 0, from a
// damaged index) is still bad data while the job quits.
TEST_F(CacheModeTest, APrimaryBadOnItsFaceIsBadDataEvenWhileTheCacheStops) {
  dt::Watchdog wd;
  Make(1);
  PutAllIntegrity();
  const std::string index = m_store.chunks[0].folder + "/SFILE_CONTAINER.idx";
  std::vector<SSfileContainerIndexEntry> entries;
  ASSERT_EQ(SFileIndexCodec::kRead, SFileIndexCodec::Read(index, &entries, nullptr));
  for (SSfileContainerIndexEntry& e : entries) {
    if ((e.Flags & 1) == 0) continue;
    e.SFileNumber = 0;  // the first primary in use
    break;
  }
  ASSERT_TRUE(SFileIndexCodec::Write(index, entries, true));
  m_cache->SetQuitFlag();
  EXPECT_EQ(0, m_worker->Run(m_store.chunks[0], 0));
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ(6, statuses[0].errorClass);
  EXPECT_EQ(kMMS2ErrBadDataOnMedia, statuses[0].code);
  EXPECT_EQ("Total verified Afiles [0], chunks [1]; Bad+InUse chunks [1], Bad+InUse Afiles [1]", StatsLine());
}

// Without the job's cache no verdict on a deduplicated chunk can be given:
// every chunk fails with class 3 and nothing is read. Outside the
// deduplication-database mode the cache is not used even when one is set.
TEST_F(CacheModeTest, WithoutTheCacheEveryChunkFailsAndOutsideTheModeItIsNotUsed) {
  dt::Watchdog wd;
  Make(2);
  PutAllIntegrity();
  m_worker->SetDedupChunksCache(nullptr);
  EXPECT_EQ((std::vector<int>{1, 1}), RunAll());
  for (const Status& s : Statuses()) EXPECT_EQ(3, s.errorClass);
  EXPECT_EQ(0u, DataMoverSimulator::Instance().CallCount(kDMOpVerifyRead));
  CPrimaryRecord p;
  EXPECT_EQ(993, DataVerificationReplicator::IsPrimaryValid(m_worker.get(), p, true, 0));

  CZRRepJobCtrlWrapper plain;
  plain.setJobType(106);
  Worker other(&m_controller, &plain, 1);
  other.SetDedupChunksCache(m_cache);
  EXPECT_EQ(nullptr, other.GetDedupChunksCache());
}

}  // namespace
