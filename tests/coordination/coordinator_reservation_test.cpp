// Additional stream reservation: the job manager's answers in sequence, on the
// scaled clock, and the completion rules of deduplication-database
// verification phases.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/coordination/CoordFixture.h"
#include "tests/platform/StillClock.h"

namespace coordtest {
namespace {

class ReservationTest : public CoordinatorFixture {
 protected:
  // The job manager answers `answer` to the next reservation request, made
  // once the check interval has passed; true while the coordinator runs on.
  bool Step(int answer) {
    JMSimulator::Instance().SetLastError(answer);
    ZrTime::Advance((m_coord->CheckInterval() + 1) * 1000);
    m_coord->OnIdle();
    return m_coord->GetState() == COORDINATOR_RUNNING;
  }
  // A job that is idle (no stream) or busy (one stream whose controller is
  // never launched, so it stays pending).
  void MakeJob(bool busy, int jobType = 104) {
    std::list<CopyStreamPair> streams;
    if (busy) streams.push_back(MakeStream(1, "hostA", 101, {201}));
    Make(jobType, streams);
  }
  std::vector<JMCall> Causes() { return JMSimulator::Instance().Calls(kJobId, "setPendingCause"); }
};

TEST_F(ReservationTest, AnswerSequencesDecideWhetherThePhaseGoesOn) {
  struct Row {
    const char* name;
    bool busy;
    std::vector<int> answers;
    bool running;
    int phase;
    bool completed;
    uint64_t interval;  // checked while running
  };
  const std::vector<int> sevens11(11, 7), sevens12(12, 7);
  std::vector<int> sevensBroken(sevens11);
  sevensBroken.push_back(2);
  sevensBroken.push_back(7);
  const std::vector<Row> rows = {
      {"completed", false, {4}, false, 1, true, 0},
      {"completed partially", false, {6}, false, 3, true, 0},
      {"completed with failure", false, {5}, false, 2, true, 0},
      {"completed with warnings", false, {9}, false, 14, true, 0},
      {"completed while streams run", true, {4}, false, 1, true, 0},
      {"more data, idle", false, {11}, false, 3, false, 0},
      {"more data, failed, idle", false, {12}, false, 2, false, 0},
      {"more data while streams run", true, {11}, true, 2, false, 900},
      {"more data, failed, while streams run", true, {12}, true, 2, false, 900},
      {"no readers while streams run", true, {2}, true, 2, false, 900},
      {"more data four times", false, {3, 3, 3, 3}, true, 2, false, 300},
      {"more data five times while streams run", true, {3, 3, 3, 3, 3}, true, 2, false, 300},
      {"more data broken by another answer", false, {3, 3, 3, 3, 2, 3}, true, 2, false, 300},
      {"failed eleven times", false, sevens11, true, 2, false, 300},
      {"failed twelve times", false, sevens12, false, 2, false, 0},
      {"failures broken by another answer", false, sevensBroken, true, 2, false, 300},
      {"unknown answer", false, {42}, true, 2, false, 300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    MakeJob(row.busy);
    bool running = true;
    for (size_t i = 0; i < row.answers.size(); ++i) {
      ASSERT_TRUE(running) << "stopped before answer " << i;
      running = Step(row.answers[i]);
    }
    EXPECT_EQ(row.running, running);
    EXPECT_EQ(row.phase, m_coord->GetJobPhaseStatus());
    EXPECT_EQ(row.completed, m_coord->IsJobCompleted());
    if (row.running) {
      EXPECT_EQ(row.interval, m_coord->CheckInterval());
    }
  }
}

TEST_F(ReservationTest, NoReadersWhenIdleAsksAgainOnTheNextStepASecondLater) {
  MakeJob(false);
  ASSERT_TRUE(Step(2));
  EXPECT_EQ(900u, m_coord->CheckInterval());
  KASLEEP(2000);
  m_coord->OnIdle();
  EXPECT_EQ(2u, JMSimulator::Instance().Calls(kJobId, "veskCopyReserveStreams").size());
}

TEST_F(ReservationTest, MoreDataFiveTimesInARowFailsAnIdlePhase) {
  MakeJob(false);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Step(3));
  EXPECT_FALSE(Step(3));
  EXPECT_EQ(2, m_coord->GetJobPhaseStatus());
  EXPECT_FALSE(m_coord->IsJobCompleted());
}

TEST_F(ReservationTest, AnsweredReservationDispatchesNewStreamsAndSetsTheJobState) {
  // A populate interval far beyond the test's steps on the scaled clock.
  MMSimulator::Instance().SetConfig("MMS2_CONFIG_AUXCOPY_CHUNK_POPULATE_INTERVAL_MINS", 100000000);
  MakeJob(false);
  ASSERT_TRUE(Step(0));  // submitted while idle: waiting, without a state change
  EXPECT_TRUE(m_coord->IsWaiting());
  EXPECT_TRUE(JMArgs("setJobState").empty());
  JMSimulator::Instance().SetAllocationResponse(0, true, "");
  m_coord->OnIdle();  // no answer yet
  EXPECT_EQ(0, m_coord->ReservationResult());

  MMSimulator::Instance().AddAllocatedStream(kJobId, MakeStream(7, "hostA", 107, {207}));
  JMSimulator::Instance().SetAllocationResponse(1, false, "");
  m_coord->OnIdle();
  EXPECT_EQ(-1, m_coord->ReservationResult());
  EXPECT_FALSE(m_coord->IsWaiting());
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{1, 0}}), JMArgs("setJobState"));
  ASSERT_EQ(1u, m_coord->Streams().count(7));
  EXPECT_EQ(AGENT_FOR_STREAM_STARTING, m_coord->Streams().at(7).iState);
  EXPECT_EQ(60u, m_coord->CheckInterval());  // fewer new streams than asked for

  // The new stream's controller runs it; the request answered with 0 streams
  // dispatches nothing.
  EXPECT_TRUE(Pass());
  EXPECT_EQ((std::vector<int>{7}), m_peer->Assigned("hostA"));
}

