// The job handler's final phase result, driven through the dispatcher with a
// coordinator double and the job-manager simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>
#include <string>
#include <unistd.h>

#include "coordination/ZRJobReplCoordinator.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRJobReplicatorODS.h"
#include "service/ZRMMRecords.h"
#include "tests/service/StopService.h"
#include "tests/platform/RealWait.h"

namespace {

// What the double reports, and what it was given.
struct Script {
  // Defaults describe a phase that ends with status 1 and whose report succeeds; a test changes
  // only what it is about, before it launches the coordinator.
  int status = 1;
  bool completed = false;
  bool failJob = false;
  bool reportOk = true;
  // Atomic because the count is raised while the job handler runs and read by the test. The two
  // plain structs below are read after RunCoordinator has waited for the handler to end.
  std::atomic<int> reports{0};
  AM_ChunkHandler_ChunkReportStatus lastEntry;
  AM_ChunkHandler_CopyStreamReport110Msg lastCopy;
};
// The factory creates the coordinator without arguments, so this pointer is the way it finds its
// script. SetUp points it at the fixture's member before any job is launched.
Script* g_script = nullptr;

// Ends its loop at once (no controller running) and reports as scripted.
class FinishingCoordinator : public CZRJobReplicatorCoordinator {
 public:
  bool MonitorControllers() override { return false; }
  int GetJobPhaseStatus() override { return g_script->status; }
  bool IsJobCompleted() override { return g_script->completed; }
  bool ShouldFailDedupDBSyncJob() override { return g_script->failJob; }
  bool ReportStatus(AM_ChunkHandler_ChunkReportStatus& entry) override {
    ++g_script->reports;
    g_script->lastEntry = entry;
    // The first copy report is copied by value. The pointer in the stored entry is then cleared,
    // since it would still refer to the reporter's array after this call returns; the count stays
    // for the test to check.
    if (entry.m_pCopyReports != nullptr) g_script->lastCopy = entry.m_pCopyReports[0];
    g_script->lastEntry.m_pCopyReports = nullptr;
    return g_script->reportOk;
  }
};

class FinalStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    JMSimulator::Instance().Reset();
    g_script = &m_script;
    JobHandlerRoleFactory factory;
    factory.makeCoordinator = [] { return new FinishingCoordinator(); };
    CZRJobReplicatorJobHandler::SetRoleFactory(factory);
    // The process id keeps test programs that run side by side from sharing one semaphore. Unlink
    // then removes one left under the same name by a run that ended early.
    m_semName = "zr-d3-final-" + std::to_string(getpid());
    ZrNamedSemaphore::Unlink(m_semName);
    m_app = static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()));
    char arg0[] = "test", arg1[] = "-cn", arg2[] = "media1";
    char* argv[] = {arg0, arg1, arg2};
    int hostValue = 0;
    ASSERT_FALSE(m_app->Initialize(3, argv, m_semName, hostValue, nullptr).IsError());
    // Opened after Initialize has been given the name; RunCoordinator waits on it for the end of a
    // job.
    m_idle.reset(new ZrNamedSemaphore(m_semName, 0, nullptr, false));
  }
  void TearDown() override {
    // Stopping comes first, while the factory and the script still exist, because job threads may
    // be running until it returns. Restoring the default factory keeps the double out of later
    // tests.
    EXPECT_TRUE(StopService(m_app));
    CZRJobReplicatorJobHandler::SetRoleFactory(JobHandlerRoleFactory());
    m_idle.reset();
    ZrNamedSemaphore::Unlink(m_semName);
  }

  // Launches a coordinator for job 900 and waits until it has gone.
  void RunCoordinator(int jobType, int storeId, const std::string& token) {
    using Req = JobManager::VeskReplicatorLaunchCoordinatorReq;
    TqMessageBase* req = new Req();
    req->setint64(Req::kJobId, 900);
    req->setstring(Req::kJobToken, token);
    req->setint64(Req::kJobType, jobType);
    req->setint64(Req::kCoordinator, 1);
    req->setint64(Req::kStoreId, storeId);
    // The two flag values differ so that a mix-up shows: in the final report, 0x44 comes back as
    // m_ullOstrCellId and 0x9 as m_ullOCLFlags.
    req->setint64(Req::kJobFlags, 0x44);
    req->setint64(Req::kOCLFlags, 0x9);
    JobReplMsg* envelope = new JobReplMsg();
    envelope->m_nCallbackType = 3;
    envelope->m_hSession = 77;
    envelope->m_pServer = &CZrNetworkServer::Instance();  // routing always hands the server on
    envelope->m_pMsg = req;
    ASSERT_FALSE(m_app->MessageHandler(envelope).IsError());
    // Takes one post of the semaphore per job, so a test may launch several in turn. After it the
    // coordinator must also be gone from the application's map.
    ASSERT_TRUE(realwait::Take(*m_idle)) << "the job handler did not end";
    EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  }

  // The completions sent for job 900 since the last Reset of the simulator.
  std::vector<JMCall> Sent() { return JMSimulator::Instance().Calls(900, "sendCompleteToJM"); }

  Script m_script;
  std::string m_semName;
  CZRJobReplicatorApp* m_app = nullptr;
  std::unique_ptr<ZrNamedSemaphore> m_idle;
};

