// The session controllers and their pool against the database stand-in:
// thread lifecycle, connection failures, a whole phase-1 run of the default
// controller with scripted readers, primary-id queries and record fetches.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "DedupTestUtil.h"
#include "platform/log/EvEvent.h"
#include "tests/platform/RealWait.h"

namespace {

const int kStore = 7;
const uint64_t kJob = 3131;

// Controller ids count per job, phase and attempt for the life of the
// process, so every test (several may share a process) takes its own job id.
uint64_t NextJob() {
  static std::atomic<uint64_t> next{kJob};
  return next++;
}

class CtlrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    ZRPlatformInfo::ClearOverrides();
    ZrAssert::Reset();
    m_store.reset(new dt::Store(kStore));
  }
  void TearDown() override {
    delete m_pool;
    m_pool = nullptr;
    if (m_cache != nullptr) CDedupChunksCache::DeleteInstance(m_cache);
    m_store.reset();
    ZRPlatformInfo::ClearOverrides();
  }
  void Make(int phase = 1, int attempt = 0, uint64_t job = 0) {
    if (job == 0) job = NextJob();
    m_cache = CDedupChunksCache::GetInstance(job, phase, attempt);
    m_pool = new CDedupChunksCtlrPool();
    ASSERT_EQ(0, m_pool->Initialize(&m_log, job, kStore, m_cache, false, 0));
    m_cache->InitializeEx(&m_log, kStore, 20, m_pool, phase == 4);
  }
  CDedupChunksCtlr* Default() { return m_pool->GetDefaultCtlr(); }

  struct FailureCase {
    int db, code, sub;
  };
  // Runs a default controller of its own job with `op` failing once with each
  // case's database code; checks the completion code and the sub-code.
  void ExpectFailures(SIDBSimulator::Op op, const std::vector<FailureCase>& cases, bool readersDone) {
    for (const FailureCase& k : cases) {
      dt::Watchdog wd;
      SIDBSimulator::Instance().FailAt(op, k.db, 1);
      const uint64_t job = NextJob();
      CDedupChunksCache* cache = CDedupChunksCache::GetInstance(job, 1, 0);
      {
        CDedupChunksCtlrPool pool;
        pool.Initialize(&m_log, job, kStore, cache, false, 0);
        cache->InitializeEx(&m_log, kStore, 20, &pool, false);
        if (readersDone) {
          ASSERT_TRUE(cache->RegisterReader());
          cache->UnregisterReader();
        }
        ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
        ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));
        pool.WaitForCompletion();
        int sub = -5;
        pool.GetDefaultCtlr()->GetErrorStr(&sub);
        EXPECT_EQ(k.code, pool.GetDefaultCtlr()->GetCompletedCode()) << k.db;
        EXPECT_EQ(k.sub, sub) << k.db;
        EXPECT_EQ(k.code, cache->GetCompletedCode()) << k.db;
      }
      CDedupChunksCache::DeleteInstance(cache);
      // The verification tables belong to one job at a time; free them.
      (*m_store)->SetConfig(SIDBStore::kVerfOwnerJob, 0);
    }
  }
  static std::vector<SIDBSimulator::Call> Log(SIDBSimulator::Op op) { return SIDBSimulator::Instance().CallLog(op); }
  static int Calls(SIDBSimulator::Op op) { return SIDBSimulator::Instance().Calls(op); }

  std::unique_ptr<dt::Store> m_store;
  EvEvent m_log;
  CDedupChunksCache* m_cache = nullptr;
  CDedupChunksCtlrPool* m_pool = nullptr;
};

TEST_F(CtlrTest, ControllerIdsCountPerJobPhaseAndAttempt) {
  const uint64_t job = NextJob();  // its own job: ids start at 0
  Make(1, 0, job);
  EXPECT_EQ(0, Default()->GetCtlrId());
  EXPECT_EQ(1, (*m_pool)[m_pool->StartNewCtlr(1, false, false)]->GetCtlrId());
  EXPECT_EQ(2, (*m_pool)[m_pool->StartNewCtlr(1, false, false)]->GetCtlrId());
  EXPECT_EQ(nullptr, (*m_pool)[3]);
  EXPECT_EQ(nullptr, (*m_pool)[-1]);
  CDedupChunksCache* next = CDedupChunksCache::GetInstance(job, 1, 1);
  {
    CDedupChunksCtlrPool other;
    other.Initialize(&m_log, job, kStore, next, false, 0);
    EXPECT_EQ(0, other.GetDefaultCtlr()->GetCtlrId());
  }
  // Once every controller of a job, phase and attempt is gone, a later run of
  // the same one in this process has a controller 0 again: only that one
  // collects chunks.
  for (int run = 0; run < 2; ++run) {
    CDedupChunksCtlrPool again;
    again.Initialize(&m_log, job, kStore, next, false, 0);
    EXPECT_EQ(0, again.GetDefaultCtlr()->GetCtlrId()) << "run " << run;
  }
  CDedupChunksCache::DeleteInstance(next);
}