TEST_F(ReservationTest, WaitingJobStateIsSetWhileAnAnswerIsAwaitedWhenIdle) {
  MakeJob(true);
  ASSERT_TRUE(Step(0));  // submitted while busy: no waiting flag
  EXPECT_FALSE(m_coord->IsWaiting());
  JMSimulator::Instance().SetAllocationResponse(0, true, "");
  m_coord->OnIdle();  // still busy
  EXPECT_TRUE(JMArgs("setJobState").empty());
}

TEST_F(ReservationTest, SyntheticFullNeverChangesTheJobState) {
  MakeJob(false, ZR_JOBTYPE_SYNTHFULL);
  ASSERT_TRUE(Step(0));
  JMSimulator::Instance().SetAllocationResponse(0, false, "");
  m_coord->OnIdle();
  EXPECT_TRUE(JMArgs("setJobState").empty());
  EXPECT_FALSE(m_coord->IsWaiting());
}

// How long the job handler may wait before the next idle step: 5 s while
// streams run, and when idle no longer than until the reservation check or
// its answer is due. An answer that takes long is asked for at the handler's
// own pace again, not ten times a second for hours. The clock stands still
// while the wait is read and moves only where the test moves it.
TEST_F(ReservationTest, IdleStepComesWhenTheCheckOrItsAnswerIsDue) {
  const double kStill = 0.001;
  struct Restore {
    ~Restore() { ZrTime::SetScale(100000); }
  } restore;
  auto advance = [&](unsigned long ms) { ZrTime::Advance(ms); };

  MakeJob(true);
  EXPECT_EQ(5000u, m_coord->IdleStepDueMs()) << "a stream is pending";

  TearDown();
  SetUp();
  MakeJob(false);
  ZrTime::SetScale(kStill);
  EXPECT_EQ(10u, m_coord->IdleStepDueMs()) << "idle and never checked: due now";
  JMSimulator::Instance().SetLastError(0);
  JMSimulator::Instance().SetAllocationResponse(0, true, "");
  m_coord->OnIdle();  // request submitted
  ASSERT_EQ(0, m_coord->ReservationResult());
  EXPECT_EQ(100u, m_coord->IdleStepDueMs()) << "answer just asked for";
  advance(61 * 1000);
  m_coord->OnIdle();  // no answer yet
  ASSERT_EQ(0, m_coord->ReservationResult());
  EXPECT_EQ(5000u, m_coord->IdleStepDueMs()) << "answer awaited for a minute";

  JMSimulator::Instance().SetAllocationResponse(0, false, "");
  m_coord->OnIdle();  // answered, nothing allocated
  ASSERT_EQ(-1, m_coord->ReservationResult());
  ASSERT_EQ(60u, m_coord->CheckInterval());
  EXPECT_EQ(10u, m_coord->IdleStepDueMs()) << "the next check, a minute after the request, is due";
  JMSimulator::Instance().SetLastError(4);
  m_coord->OnIdle();
  ASSERT_TRUE(m_coord->IsJobCompleted());
  EXPECT_EQ(5000u, m_coord->IdleStepDueMs()) << "job completed";
}

