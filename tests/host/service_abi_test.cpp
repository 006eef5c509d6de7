// Drives the system library as a host built apart would: loaded with dlopen and
// known only through its interface header.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "platform/log/EvEvent.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"

namespace {

int g_accepted = 0;
int CountAccepted() { return ++g_accepted; }

typedef void* (*EntryFn)();

class ServiceAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_accepted = 0;
    m_idleName = "zr-test-idle-" + std::to_string(getpid());
    ZrNamedSemaphore::Unlink(m_idleName);
    m_idle.reset(new ZrNamedSemaphore(m_idleName, 0, nullptr, false));
    m_library = dlopen(ZR_SYSTEM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    m_entry = reinterpret_cast<EntryFn>(dlsym(m_library, "GetOnDemandSvcLibInstance"));
    ASSERT_NE(m_entry, nullptr) << "entry point must be exported unmangled";
    m_service = static_cast<IOnDemandSvcInterface*>(m_entry());
    m_table = IOnDemandSvcApp();
    m_table.pfnJobAccepted = &CountAccepted;
  }

  void TearDown() override {
    // A service that started ends as a host ends it, so that its threads are
    // joined before the process goes.
    if (m_started && m_service != nullptr) {
      EXPECT_FALSE(m_service->KillAllJobs().IsError());
      m_service->CleanUp();
    }
    m_idle.reset();
    ZrNamedSemaphore::Unlink(m_idleName);
    ZRPlatformInfo::ClearOverrides();
  }

  CKaError Initialize(std::vector<std::string> args, int* hostValue) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    *hostValue = 0;
    CKaError rc = m_service->Initialize(static_cast<int>(args.size()), argv.data(), m_idleName, *hostValue, &m_table);
    if (!rc.IsError()) m_started = true;
    return rc;
  }

  CKaError InitializeWithClient() {
    int hostValue = 0;
    return Initialize({"host", "-cn", "ma-alpha"}, &hostValue);
  }

  int Submit(std::string xml, CKaError* error = nullptr) {
    TqSession::OnDemandServiceStatusType status = static_cast<TqSession::OnDemandServiceStatusType>(-1);
    CKaError rc = m_service->SubmitJob(xml, status, static_cast<TqSession::OnDemandServiceMode>(0));
    if (error != nullptr) *error = rc;
    return static_cast<int>(status);
  }

  static std::string JobXml(int64_t jobId) {
    JobManager::VeskReplicatorODSParam param;
    param.setint64(JobManager::VeskReplicatorODSParam::kJobId, jobId);
    std::string xml;
    param.serialize(xml, false);
    return xml;
  }

  // Counts taken from the idle semaphore without waiting.
  int IdleSignals() {
    int n = 0;
    while (m_idle->wait(0)) ++n;
    return n;
  }

  void* m_library = nullptr;
  EntryFn m_entry = nullptr;
  IOnDemandSvcInterface* m_service = nullptr;
  IOnDemandSvcApp m_table;
  std::string m_idleName;
  std::unique_ptr<ZrNamedSemaphore> m_idle;
  bool m_started = false;
};

TEST_F(ServiceAbiTest, EntryPointReturnsTheSameObjectOnEveryCall) {
  EXPECT_EQ(m_entry(), m_entry());
  EXPECT_EQ(static_cast<void*>(m_service), m_entry());
}

TEST_F(ServiceAbiTest, InitializeWithoutClientNameFailsButSetsHostValueAndKeepsBudget) {
  // A zero budget in the registry must not be read when initialisation fails early.
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_MAXTHREADCOUNT", uint64_t(0));
  int hostValue = 0;
  CKaError rc = Initialize({"host", "-instance", "x"}, &hostValue);
  ASSERT_TRUE(rc.IsError());
  EXPECT_EQ(44110, FXErrorUtil::GetNumber(rc));
  EXPECT_EQ(360, hostValue);
  EXPECT_EQ(0, Submit(JobXml(5)));
  EXPECT_EQ(1, g_accepted);
}

TEST_F(ServiceAbiTest, InitializeFailingOnTheEventLogStillSetsHostValue) {
  EvEventRecorder::FailInitialize(true);
  int hostValue = 0;
  CKaError rc = Initialize({"host", "-cn", "ma-alpha"}, &hostValue);
  EvEventRecorder::FailInitialize(false);
  ASSERT_TRUE(rc.IsError());
  EXPECT_EQ(67002, FXErrorUtil::GetNumber(rc));
  EXPECT_EQ(360, hostValue);
}

TEST_F(ServiceAbiTest, ZeroThreadBudgetRejectsEverySubmission) {
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_MAXTHREADCOUNT", uint64_t(0));
  ASSERT_FALSE(InitializeWithClient().IsError());
  CKaError rc;
  EXPECT_EQ(1, Submit(JobXml(7), &rc));
  EXPECT_FALSE(rc.IsError());
  EXPECT_EQ(1, Submit(JobXml(8)));
  EXPECT_EQ(0, g_accepted);
  EXPECT_EQ(2, IdleSignals());
}

TEST_F(ServiceAbiTest, SubmissionsAreAcceptedOrRejectedByContent) {
  ASSERT_FALSE(InitializeWithClient().IsError());
  std::string otherTag;
  ZrEntities::SubClientEntity subclient;
  subclient.serialize(otherTag, false);

  struct Case {
    const char* name;
    std::string xml;
    int status;
    int64_t error;  // 0: success
    int accepted;   // calls of the host's tenth entry
    int idle;       // idle signals (no job is registered)
  } cases[] = {
      {"job parameters", JobXml(1001), 0, 0, 1, 0},
      {"empty", "", 1, 0, 0, 1},
      {"another tag", otherTag, 2, 67004, 0, 1},
      {"not xml", "this is <not> xml <<<", 2, 67004, 0, 1},
      {"truncated", JobXml(1002).substr(0, 20), 2, 67004, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_accepted = 0;
    CKaError rc;
    EXPECT_EQ(c.status, Submit(c.xml, &rc));
    EXPECT_EQ(c.error, FXErrorUtil::GetNumber(rc));
    EXPECT_EQ(c.accepted, g_accepted);
    EXPECT_EQ(c.idle, IdleSignals());
  }
}

TEST_F(ServiceAbiTest, TheHostIsToldOncePerAcceptedJob) {
  ASSERT_FALSE(InitializeWithClient().IsError());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, Submit(JobXml(100 + i)));
  EXPECT_EQ(3, g_accepted);
  EXPECT_EQ(0, IdleSignals());
}

TEST_F(ServiceAbiTest, KillAllJobsWithoutJobsReturnsWithoutPolling) {
  // At time scale 1 one poll lasts two minutes: a bounded wait tells a poll
  // from none without measuring anything finer.
  ZrTime::SetScale(1);
  ASSERT_FALSE(InitializeWithClient().IsError());
  auto done = std::async(std::launch::async, [this] { return m_service->KillAllJobs(); });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
  EXPECT_FALSE(done.get().IsError());
  m_service->CleanUp();
  delete m_service;
  m_service = nullptr;
}

}  // namespace