TEST_F(CtlrTest, ConnectionFailuresSetTheCodeAndFailTheCache) {
  struct Case {
    int code, attempt, expected;
  } cases[] = {{53042, 0, -2}, {53027, 0, -2}, {53001, 0, -1}, {53012, 4, -1}, {53001, 5, -2}};
  for (const Case& k : cases) {
    SIDBSimulator::Instance().FailAt(SIDBSimulator::kConnect, k.code, 1);
    const uint64_t job = NextJob();
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(job, 1, k.attempt);
    {
      CDedupChunksCtlrPool pool;
      pool.Initialize(&m_log, job, kStore, cache, false, 0);
      cache->InitializeEx(&m_log, kStore, 20, &pool, false);
      EXPECT_EQ(-1, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
      EXPECT_EQ(k.expected, pool.GetDefaultCtlr()->GetCompletedCode()) << k.code << " attempt " << k.attempt;
      EXPECT_FALSE(pool.GetDefaultCtlr()->IsConnected());
      EXPECT_GT(0, cache->GetCompletedCode());
      EXPECT_TRUE(cache->IsQuitting());
    }
    CDedupChunksCache::DeleteInstance(cache);
  }
  // From the fifth attempt every failure fails the job.
  SIDBSimulator::Instance().SetResult(kStore, SIDBSimulator::kConnect, 0);
}

TEST_F(CtlrTest, OfflineSplitsRefuseTheConnectionWhenAsked) {
  (*m_store)->SetConfig(SIDBStore::kOfflineSplits, 1);
  Make();
  EXPECT_EQ(0, Default()->ConnectRizi(1, false, -1));
  int idx = m_pool->StartNewCtlr(-1, true, false);
  EXPECT_EQ(-1, idx);
  CDedupChunksCtlr* extra = (*m_pool)[1];
  ASSERT_NE(nullptr, extra);
  int sub = 5;
  EXPECT_STREQ("One or more splits are in offline state. EngId [7]", extra->GetErrorStr(&sub));
  EXPECT_EQ(0, sub);
  EXPECT_EQ(-1, extra->GetCompletedCode());
}

TEST_F(CtlrTest, StopWakeupAndWaitOnAControllerNeverStartedReturnAtOnce) {
  Make();
  EvDebugCapture cap;
  EXPECT_EQ(0, Default()->Stop());
  EXPECT_EQ(0, Default()->Wakeup());
  EXPECT_EQ(0, Default()->WaitForCompletion());
  EXPECT_EQ(1u, cap.lines().size());
  EXPECT_TRUE(cap.contains("Wait completed. Id [0]"));
}

// A stop at the front is served before the work queued behind it, and the
// thread that ends answers everything still queued, the resume of Start too.
TEST_F(CtlrTest, AStopQueuedBehindWorkIsServedFirstAndEveryMessageIsAnswered) {
  dt::Watchdog wd;
  Make();
  std::vector<std::shared_ptr<CDedupChunksCtlr::Message>> work;
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<CDedupChunksCtlr::Message>();
    m->type = 99;
    m->replyEvent = new ZrEvent(true);
    Default()->SubmitMessage(m, CDedupChunksCtlr::kQueueBack);
    work.push_back(m);
  }
  auto stop = std::make_shared<CDedupChunksCtlr::Message>();
  stop->type = CDedupChunksCtlr::kMsgStop;
  Default()->SubmitMessage(stop, CDedupChunksCtlr::kQueueFront);
  EvDebugCapture cap;
  EXPECT_EQ(0, Default()->Start(false, false, 0));
  for (auto& m : work) {
    EXPECT_TRUE(realwait::Take(*m->replyEvent));
    EXPECT_EQ(-1, m->response);
  }
  EXPECT_EQ(0u, cap.count("Unknown msg"));
  EXPECT_TRUE(cap.contains("Quit event triggered."));
  EXPECT_TRUE(Default()->IsThreadStarted());  // ended, not yet joined
  EXPECT_EQ(0, Default()->Stop());
  EXPECT_FALSE(Default()->IsThreadStarted());
  EXPECT_EQ(0, Default()->WaitForCompletion());
  // A message after the end is answered at once.
  auto late = std::make_shared<CDedupChunksCtlr::Message>();
  late->replyEvent = new ZrEvent(true);
  Default()->SubmitMessage(late, CDedupChunksCtlr::kQueueBack);
  EXPECT_TRUE(late->replyEvent->wait(0));
}

TEST_F(CtlrTest, ThePoolStopsAndJoinsRunningControllersBeforeItDeletesThem) {
  dt::Watchdog wd;
  Make();
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, false, 0));
  ASSERT_EQ(1, m_pool->StartNewCtlr(-1, true, true));
  ASSERT_EQ(2, m_pool->StartNewCtlr(-1, true, true));
  EXPECT_TRUE((*m_pool)[2]->IsThreadStarted());
  delete m_pool;
  m_pool = nullptr;
  // Stopped by the job, not failed.
  EXPECT_EQ(0, m_cache->GetCompletedCode());
  EXPECT_EQ(0, SIDBSimulator::Instance().ConcurrentUses());
}

// A controller is never started once stopped, neither by the pool nor on its
// own: a thread started behind the stop would keep WaitForCompletion waiting
// for a stop that has already come.
TEST_F(CtlrTest, NothingStartsAfterAStop) {
  dt::Watchdog wd(120);
  Make();
  // Appended to the pool, not yet started, when the pool is stopped.
  ASSERT_EQ(1, m_pool->StartNewCtlr(-1, true, false));
  CDedupChunksCtlr* appended = (*m_pool)[1];
  m_pool->Stop();
  EXPECT_EQ(-1, appended->Start(false, false, 0));
  EXPECT_EQ(-1, m_pool->StartNewCtlr(-1, true, true));
  EXPECT_FALSE(appended->IsThreadStarted());
  std::atomic<bool> waited{false};
  dt::Threads t;
  t.Run([&] {
    m_pool->WaitForCompletion();
    waited = true;
  });
  EXPECT_TRUE(dt::WaitUntil([&] { return waited.load(); })) << "a controller started after the stop";
  m_pool->Stop();  // lets the wait end either way
  t.JoinAll();
  // A fetch controller has no thread: it is still made for a stopped pool.
  EXPECT_GT(m_pool->StartNewCtlr(1, false, false), 0);
}