TEST_F(ReservationTest, NoAnswerBeyondTheChunkPopulateIntervalFailsThePhase) {
  MakeJob(false);  // auxiliary copy, setting unreadable: 10800 s
  StillClock still;  // the three hours pass only where the test moves the clock
  ASSERT_TRUE(Step(0));
  JMSimulator::Instance().SetAllocationResponse(0, true, "");
  m_coord->OnIdle();
  EXPECT_EQ(COORDINATOR_RUNNING, m_coord->GetState());
  ZrTime::Advance(10801 * 1000);
  m_coord->OnIdle();
  EXPECT_EQ(COORDINATOR_STOPPING, m_coord->GetState());
  ASSERT_EQ(1u, Causes().size());
  EXPECT_EQ(0x0D0000C4, Causes()[0].args[0]);
}

TEST_F(ReservationTest, JobTokenMismatchFailsThePhaseAtOnce) {
  MakeJob(true);
  JMSimulator::Instance().FailAt("veskCopyReserveStreams", 1);
  EXPECT_FALSE(Step(2));  // the failed call's status: 2
  ASSERT_EQ(1u, Causes().size());
  EXPECT_EQ(0x2800007C, Causes()[0].args[0]);
}

TEST_F(ReservationTest, TwelveFailedCallsWhileIdleFailThePhase) {
  MakeJob(false);
  JMSimulator::Instance().SetResult("veskCopyReserveStreams", false);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(Step(1)) << i;
  EXPECT_EQ(300u, m_coord->CheckInterval());
  EXPECT_FALSE(Step(1));
  EXPECT_TRUE(Causes().empty());
}

