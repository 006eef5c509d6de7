// Deduplication-database verification jobs end to end: the coordinator, the
// verification controller and its workers over a generated deduplicated
// store, with the job manager asking the job to quit while the workers are
// in the middle of their passes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/datamover/ArchiveManagerDS.h"
#include "platform/log/EvDebug.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

const int kVerificationJob = 106;
const int kStore = 31;
const int kStreams = 2;

class DDBVerfJobTest : public WholeCopyJobTest {
 protected:
  void SetUp() override {
    WholeCopyJobTest::SetUp();
    SIDBSimulator::Instance().Reset();
    StoreInfoSimulator::Instance().Reset();
    BadChunkSimulator::Instance().Reset();
  }
  void TearDown() override {
    WholeCopyJobTest::TearDown();
    SIDBSimulator::Instance().Reset();
  }

  // A store of 12 chunks of 3 container files on the source copy; with
  // `idle`, a block of every chunk is no longer referenced (each chunk is
  // compactable); without `known`, the media manager knows none of the
  // chunks (each is an orphan). Every stream reads the store.
  void PrepareStore(bool idle, bool known = true) {
    DedupStoreOptions o;
    o.seed = 5;
    o.volumeIds = {1, 2};
    o.chunksPerVolume = 6;
    if (idle)
      for (uint64_t c = 1; c <= 12; ++c) o.damage.push_back({DedupDamageKind::kIdleBlock, c, 2, 1, 0});
    GenerateSourceStore(kStore, o, &m_store);
    if (HasFatalFailure()) return;
    if (known)
      for (const DedupChunk& c : m_store.chunks) StoreInfoSimulator::Instance().SetChunkKnown(c.chunkId);
    std::list<CopyStreamPair> allocated;
    for (int r = 1; r <= kStreams; ++r) {
      m_streams.push_back(StreamSpec{r, "ma-one", {}, 0});
      CopyStreamPair pair;
      pair.iReaderId = r;
      pair.srcStream = Info(kSource, "ma-one", r, SourceRc(r));
      allocated.push_back(pair);
      // The workers take their chunks from the database, never from a list.
      MMSimulator::Instance().QueueChunkList(kJobId, uint64_t(r), MMChunkList());
    }
    MMSimulator::Instance().SetAllocatedStreams(kJobId, allocated);
  }

  // The job manager's launch of phase `phase` (first attempt) of the
  // verification of the store.
  void LaunchPhase(int phase, int64_t flags) {
    using Req = JobManager::VeskReplicatorLaunchCoordinatorReq;
    Req req;
    req.setint64(Req::kJobId, kJobId);
    req.setstring(Req::kJobToken, std::to_string(kJobId) + ":" + std::to_string(phase) + ":0");
    req.setint64(Req::kJobType, kVerificationJob);
    req.setstring(Req::kClientName, "ma-one");
    req.setint64(Req::kCoordinator, 1);
    req.setint64(Req::kStoreId, kStore);
    if (flags != 0) req.setint64(Req::kJobFlags, flags);
    SendLaunch(req);
  }

  // Waits (bounded) until `busy` holds, then asks the job to quit and waits
  // for the job to go idle.
  template <class Busy>
  void QuitWhen(Busy busy) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!busy() && std::chrono::steady_clock::now() < deadline) usleep(2000);
    ASSERT_TRUE(busy()) << "the workers never got busy";
    JMSimulator::Instance().SetQuitFlag(kJobId, true);
    ASSERT_TRUE(RunToIdle()) << "the job did not end after the quit";
  }

  // The job-level reports of a finished verification phase that the media
  // manager received.
  size_t PhaseDoneReports() {
    size_t n = 0;
    for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
      for (const MMReportedEntry& e : call.entries)
        if (e.entry.m_ullType == AM_ChunkHandler_ChunkReportStatus::kTypeDDBVerfJob) ++n;
    return n;
  }

  // Nothing tells the job manager or the media manager that a stream or the
  // phase succeeded.
  void ExpectNoSuccessReported() {
    for (const auto& s : StreamCompletes()) EXPECT_NE(7, s.second) << "stream " << s.first;
    for (int64_t result : PhaseResults()) EXPECT_NE(1, result);
    EXPECT_EQ(0u, PhaseDoneReports());
  }

  // The chunks whose integrity records mark them compacted.
  size_t CompactedChunks() {
    int code = 0;
    std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(kStore, &code);
    size_t n = 0;
    for (const DedupChunk& c : m_store.chunks) {
      std::vector<CChunkIntegrityRecordCore> recs;
      db->GetIntegrity(c.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
      for (const CChunkIntegrityRecordCore& r : recs)
        if (r.m_ullFlags2 & ChunkIntegrityFlags::kCompacted) {
          ++n;
          break;
        }
    }
    return n;
  }

  DedupStore m_store;
};