// Two holders of one shared cache: the second initialisation is refused, so
// the cache keeps the first pool's default controller; the second pool may
// go at any time, and the first detaches before it goes.
TEST_F(CtlrTest, OnlyTheFirstPoolIsTiedToASharedCache) {
  const uint64_t job = NextJob();
  Make(1, 0, job);
  CDedupChunksCache* second = CDedupChunksCache::GetInstance(job, 1, 0);
  ASSERT_EQ(m_cache, second);
  CDedupChunksCtlrPool* other = new CDedupChunksCtlrPool();
  ASSERT_EQ(0, other->Initialize(&m_log, job, kStore, second, false, 0));
  EXPECT_EQ(-1, second->InitializeEx(&m_log, kStore, 20, other, false));
  delete other;
  CDedupChunksCache::DeleteInstance(second);
  // A hand-out that leaves few chunks wakes the default controller (ASan:
  // no freed one).
  m_cache->AddDedupChunkRecords(dt::Chunks(1, 3));
  SDedupChunkRecordCore r;
  uint32_t retry = 0;
  ASSERT_EQ(0, m_cache->GetDedupChunkToVerify(r, retry));
  m_cache->DetachPool(m_pool);
  delete m_pool;
  m_pool = nullptr;
  ASSERT_EQ(0, m_cache->GetDedupChunkToVerify(r, retry));
  m_cache->SetFailed(-1, "wakes nobody");
}

TEST_F(CtlrTest, StopAndWaitForCompletionTogetherJoinTheThreadOnce) {
  dt::Watchdog wd;
  Make();
  ASSERT_EQ(0, m_pool->StartNewCtlr(-1, true, true) > 0 ? 0 : -1);
  CDedupChunksCtlr* c = (*m_pool)[1];
  dt::Threads t;
  t.Run([&] { c->WaitForCompletion(); });
  t.Run([&] { c->Stop(); });
  t.JoinAll();
  EXPECT_FALSE(c->IsThreadStarted());
  EXPECT_EQ(0, c->Stop());
}

// A database answer that no table knows must fail the step, not repeat it.
TEST_F(CtlrTest, AnUnknownNegativeDatabaseResultFailsTheController) {
  dt::Watchdog wd;
  m_store->AddChunk(1, 3);
  Make();
  SIDBSimulator::Instance().FailFrom(SIDBSimulator::kGetDedupChunkRecs, -9, 1);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, false, 0));
  EXPECT_EQ(0, m_pool->WaitForCompletion());
  EXPECT_EQ(-1, Default()->GetCompletedCode());
  EXPECT_EQ(1, Calls(SIDBSimulator::kGetDedupChunkRecs));
  EXPECT_EQ(-1, m_cache->GetCompletedCode());
  int sub = 1;
  EXPECT_STREQ("Failed to get dedup chunks from RIZI.", Default()->GetErrorStr(&sub));
  EXPECT_EQ(-9, sub);
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

TEST_F(CtlrTest, CollectionFailuresMapToTheirCodes) {
  ExpectFailures(SIDBSimulator::kGetDedupChunkRecs,
                 {{53001, -2, 53001}, {53027, -2, 53027}, {53067, -1, 53067}, {53070, -2, 0},
                  {53073, -2, 0}, {53074, -2, 53074}, {53012, -1, 0}, {53002, -1, 53002}},
                 false);
}