TEST_F(ReservationTest, DedupVerificationPhaseCompletionRules) {
  struct Row {
    const char* name;
    std::string token;
    int flags;
    int dbResult;  // of the compaction-progress query
    SIDBSimulator::Progress progress;
    bool failedStream;
    bool completed;
    int status;
  };
  MMSimulator::Instance().SetConfig("MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT", 10);
  const std::vector<Row> rows = {
      {"phase 1", "900:1:1", 0, 0, {}, false, true, 1},
      {"phase 1, a stream failed", "900:1:1", 0, 0, {}, true, true, 2},
      {"phase 1, flag 0x40", "900:1:1", 0x40, 0, {}, false, false, 1},
      {"phase 1, flag 0x20", "900:1:1", 0x20, 0, {}, false, false, 1},
      {"phase 1, flag 0x8, nothing compactable", "900:1:1", 0x8, 0, {0, 0, 0}, false, true, 1},
      {"phase 1, flag 0x8, compactable chunks", "900:1:1", 0x8, 0, {5, 0, 0}, false, false, 1},
      {"phase 3, database unreachable", "900:3:1", 0, 53001, {}, false, false, 2},
      {"phase 4, nothing compacted", "900:4:1", 0, 0, {20, 0, 0}, false, true, 2},
      {"phase 4, few compacted", "900:4:1", 0, 0, {20, 5, 0}, false, true, 3},
      {"phase 4, data gain above tolerance", "900:4:1", 0, 0, {20, 20, 3}, false, true, 3},
      {"phase 4, all compacted", "900:4:1", 0, 0, {20, 20, 1}, false, true, 1},
      {"phase 7", "900:7:1", 0, 0, {}, false, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    MMSimulator::Instance().SetConfig("MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT", 10);
    SIDBSimulator::Instance().SetResult(12, SIDBSimulator::kConnect, row.dbResult);
    SIDBSimulator::Instance().SetCompactionProgress(12, row.progress);
    std::list<CopyStreamPair> streams;
    if (row.failedStream) {
      // A stream whose host cannot be found fails at once.
      ZRClientDirectory::Instance().FailLookup("hostZ", ZRClientDirectory::kClientId, true);
      streams.push_back(MakeStream(1, "hostZ", 0, {}));
    }
    Make(ZR_JOBTYPE_ARCHIVECHECK, streams, row.token, 12, row.flags);
    m_coord->OnIdle();
    if (row.token == "900:7:1") {
      // Not a phase the verification workers run: the reservation goes on.
      EXPECT_EQ(COORDINATOR_RUNNING, m_coord->GetState());
      EXPECT_EQ(row.status, m_coord->GetJobPhaseStatus());
      EXPECT_EQ(row.completed, m_coord->IsDDBVerfComplete().first);
      continue;
    }
    EXPECT_EQ(COORDINATOR_STOPPING, m_coord->GetState());
    EXPECT_EQ(row.completed, m_coord->IsJobCompleted());
    EXPECT_EQ(row.status, m_coord->GetJobPhaseStatus());
  }
}

// Two jobs' coordinators run on their own threads at once and share the
// process-wide state-print time and data-gain tolerance: each still gets the
// tolerance from the setting, and the sanitizer of threads sees no race.
TEST_F(ReservationTest, ConcurrentJobsShareTheProcessWideValues) {
  MMSimulator::Instance().SetConfig("MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT", 10);
  SIDBSimulator::Instance().SetCompactionProgress(12, {20, 20, 1});  // gain 1 within 10% of 20
  std::unique_ptr<CZRRepJobCtrlWrapper> wrappers[2];
  std::unique_ptr<CZRJobReplicatorCoordinator> coordinators[2];
  for (int i = 0; i < 2; ++i) {
    const std::string job = std::to_string(kJobId + 10 + i);
    wrappers[i].reset(new CZRRepJobCtrlWrapper());
    wrappers[i]->setJobId(CKaString(job));
    wrappers[i]->setJobToken((job + ":4:1").c_str());
    wrappers[i]->setJobType(ZR_JOBTYPE_ARCHIVECHECK);
    wrappers[i]->setRIZIStoreId(12);
    ASSERT_TRUE(wrappers[i]->init("xs"));
    coordinators[i].reset(new CZRJobReplicatorCoordinator());
    ASSERT_TRUE(coordinators[i]->Initialize(wrappers[i].get(), &CZrNetworkServer::Instance()));
    coordinators[i]->Start();
  }
  std::pair<bool, int> results[2];
  std::thread jobs[2];
  for (int i = 0; i < 2; ++i) {
    jobs[i] = std::thread([&, i] {
      coordinators[i]->OnIdle();
      coordinators[i]->OnIdle();
      results[i] = coordinators[i]->IsDDBVerfComplete();
    });
  }
  for (std::thread& job : jobs) job.join();
  for (const auto& result : results) EXPECT_EQ(std::make_pair(true, 1), result);
}

}  // namespace
}  // namespace coordtest