TEST_F(FinalStatusTest, VerificationPhaseSendsJobLevelReport) {
  m_script.status = 3;
  // The phase number is the part of the token after the first colon, so "900:4:1" gives 4. The
  // store id 12 returns in m_uResponse.
  RunCoordinator(106, 12, "900:4:1");
  ASSERT_EQ(1, m_script.reports.load());
  const AM_ChunkHandler_ChunkReportStatus& e = m_script.lastEntry;
  // The report concerns the whole job, hence chunk id 0 and a single copy report with copy id 0.
  EXPECT_EQ(0u, e.m_ullChunkId);
  EXPECT_EQ(0x44u, e.m_ullOstrCellId);
  EXPECT_EQ(8u, e.m_ullType);
  EXPECT_EQ(12u, e.m_uResponse);
  EXPECT_EQ(1u, e.m_uNumCopyReports);
  EXPECT_EQ(4u, e.m_uPhaseNum);
  EXPECT_EQ(0x9u, e.m_ullOCLFlags);
  EXPECT_EQ(0u, m_script.lastCopy.m_ullCopyId);
  EXPECT_EQ(0, m_script.lastCopy.m_nMediaType);
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  // A successful report leaves the coordinator's status 3 as it is.
  EXPECT_EQ(3, sent[0].args[0]);
}

TEST_F(FinalStatusTest, FailedVerificationReportFailsThePhase) {
  m_script.status = 1;
  // The coordinator says 1, but the report cannot be delivered, so the handler must send 2 in its
  // place.
  m_script.reportOk = false;
  RunCoordinator(106, 12, "900");
  EXPECT_EQ(0u, m_script.lastEntry.m_uPhaseNum);  // a token without ':' gives phase 0
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(2, sent[0].args[0]);
}

TEST_F(FinalStatusTest, VerificationWithoutStoreSendsNoReport) {
  // Store id 0 suppresses the report to the coordinator, yet the phase must still be completed
  // exactly once.
  RunCoordinator(106, 0, "900:1");
  EXPECT_EQ(0, m_script.reports.load());
  EXPECT_EQ(1u, Sent().size());
}

// Argument 1 of the completion is the scope and argument 4 the retry. Status 3 is retried while
// the job is not completed and no longer once it is; failing the whole job raises the scope to 2
// and drops the retry.
TEST_F(FinalStatusTest, ReconstructionRetryAndScope) {
  struct Row {
    int status;
    bool completed, failJob;
    int scope, retry;
  } rows[] = {
      {2, false, false, 1, 1},
      {3, false, false, 1, 1},
      {3, true, false, 1, 0},
      {2, false, true, 2, 0},  // a failed job scope is sent without retry
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.status << r.completed << r.failJob);
    // Without the reset, the completions of earlier rows would add up and the size check would
    // fail from the second row on.
    JMSimulator::Instance().Reset();
    m_script.status = r.status;
    m_script.completed = r.completed;
    m_script.failJob = r.failJob;
    RunCoordinator(131, 0, "900");
    auto sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(r.status, sent[0].args[0]);
    EXPECT_EQ(r.scope, sent[0].args[1]);
    EXPECT_EQ(r.retry, sent[0].args[4]);
  }
}

TEST_F(FinalStatusTest, SyntheticFullSkipErrorsOption) {
  m_script.status = 2;
  RunCoordinator(14, 0, "900");
  ASSERT_EQ(1u, Sent().size());
  EXPECT_EQ(2, Sent()[0].args[0]);  // option absent

  JMSimulator::Instance().Reset();
  // The task option and the registry value are set together, so the test shows their joint effect:
  // status 2 is sent as 3 with scope 1. It does not show what either does alone.
  JMSimulator::Instance().SetTaskOption(900, 1653811313u, true);
  ZRPlatformInfo::SetOverride("RovarUreru", "nIGNOREERRORSINSYNTHFULL", static_cast<uint64_t>(1));
  RunCoordinator(14, 0, "900");
  ASSERT_EQ(1u, Sent().size());
  EXPECT_EQ(3, Sent()[0].args[0]);
  EXPECT_EQ(1, Sent()[0].args[1]);
  // Overrides belong to the process, not to the fixture, and would reach later tests.
  ZRPlatformInfo::ClearOverrides();
}

TEST_F(FinalStatusTest, QuitFlagSuppressesThePhaseResultButNotTheCleanUp) {
  // With the flag set the phase result is withheld, but the handler must still tell the job
  // manager that its work is finished and give up its link, or the count of active links would not
  // return to 0.
  JMSimulator::Instance().SetQuitFlag(900, true);
  RunCoordinator(104, 0, "900");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(1u, JMSimulator::Instance().Calls(900, "finishedWorkWithoutExit").size());
  EXPECT_EQ(0u, JMSimulator::Instance().ActiveLinks());
}

}  // namespace