// The default controller of phase 1 against rows of the stand-in, with readers
// scripted as the passes would run them.
TEST_F(CtlrTest, DefaultControllerRunsAWholeFirstPhase) {
  dt::Watchdog wd;
  const int kChunks = 40;
  std::map<uint64_t, std::vector<uint64_t>> idsOf;
  for (int i = 1; i <= kChunks; ++i) idsOf[i] = m_store->AddChunk(i, 35);
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfGetDedupChunksBatchSize", uint64_t(15));
  for (int mp = 1; mp <= 2; ++mp) {
    std::string s = "RovarUreru/" + std::to_string(mp);
    ZRPlatformInfo::SetOverride(s, "Id", uint64_t(mp));
    ZRPlatformInfo::SetOverride(s, "MPType", uint64_t(4));
    ZRPlatformInfo::SetOverride(s, "Path", "/mnt/p" + std::to_string(mp));
    ZRPlatformInfo::SetOverride(s, "DeviceType", uint64_t(1));
    ZRPlatformInfo::SetOverride(s, "DeviceAccessType", uint64_t(mp == 1 ? 0 : 0x10));
    ZRPlatformInfo::SetOverride(s, "Attributes", uint64_t(0));
  }
  Make();
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, false, 0));

  std::mutex mu;
  std::multiset<uint64_t> taken, takenCrc;
  // Takes the chunks of one pass until the end marker, as a pass does.
  auto drain = [&](int passBit, std::multiset<uint64_t>& seen, const std::function<void(uint64_t)>& verify) {
    for (;;) {
      SDedupChunkRecordCore rec;
      uint32_t retry = 0;
      m_cache->GetDedupChunkToVerify(rec, retry, passBit);
      if (rec.m_ullChunkId == CDedupChunksCache::kNoChunk) return;
      {
        std::lock_guard<std::mutex> l(mu);
        seen.insert(rec.m_ullChunkId);
      }
      verify(rec.m_ullChunkId);
    }
  };
  dt::Threads readers;
  for (int r = 0; r < 3; ++r) {
    readers.Run([&] {
      if (!m_cache->RegisterReader()) return;
      drain(CDedupChunksCache::kAllRecvd, taken, [&](uint64_t chunk) {
        if (m_cache->IsMarkPrimaryGoodSupported() && m_cache->IsRIZIReadyToMarkPrimaryGood()) {
          m_cache->AddGoodPrimaryRecords(chunk, idsOf[chunk]);
        }
        EXPECT_EQ(0, m_cache->AddChunkIntegrityRecord(dt::Closing(chunk)));
      });
      m_cache->UnregisterReader();
      if (!m_cache->CanDoCRCRevalidation()) return;
      drain(CDedupChunksCache::kAllRecvdForCrc, takenCrc, [&](uint64_t chunk) {
        EXPECT_EQ(0, m_cache->AddChunkIntegrityRecord(
            dt::Closing(chunk, ChunkIntegrityFlags::kChecksumPass | ChunkIntegrityFlags::kChecksumGood)));
      });
    });
  }
  readers.JoinAll();
  EXPECT_EQ(0, m_pool->WaitForCompletion());
  EXPECT_EQ(0, Default()->GetCompletedCode());
  EXPECT_EQ(0, m_cache->GetCompletedCode());

  // Every chunk went to exactly one reader in each pass.
  std::set<uint64_t> all;
  for (const auto& kv : idsOf) all.insert(kv.first);
  EXPECT_EQ(std::set<uint64_t>(taken.begin(), taken.end()), all);
  EXPECT_EQ(taken.size(), all.size());
  EXPECT_EQ(std::set<uint64_t>(takenCrc.begin(), takenCrc.end()), all);
  EXPECT_EQ(takenCrc.size(), all.size());

  // Mount paths told once; one of them is not local.
  ASSERT_EQ(1, Calls(SIDBSimulator::kSendDataMoverInfo));
  std::vector<DVMountPathInfo> mps;
  (*m_store)->GetDataMoverInfo(0, &mps);
  ASSERT_EQ(2u, mps.size());
  EXPECT_EQ(1u, mps[0].m_uIsLocal);
  EXPECT_EQ(0u, mps[1].m_uIsLocal);

  // Results in slices, good ids of a chunk before its record.
  std::vector<SIDBSimulator::Call> log = SIDBSimulator::Instance().CallLog();
  std::map<uint64_t, size_t> markedAt;
  std::map<uint64_t, size_t> firstRecordAt;
  size_t records = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const SIDBSimulator::Call& c = log[i];
    if (c.op == SIDBSimulator::kUpdatePrimaryRecords) {
      EXPECT_LE(c.count, 1000u);
      for (uint64_t id : c.ids) markedAt[id] = i;
    }
    if (c.op == SIDBSimulator::kSendChunkIntegrityRecs) {
      EXPECT_LE(c.count, 100u);
      records += c.count;
      for (uint64_t chunk : c.ids) firstRecordAt.emplace(chunk, i);
    }
  }
  EXPECT_EQ(2u * kChunks, records);
  for (const auto& kv : idsOf) {
    for (uint64_t id : kv.second) {
      ASSERT_TRUE(markedAt.count(id)) << id;
      EXPECT_LT(markedAt[id], firstRecordAt[kv.first]);
      EXPECT_TRUE((*m_store)->IsMarkedGood(id));
    }
  }
  EXPECT_EQ(uint64_t(kChunks) * 35, m_cache->GetPrimaryEntriesMarkedGood());
  // The batch-size setting is read once per process.
  for (const auto& c : Log(SIDBSimulator::kGetDedupChunkRecs)) EXPECT_TRUE(c.count == 15u || c.count == 200u);
  EXPECT_GE(Calls(SIDBSimulator::kValidateDedupChunksCRC), 2);
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
  EXPECT_EQ(0, SIDBSimulator::Instance().ConcurrentUses());
  EXPECT_EQ(0, ZrAssert::Failures());
}

TEST_F(CtlrTest, AFailedOrphanListingStartFailsTheController) {
  dt::Watchdog wd;
  Make(3);
  SIDBSimulator::Instance().FailAt(SIDBSimulator::kGetDedupChunkRecsStart, 53012, 1);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, false, 0));
  EXPECT_EQ(0, m_pool->WaitForCompletion());
  EXPECT_EQ(-1, Default()->GetCompletedCode());
  EXPECT_EQ(-1, m_cache->GetCompletedCode());
  EXPECT_FALSE(Default()->IsConnected());
}

// In a compaction phase only compacted chunks have results: the controller
// ends once the chunks were handed out, the readers left and the last
// results went to the database.
TEST_F(CtlrTest, TheDefaultControllerOfACompactionPhaseEndsAfterSendingItsResults) {
  dt::Watchdog wd;
  for (uint64_t c = 1; c <= 6; ++c) {
    m_store->AddChunk(c, 2);
    SIDBChunkRow row;
    (*m_store)->GetChunk(c, &row);
    row.hints = SDedupChunkRecordCore::kHintOrphanBlocks;
    (*m_store)->PutChunk(row);
  }
  Make(4);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, true, 0));
  ASSERT_TRUE(m_cache->RegisterReader());
  int compacted = 0;
  for (;;) {
    SDedupChunkRecordCore rec;
    uint32_t retry = 0;
    m_cache->GetDedupChunkToVerify(rec, retry);
    if (rec.m_ullChunkId == CDedupChunksCache::kNoChunk) break;
    // Each chunk is given back once done with, compacted or not.
    if (rec.m_ullChunkId % 2 != 0) {
      SChunkIntegrityRecord r = dt::Closing(rec.m_ullChunkId, static_cast<uint32_t>(rec.m_nFlags));
      r.m_ullFlags2 = ChunkIntegrityFlags::kCompacted;
      EXPECT_EQ(0, m_cache->AddChunkIntegrityRecord(r));
      ++compacted;
    }
    m_cache->ReleaseChunk(rec.m_ullChunkId);
  }
  m_cache->UnregisterReader();
  EXPECT_EQ(0, m_pool->WaitForCompletion());
  EXPECT_EQ(0, Default()->GetCompletedCode());
  EXPECT_EQ(3, compacted);
  size_t sent = 0;
  for (const auto& c : Log(SIDBSimulator::kSendChunkIntegrityRecs)) sent += c.count;
  EXPECT_EQ(3u, sent);
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