// Without a quit, the same jobs run to their end: the phase succeeds and the
// media manager hears of it (what the quits below must not produce).
TEST_F(DDBVerfJobTest, PhaseOneRunsToItsEnd) {
  PrepareStore(false);
  EvDebugCapture log;
  LaunchPhase(1, 0);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  EXPECT_GE(DataMoverSimulator::Instance().CallCount(kDMOpInitPrimaryFile), m_store.chunks.size());
  EXPECT_EQ((std::vector<int64_t>{1}), PhaseResults());
  EXPECT_EQ(1u, PhaseDoneReports());
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

TEST_F(DDBVerfJobTest, PhaseFourRunsToItsEnd) {
  PrepareStore(true);
  EvDebugCapture log;
  LaunchPhase(4, 0x8);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  EXPECT_EQ(m_store.chunks.size(), CompactedChunks());
  EXPECT_EQ((std::vector<int64_t>{1}), PhaseResults());
  EXPECT_EQ(1u, PhaseDoneReports());
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// Phase 1: each chunk waits before it is read, so the quit finds both
// workers inside the content pass.
TEST_F(DDBVerfJobTest, AQuitInPhaseOneEndsEveryWorkerAndTheJob) {
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfPerChunkSleepInSecs", uint64_t(200));
  PrepareStore(false);
  EvDebugCapture log;
  LaunchPhase(1, 0);
  QuitWhen([] { return DataMoverSimulator::Instance().CallCount(kDMOpInitPrimaryFile) >= kStreams; });
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  EXPECT_LT(DataMoverSimulator::Instance().CallCount(kDMOpInitPrimaryFile), m_store.chunks.size());
  ExpectNoSuccessReported();
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// Phase 4: every database session of a compaction worker is slow to open,
// so the quit finds both workers inside the compaction pass.
TEST_F(DDBVerfJobTest, AQuitInPhaseFourEndsEveryWorkerAndTheJob) {
  PrepareStore(true);
  const int connectsBefore = SIDBSimulator::Instance().Calls(SIDBSimulator::kConnect);
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kConnect, 200000);
  EvDebugCapture log;
  LaunchPhase(4, 0x8);
  // The default controller's session, then one of each worker.
  QuitWhen([&] { return SIDBSimulator::Instance().Calls(SIDBSimulator::kConnect) >= connectsBefore + 1 + kStreams; });
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  EXPECT_LE(CompactedChunks(), size_t(kStreams));  // at most the chunk each had taken
  ExpectNoSuccessReported();
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// Phase 1's checksum pass: every query of primary ids is slow, so the quit
// finds the workers waiting for the answers of the pass's queries.
TEST_F(DDBVerfJobTest, AQuitInTheChecksumPassEndsEveryWorkerAndTheJob) {
  PrepareStore(false);
  const int connectsBefore = SIDBSimulator::Instance().Calls(SIDBSimulator::kConnect);
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kQueryPrimaryIds, 200000);
  EvDebugCapture log;
  LaunchPhase(1, 0);
  // Both workers must be there (the default controller's session, then one
  // of each worker): on a busy machine one can take every chunk of the
  // content pass and reach its first query before the other starts.
  QuitWhen([&] {
    return SIDBSimulator::Instance().Calls(SIDBSimulator::kQueryPrimaryIds) >= 1 &&
           SIDBSimulator::Instance().Calls(SIDBSimulator::kConnect) >= connectsBefore + 1 + kStreams;
  });
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  ExpectNoSuccessReported();
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// Phase 3: the database's answers to the collected orphan chunks are slow,
// so the quit finds the workers in the orphan pass or waiting for it.
TEST_F(DDBVerfJobTest, AQuitInPhaseThreeEndsEveryWorkerAndTheJob) {
  PrepareStore(false, false);
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kSendChunkIntegrityRecs, 200000);
  EvDebugCapture log;
  LaunchPhase(3, 0x8);
  QuitWhen([&] { return log.count("Requesting volume list for volumes") >= size_t(kStreams); });
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  ExpectNoSuccessReported();
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// Phase 3 with every stream walking the whole store: the phase ends after the
// last stream's pass, with every stream's records sent (each orphan once per
// pass that walked the store) and every orphan recorded.
TEST_F(DDBVerfJobTest, PhaseThreeSendsTheRecordsOfEveryStream) {
  PrepareStore(false, false);
  EvDebugCapture log;
  LaunchPhase(3, 0x8);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  const size_t walked = log.count("Orphan chunk collection completed.");
  EXPECT_EQ(size_t(kStreams), walked + log.count("Orphan chunk collection is already complete."));
  std::map<uint64_t, size_t> sent;
  for (const SIDBSimulator::Call& c : SIDBSimulator::Instance().CallLog(SIDBSimulator::kSendChunkIntegrityRecs))
    if (c.result == 0)
      for (uint64_t id : c.ids) ++sent[id];
  EXPECT_EQ(m_store.chunks.size(), sent.size());
  for (const auto& kv : sent) EXPECT_EQ(walked, kv.second) << "chunk " << kv.first;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(kStore, &code);
  for (const DedupChunk& c : m_store.chunks) {
    std::vector<CChunkIntegrityRecordCore> recs;
    db->GetIntegrity(c.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
    ASSERT_EQ(1u, recs.size()) << c.chunkId;
    EXPECT_TRUE(recs[0].m_ullFlags2 & ChunkIntegrityFlags::kMayBeOrphan) << c.chunkId;
  }
  EXPECT_EQ((std::vector<int64_t>{1}), PhaseResults());
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// A reader that ends on an error with a chunk in its hand: in the content
// pass its report of an offline mount path does not reach the media manager,
// in the checksum pass the read of the chunk's primary ids fails. Nobody
// reports that chunk, so the other reader, waiting for it, ends too (with a
// failure) and the job ends failed, without a stream or the phase reported
// as a success.
class DDBVerfReaderFailureTest : public DDBVerfJobTest, public ::testing::WithParamInterface<int> {};

TEST_P(DDBVerfReaderFailureTest, AReaderFailingWithAChunkInHandEndsTheJobFailed) {
  PrepareStore(false);
  if (GetParam() == 1) {
    DataMoverSimulator::Instance().FailAt(kDMOpInitPrimaryFile, 1, -10);
    BadChunkSimulator::Instance().FailSendAt(1);
  } else {
    DataMoverSimulator::Instance().FailAt(kDMOpReadPrimaryIds, 1, -1);
  }
  EvDebugCapture log;
  LaunchPhase(1, 0);
  ASSERT_TRUE(RunToIdle()) << "the job did not end";
  EXPECT_EQ(size_t(kStreams), log.count("Worker Thread is exiting."));
  EXPECT_EQ(1u, log.count("was taken and left without a result"));
  ExpectNoSuccessReported();
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

INSTANTIATE_TEST_SUITE_P(Passes, DDBVerfReaderFailureTest, ::testing::Values(1, 2));

// A quit that the job manager asked for before the phase was launched: the
// workers stop at their first quit test.
class DDBVerfEarlyQuitTest : public DDBVerfJobTest, public ::testing::WithParamInterface<int> {};

TEST_P(DDBVerfEarlyQuitTest, AQuitBeforeTheWorkersStartEndsTheJob) {
  const int phase = GetParam();
  PrepareStore(phase == 4);
  EvDebugCapture log;
  JMSimulator::Instance().SetQuitFlag(kJobId, true);
  LaunchPhase(phase, phase == 1 ? 0 : 0x8);
  ASSERT_TRUE(RunToIdle()) << "the job did not end after the quit";
  ExpectNoSuccessReported();
  EXPECT_EQ(0u, CompactedChunks());
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

INSTANTIATE_TEST_SUITE_P(Phases, DDBVerfEarlyQuitTest, ::testing::Values(1, 3, 4));

}  // namespace
}  // namespace e2e
