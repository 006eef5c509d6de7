// The service object in-process: the thread budget, the idle signal and the
// stop sequence, observed through its own accessors and the log.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/remote/ZRBaseRemoteFile.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "service/ZRJobReplicatorODS.h"
#include "tests/service/StopService.h"

namespace {

// Drives the service object in this process: SetUp fetches it, Initialize passes it a host-style
// command line, Submit offers it a job, and the tests read the outcome from accessors, the
// returned status and captured log text. Overrides have to be in place before Initialize, and
// Initialize has to succeed before a job is submitted. TearDown stops whichever object is current
// and clears the overrides, so neither carries over to the next test.
class ServiceObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing one semaphore; the
    // unlink drops a name left by an earlier run.
    m_idleName = "zr-svc-idle-" + std::to_string(getpid());
    ZrNamedSemaphore::Unlink(m_idleName);
    // Casting by way of the interface lets the compiler apply any offset between that base and the
    // application class.
    m_app = static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()));
  }
  void TearDown() override {
    // The object may have been destroyed by the test: stop the current one.
    StopService(static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance())));
    ZrNamedSemaphore::Unlink(m_idleName);
    ZRPlatformInfo::ClearOverrides();
  }
  CKaError Initialize() {
    std::vector<std::string> args = {"host", "-cn", "ma-alpha"};
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so args must stay unchanged until Initialize
    // returns.
    for (std::string& a : args) argv.push_back(&a[0]);
    int hostValue = 0;
    return m_app->Initialize(3, argv.data(), m_idleName, hostValue, &m_table);
  }
  int Submit() {
    JobManager::VeskReplicatorODSParam param;
    param.setint64(JobManager::VeskReplicatorODSParam::kJobId, 42);
    std::string xml;
    param.serialize(xml, false);
    // Starts at a value no test expects, so a SubmitJob that leaves the status unset is noticed.
    TqSession::OnDemandServiceStatusType status = static_cast<TqSession::OnDemandServiceStatusType>(-1);
    m_app->SubmitJob(xml, status, static_cast<TqSession::OnDemandServiceMode>(0));
    return static_cast<int>(status);
  }

  CZRJobReplicatorApp* m_app = nullptr;
  IOnDemandSvcApp m_table = IOnDemandSvcApp();
  std::string m_idleName;
};

TEST_F(ServiceObjectTest, BudgetComesFromTheRegistryOrDefaultsToOneHundred) {
  EvDebugCapture capture;
  ASSERT_FALSE(Initialize().IsError());
  EXPECT_EQ(100u, m_app->GetMaxThreadCount());
  EXPECT_EQ("ma-alpha", m_app->GetLocalClientName());
  EXPECT_TRUE(capture.contains("Max Thread Count value set to :[100]"));
  EXPECT_TRUE(capture.contains("Local Client Name : [ma-alpha]"));
}

TEST_F(ServiceObjectTest, BudgetValueAboveThirtyTwoBitsIsTruncated) {
  // 4294967296 + 3 keeps only its low 32 bits, which leaves a budget of 3.
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_MAXTHREADCOUNT", (uint64_t(1) << 32) + 3);
  ASSERT_FALSE(Initialize().IsError());
  EXPECT_EQ(3u, m_app->GetMaxThreadCount());
}

TEST_F(ServiceObjectTest, StartedWorkersUseUpTheBudgetForGood) {
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_MAXTHREADCOUNT", uint64_t(2));
  ASSERT_FALSE(Initialize().IsError());
  // Submit does not raise the count itself; the test does so in place of a starting worker. With a
  // budget of 2, counts 0 and 1 give status 0, and count 2 gives status 1.
  EXPECT_EQ(0, Submit());
  m_app->IncrementThreadCount();
  EXPECT_EQ(0, Submit());
  m_app->IncrementThreadCount();
  EXPECT_EQ(1, Submit());
  EXPECT_EQ(2u, m_app->GetThreadCount());
}

TEST_F(ServiceObjectTest, KillAllJobsLogsAMissingDataServerAndSucceeds) {
  ASSERT_FALSE(Initialize().IsError());
  EvDebugCapture capture;
  EXPECT_FALSE(m_app->KillAllJobs().IsError());
  EXPECT_TRUE(capture.contains("Unable to load ["));
  EXPECT_TRUE(capture.contains("Quit signal set. Waiting for 0 session threads to exit."));
  // The counter covers the whole process, so only its change across CleanUp is compared.
  int destroyed = ZRBaseRemoteFile::DestroyCount();
  m_app->CleanUp();
  EXPECT_EQ(destroyed + 1, ZRBaseRemoteFile::DestroyCount());
  // m_app dangles from here on, which is why TearDown asks for the instance again.
  delete m_app;
  EXPECT_TRUE(capture.contains("ZRJobReplicator ODS going down..."));
  // A host that asks again gets a new object, never the one it destroyed.
  EXPECT_EQ(nullptr, gAppPtr);
  IOnDemandSvcInterface* again = static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance());
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<IOnDemandSvcInterface*>(gAppPtr), again);
  delete again;
}

}  // namespace