// A reader may queue more good ids than the list holds before its record: the
// ids must go on their own.
TEST_F(CtlrTest, GoodPrimariesAreSentWithoutWaitingForARecord) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(1, 2500);
  Make();
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, false, 0));
  m_cache->AddGoodPrimaryRecords(1, ids);  // blocks until the controller drains
  EXPECT_EQ(0, m_cache->AddChunkIntegrityRecord(dt::Closing(1)));
  ASSERT_TRUE(dt::WaitUntil([&] { return Calls(SIDBSimulator::kSendChunkIntegrityRecs) == 1; }));
  EXPECT_EQ(2500u, m_cache->GetPrimaryEntriesMarkedGood());
  EXPECT_GE(Calls(SIDBSimulator::kUpdatePrimaryRecords), 3);
  m_pool->Stop();
}

TEST_F(CtlrTest, AFailedExtraControllerFailsTheReadersAndTheDefaultController) {
  dt::Watchdog wd;
  m_store->AddChunk(1, 5);
  m_store->AddChunk(2, 5);
  Make();
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  ASSERT_EQ(0, Default()->Start(false, false, 0));
  ASSERT_TRUE(m_cache->RegisterReader());
  int idx = m_pool->StartNewCtlr(-1, true, true);
  ASSERT_EQ(1, idx);
  CDedupChunksCtlr* extra = (*m_pool)[idx];
  SIDBSimulator::Instance().FailAt(SIDBSimulator::kQueryPrimaryIds, 53012, 1);
  EXPECT_EQ(0, extra->AppendToPrimIdsQueryList(9, {1, 2, 3}, true));
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed;
  EXPECT_EQ(-1, extra->GetRevalCRC(DVCheckSum(), summary, flags, type, computed, invalid));
  EXPECT_EQ(-1, extra->GetCompletedCode());
  EXPECT_EQ(-1, extra->AppendToPrimIdsQueryList(9, {4}, true));
  // A reader meets the end marker and can tell that it is a failure.
  SDedupChunkRecordCore rec;
  uint32_t retry = 0;
  do {
    m_cache->GetDedupChunkToVerify(rec, retry);
  } while (rec.m_ullChunkId != CDedupChunksCache::kNoChunk);
  EXPECT_EQ(-1, m_cache->GetCompletedCode());
  EXPECT_NE(nullptr, strstr(m_cache->GetErrorStr(), "Failed to query primary Ids from RIZI"));
  // So does the default controller, which ends instead of waiting.
  ASSERT_TRUE(dt::WaitUntil([&] { return Default()->GetCompletedCode() != 0; }));
  EXPECT_EQ(-1, Default()->GetCompletedCode());
  m_cache->UnregisterReader();
  EXPECT_EQ(0, m_pool->WaitForCompletion());
}

TEST_F(CtlrTest, PrimaryIdQueriesAreSortedBatchesOfAtMost400) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(5, 1000);
  Make();
  int idx = m_pool->StartNewCtlr(-1, true, true);
  ASSERT_GT(idx, 0);
  CDedupChunksCtlr* c = (*m_pool)[idx];
  std::vector<uint64_t> shuffled = ids;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<uint64_t> unknown = {0x5FFFFFFFFull, 0x1234, 0x0AAA000000000001ull, 0x77};
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(5, std::vector<uint64_t>(shuffled.begin(), shuffled.begin() + 600), false));
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(5, std::vector<uint64_t>(shuffled.begin() + 600, shuffled.end()), false));
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(5, unknown, true));
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed;
  SIDBChunkRow row;
  ASSERT_EQ(1, (*m_store)->GetChunk(5, &row));
  SDedupChunkRecordCore stored;
  stored.m_uBlockCount = row.blockCount;
  stored.m_ullWord1 = row.sumLow;
  stored.m_ullWord2 = row.sumHigh;
  stored.m_ullWord3 = row.squareLow;
  stored.m_ullWord4 = row.squareHigh;
  ASSERT_EQ(0, c->GetRevalCRC(DVCheckSum(stored), summary, flags, type, computed, invalid));
  EXPECT_EQ(DVCheckSum(stored), computed);
  EXPECT_EQ(0x40u, flags);
  EXPECT_EQ(2u, type);
  EXPECT_EQ(0u, invalid);
  EXPECT_EQ("Blks Val=1000 (0:334, 1:333, 2:333), Idl=4, Ddb=1000", summary);
  size_t queried = 0;
  for (const auto& call : Log(SIDBSimulator::kQueryPrimaryIds)) {
    EXPECT_LE(call.ids.size(), 400u);
    EXPECT_TRUE(std::is_sorted(call.ids.begin(), call.ids.end()));
    EXPECT_EQ(5u, call.chunkId);
    queried += call.ids.size();
  }
  EXPECT_EQ(1004u, queried);
  std::list<uint64_t> orphans;
  // The next chunk: no ids at all completes at once.
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(6, {}, true));
  EXPECT_TRUE(c->GetOrphanPrimaryIds(orphans));
  EXPECT_TRUE(orphans.empty());
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(7, unknown, true));
  EXPECT_TRUE(c->GetOrphanPrimaryIds(orphans));
  std::vector<uint64_t> got(orphans.begin(), orphans.end());
  std::vector<uint64_t> want = unknown;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
}

TEST_F(CtlrTest, TheSummaryNamesChecksumsOfEqualCountsAndIdsOfOtherChunks) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(5, 20);
  std::vector<uint64_t> foreign;
  for (uint64_t c = 20; c < 28; ++c) foreign.push_back(m_store->AddChunk(c, 1)[0]);
  Make();
  CDedupChunksCtlr* c = (*m_pool)[m_pool->StartNewCtlr(-1, true, true)];
  std::vector<uint64_t> all = ids;
  all.insert(all.end(), foreign.begin(), foreign.end());
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(5, all, true));
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed, stored;
  stored.m_uCount = 28;  // same count, other sums
  ASSERT_EQ(0, c->GetRevalCRC(stored, summary, flags, type, computed, invalid));
  EXPECT_EQ(8u, invalid);
  EXPECT_EQ(28u, computed.m_uCount);
  EXPECT_NE(std::string::npos, summary.find(", Invld Chnks (8)=(20:1, 21:1, 22:1, 23:1, 24:1, 25:1), Idl=0, Ddb=28"))
      << summary;
  EXPECT_NE(std::string::npos, summary.find("; CRC [")) << summary;
  stored.m_uCount = 27;
  ASSERT_EQ(0, c->GetRevalCRC(stored, summary, flags, type, computed, invalid));
  EXPECT_EQ(std::string::npos, summary.find("; CRC [")) << summary;
}

// The database counts the ids kept under other chunks into the map it is
// given, query after query: a chunk met in two queries counts both.
TEST_F(CtlrTest, IdsOfOtherChunksAreCountedOverEveryQueryOfTheChunk) {
  dt::Watchdog wd;
  std::vector<uint64_t> own = m_store->AddChunk(5, 500);
  std::vector<uint64_t> foreign = m_store->AddChunk(20, 2);
  Make();
  CDedupChunksCtlr* c = (*m_pool)[m_pool->StartNewCtlr(-1, true, true)];
  // The first query takes the first 400 ids handed in, the second the rest.
  std::vector<uint64_t> ids = {foreign[0]};
  ids.insert(ids.end(), own.begin(), own.end());
  ids.push_back(foreign[1]);
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(5, ids, true));
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed;
  ASSERT_EQ(0, c->GetRevalCRC(DVCheckSum(), summary, flags, type, computed, invalid));
  EXPECT_EQ(2u, Log(SIDBSimulator::kQueryPrimaryIds).size());
  EXPECT_EQ(1u, invalid);
  EXPECT_NE(std::string::npos, summary.find(", Invld Chnks (1)=(20:2)")) << summary;
}

TEST_F(CtlrTest, RevalidationFailuresMapToTheirCodes) {
  // No chunks: the content pass is over at once and revalidation starts.
  ExpectFailures(SIDBSimulator::kValidateDedupChunksCRC,
                 {{53001, -2, 53001}, {53002, -1, 53002}, {53068, -2, 53068}, {53012, -1, 53012}}, true);
}

// A chunk that completes without anyone waiting must not complete the next.
TEST_F(CtlrTest, TheNextChunkIsWaitedForInFull) {
  dt::Watchdog wd;
  std::vector<uint64_t> a = m_store->AddChunk(1, 10);
  std::vector<uint64_t> b = m_store->AddChunk(2, 1000);
  Make();
  int idx = m_pool->StartNewCtlr(-1, true, true);
  CDedupChunksCtlr* c = (*m_pool)[idx];
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kQueryPrimaryIds, 20000);
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(1, a, false));
  ASSERT_TRUE(dt::WaitUntil([&] { return Calls(SIDBSimulator::kQueryPrimaryIds) == 1; }));
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(1, {}, true));
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(3, {}, true));  // nobody waits for this one
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(2, b, true));
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed;
  ASSERT_EQ(0, c->GetRevalCRC(DVCheckSum(), summary, flags, type, computed, invalid));
  EXPECT_EQ(1000u, computed.m_uCount);
}

// A chunk found in use part-way is abandoned and handed in again later,
// possibly as the very next chunk: the second attempt counts only its own ids.
TEST_F(CtlrTest, AChunkHandedInAgainAfterItsListClosedStartsAfresh) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(8, 15);
  Make();
  CDedupChunksCtlr* c = (*m_pool)[m_pool->StartNewCtlr(-1, true, true)];
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed;
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(8, std::vector<uint64_t>(ids.begin(), ids.begin() + 4), false));
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(8, {}, true));  // in use: the list is closed
  ASSERT_EQ(0, c->GetRevalCRC(DVCheckSum(), summary, flags, type, computed, invalid));
  EXPECT_EQ(4u, computed.m_uCount);
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(8, ids, true));
  ASSERT_EQ(0, c->GetRevalCRC(DVCheckSum(), summary, flags, type, computed, invalid));
  EXPECT_EQ(15u, computed.m_uCount);
  DVCheckSum all;
  for (uint64_t id : ids) all += DVCheckSum(id);
  EXPECT_TRUE(computed == all);
}

TEST_F(CtlrTest, ABatchThatNeverFitsTheQueryListIsSplit) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(4, 2500);
  Make();
  CDedupChunksCtlr* c = (*m_pool)[m_pool->StartNewCtlr(-1, true, true)];
  ASSERT_EQ(0, c->AppendToPrimIdsQueryList(4, ids, true));
  std::string summary;
  uint32_t flags = 0, type = 0, invalid = 0;
  DVCheckSum computed;
  ASSERT_EQ(0, c->GetRevalCRC(DVCheckSum(), summary, flags, type, computed, invalid));
  EXPECT_EQ(2500u, computed.m_uCount);
  // Different counts: no checksum words in the summary.
  EXPECT_EQ(std::string::npos, summary.find("CRC ["));
  for (const auto& call : Log(SIDBSimulator::kQueryPrimaryIds)) EXPECT_LE(call.ids.size(), 400u);
}

// A producer that abandons a chunk half handed in (found in use by a backup)
// and starts the next must see the next one queried in full: ids are taken
// from the list together with the chunk they belong to. The pause between
// the two chunks varies, so that the switch meets the thread at every step.
// Every run makes all its rounds, however busy the machine: what the test
// checks never depends on its speed (the rounds take well under a tenth of
// the watchdog's bound on a loaded machine).
TEST_F(CtlrTest, AChunkStartedAfterAnAbandonedOneIsQueriedInFull) {
  dt::Watchdog wd;
  Make();
  CDedupChunksCtlr* c = (*m_pool)[m_pool->StartNewCtlr(-1, true, true)];
  std::mt19937 rng(3);
  for (int i = 0; i < 6000; ++i) {
    const uint64_t abandoned = 1000000 + 2 * i, next = abandoned + 1;
    ASSERT_EQ(0, c->AppendToPrimIdsQueryList(abandoned, {abandoned << 8}, false));
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 150);
    while (std::chrono::steady_clock::now() < until) {
    }
    // Ids the database does not know: each comes back as an orphan.
    ASSERT_EQ(0, c->AppendToPrimIdsQueryList(next, {next << 8, (next << 8) + 1}, true));
    std::list<uint64_t> orphans;
    ASSERT_TRUE(c->GetOrphanPrimaryIds(orphans));
    ASSERT_EQ(2u, orphans.size()) << "chunk " << next;
  }
}

// ---- the pool's record fetches ----

TEST_F(CtlrTest, SixFetchesOfDistinctKeysGrowThePoolToFiveAndTheSixthWaits) {
  dt::Watchdog wd;
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  // The first five calls last 20 real seconds, far longer than the checks
  // made while they run take even on a loaded machine.
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kGetChunkIntegrityRecs, 20000 * 1000);
  std::atomic<int> done{0};
  dt::Threads t;
  for (uint64_t k = 1; k <= 6; ++k) {
    t.Run([&, k] {
      CChunkIntegrityRecordCore rec;
      rec.m_ullChunkId = k;
      int r = m_pool->GetChunkIntegrityRecFromRizi(rec);
      EXPECT_EQ(-2, r);  // the stand-in has no record for it
      m_pool->ReleaseChunkIntegrityFetchController(k, 0);
      ++done;
    });
  }
  ASSERT_TRUE(dt::WaitUntil([&] { return Calls(SIDBSimulator::kGetChunkIntegrityRecs) >= 5; }));
  EXPECT_EQ(5u, m_pool->Count());
  EXPECT_EQ(0, done.load());
  EXPECT_EQ(5, Calls(SIDBSimulator::kGetChunkIntegrityRecs));
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kGetChunkIntegrityRecs, 0);  // the sixth's call
  t.JoinAll();
  EXPECT_EQ(6, done.load());
  EXPECT_EQ(6, Calls(SIDBSimulator::kGetChunkIntegrityRecs));
  EXPECT_EQ(5u, m_pool->Count());
  EXPECT_EQ(0, SIDBSimulator::Instance().ConcurrentUses());
  EXPECT_EQ(0, ZrAssert::Failures());
}

TEST_F(CtlrTest, TwoThreadsAskingForOneMissingRecordCauseOneDatabaseCall) {
  dt::Watchdog wd;
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kGetChunkIntegrityRecs, 100000);
  std::atomic<int> ok{0};
  dt::Threads t;
  for (int i = 0; i < 2; ++i) {
    t.Run([&] {
      CChunkIntegrityRecordCore rec;
      rec.m_ullChunkId = 42;
      rec.m_uSFileGroup = 1;
      if (m_cache->GetChunkIntegrityRecFromMRUCache(rec) &&
          (rec.m_uFlags & ChunkIntegrityFlags::kNoRecordInDatabase)) {
        ++ok;
      }
    });
  }
  t.JoinAll();
  EXPECT_EQ(2, ok.load());
  EXPECT_EQ(1, Calls(SIDBSimulator::kGetChunkIntegrityRecs));
  uint64_t hits, overlapped, misses;
  m_cache->GetIntegrityCacheCounts(hits, overlapped, misses);
  // The second is answered by the first one's fetch: while it is in flight
  // (overlapped), or, on a busy machine that ran the first to its end before
  // the second asked, from the cache it filled; either way by a hit.
  EXPECT_LE(overlapped, 1u);
  EXPECT_EQ(1u, hits);
  // Remembered: a block of that chunk is answered without asking again.
  CPrimaryRecord p;
  p.m_ullChunkId = 42;
  p.m_uMountPathId = 1;
  p.m_uVolumeId = 2;
  p.m_ullLink = (300ull << 32) | 200;
  EXPECT_EQ(68008, m_cache->IsPrimaryValid(p, false));
  EXPECT_EQ(1, Calls(SIDBSimulator::kGetChunkIntegrityRecs));
  EXPECT_EQ(0, ZrAssert::Failures());
}

TEST_F(CtlrTest, PrimaryFetchesAnswerFromTheDatabaseAndTheCache) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(8, 3);
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  // The integrity record of chunk 8: container file 1 not valid.
  SChunkIntegrityRecord ir = dt::Closing(8);
  ir.m_ullPosition = (1ull << 32) | 100000;
  (*m_store)->PutIntegrity(ir);
  (*m_store)->MarkGood({PrimaryId(8, ids[1])});
  CPrimaryRecord bad;
  bad.m_ullChunkId = 8;
  bad.m_ullPrimaryId = ids[0];
  bad.m_uMountPathId = 1;
  bad.m_uVolumeId = 2;
  bad.m_ullLink = (1ull << 32) | 128;
  CPrimaryRecord good = bad;
  good.m_ullPrimaryId = ids[1];
  EXPECT_EQ(68013, m_cache->IsPrimaryValid(bad, false));
  EXPECT_EQ(0, m_cache->IsPrimaryValid(good, false));
  EXPECT_EQ(0, m_cache->IsPrimaryValid(good, false));
  EXPECT_EQ(2, Calls(SIDBSimulator::kQueryPrimaryRecord));
  EXPECT_EQ(0, m_cache->GetCompletedCode());
}

TEST_F(CtlrTest, AFailedPrimaryFetchAnswers993AndFailsTheCache) {
  dt::Watchdog wd;
  std::vector<uint64_t> ids = m_store->AddChunk(8, 2);
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  SChunkIntegrityRecord ir = dt::Closing(8);
  ir.m_ullPosition = (1ull << 32) | 100000;
  (*m_store)->PutIntegrity(ir);
  SIDBSimulator::Instance().FailAt(SIDBSimulator::kQueryPrimaryRecord, 53012, 1);
  CPrimaryRecord p;
  p.m_ullChunkId = 8;
  p.m_ullPrimaryId = ids[0];
  p.m_uMountPathId = 1;
  p.m_uVolumeId = 2;
  p.m_ullLink = (1ull << 32) | 128;
  EXPECT_EQ(993, m_cache->IsPrimaryValid(p, false));
  EXPECT_EQ(-1, m_cache->GetCompletedCode());
  EXPECT_STREQ("Failed to get primary record from RIZI", m_cache->GetErrorStr());
  EXPECT_EQ(0, ZrAssert::Failures());
}

TEST_F(CtlrTest, AnOldDatabaseTurnsPrimaryFetchesOff) {
  (*m_store)->SetConfig(SIDBStore::kDVVersion, 5);
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  CPrimaryRecord p;
  p.m_ullChunkId = 3;
  p.m_ullPrimaryId = 4;
  EXPECT_EQ(-5, m_pool->GetPrimaryRecFromRizi(p));
  m_pool->ReleasePrimaryRecordFetchController(3, 4);
  EXPECT_EQ(0, Calls(SIDBSimulator::kQueryPrimaryRecord));
  EXPECT_TRUE(m_cache->GetPrimaryRecFromCache(p));
  EXPECT_FALSE(m_cache->IsMarkPrimaryGoodSupported());
}

TEST_F(CtlrTest, TablesOfAnotherJobFailTheJob) {
  (*m_store)->SetConfig(SIDBStore::kVerfOwnerJob, 999);
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  CChunkIntegrityRecordCore rec;
  rec.m_ullChunkId = 1;
  EXPECT_FALSE(m_cache->GetChunkIntegrityRecFromMRUCache(rec));
  EXPECT_EQ(-2, m_cache->GetCompletedCode());
  EXPECT_STREQ("JobId of existing data verf. tables with RIZI does not match with current jobId.",
               m_cache->GetErrorStr());
}

// Requests for one primary record that meet in flight cost one database call:
// the fetcher puts the record into the cache before the joiners wake to look
// for it there. Every round lets all threads ask for one key at once.
TEST_F(CtlrTest, ThreadsAskingAtOnceForOnePrimaryRecordCauseOneDatabaseCall) {
  dt::Watchdog wd;
  const int kKeys = 150, kThreads = 12;
  std::vector<uint64_t> ids = m_store->AddChunk(8, kKeys);
  Make(2);
  ASSERT_EQ(0, Default()->ConnectRizi(1, false, -1));
  // Container file 1 is not valid, so its blocks are judged by their records,
  // which are cached under the chunk's integrity entry.
  SChunkIntegrityRecord ir = dt::Closing(8);
  ir.m_ullPosition = (1ull << 32) | 100000;
  (*m_store)->PutIntegrity(ir);
  CChunkIntegrityRecordCore entry;
  entry.m_ullChunkId = 8;
  ASSERT_TRUE(m_cache->GetChunkIntegrityRecFromMRUCache(entry));
  // Long enough for every thread of a round to ask while the fetch is in flight.
  SIDBSimulator::Instance().SetDelayMs(SIDBSimulator::kQueryPrimaryRecord, 20000);
  std::mutex mu;
  std::condition_variable cv;
  int round = -1, answered = 0;
  std::atomic<int> failed{0};
  dt::Threads t;
  for (int i = 0; i < kThreads; ++i) {
    t.Run([&] {
      for (int k = 0; k < kKeys; ++k) {
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return round >= k; });
        }
        CPrimaryRecord p;
        p.m_ullChunkId = 8;
        p.m_ullPrimaryId = ids[k];
        p.m_uMountPathId = 1;
        p.m_uVolumeId = 2;
        p.m_ullLink = (1ull << 32) | 128;
        if (!m_cache->GetPrimaryRecFromCache(p)) ++failed;
        {
          std::lock_guard<std::mutex> l(mu);
          ++answered;
        }
        cv.notify_all();
      }
    });
  }
  for (int k = 0; k < kKeys; ++k) {
    std::unique_lock<std::mutex> l(mu);
    round = k;
    cv.notify_all();
    cv.wait(l, [&] { return answered == (k + 1) * kThreads; });
  }
  t.JoinAll();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(kKeys, Calls(SIDBSimulator::kQueryPrimaryRecord));
  uint64_t hits, overlapped, misses;
  m_cache->GetPrimaryCacheCounts(hits, overlapped, misses);
  EXPECT_GT(overlapped, 0u);
  EXPECT_EQ(0, SIDBSimulator::Instance().ConcurrentUses());
}

// Controllers are added while others walk the pool.
TEST_F(CtlrTest, WalkingThePoolWhileControllersAreAdded) {
  dt::Watchdog wd;
  Make(2);
  dt::Threads t;
  std::atomic<bool> stop{false};
  t.Run([&] {
    for (int i = 0; i < 40; ++i) m_pool->StartNewCtlr(1, false, false);
    stop = true;
  });
  t.Run([&] {
    while (!stop) {
      m_pool->Stop();
      m_pool->WaitForCompletion();
      EXPECT_NE(nullptr, m_pool->GetDefaultCtlr());
    }
  });
  t.JoinAll();
  EXPECT_EQ(41u, m_pool->Count());
}

}  // namespace
