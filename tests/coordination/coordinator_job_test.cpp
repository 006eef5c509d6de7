// A whole job in the coordinator role, through the service object and its
// job-handler thread, with the controllers played over loopback sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "host/run/ServiceReceiver.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "tests/coordination/CoordTestKit.h"
#include "tests/platform/RealWait.h"
#include "tests/service/StopService.h"

namespace coordtest {
namespace {

// Starts a job with the same launch message a network peer would deliver and follows it until the
// service posts its idle semaphore. Launch hands the message to the service, whose own thread then
// runs the coordinator against the played controllers, so the tests may only wait for recorded
// events and not step the job. The simulators answer for the job manager and media manager and
// record each call, and the checks read those records after the job has ended. The job manager's
// answer 4 must come last, because it ends the job even while streams run.
class CoordinatorJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    ResetPlatform();
    ZrTime::SetScale(1000);
    // The process id keeps test processes that run side by side from sharing one semaphore, and
    // the unlink removes a leftover of the same name.
    m_semName = "zr-c4-job-" + std::to_string(getpid());
    ZrNamedSemaphore::Unlink(m_semName);
    m_app = static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()));
    m_table = IOnDemandSvcApp();
    m_table.pfnRegisterSession = &CZrNetworkServer::RegisterSessionEntry;
    char arg0[] = "test", arg1[] = "-cn", arg2[] = "ma0";
    char* argv[] = {arg0, arg1, arg2};
    int hostValue = 0;
    ASSERT_FALSE(m_app->Initialize(3, argv, m_semName, hostValue, &m_table).IsError());
    // Opened by name only after Initialize has been given that name.
    m_idle.reset(new ZrNamedSemaphore(m_semName, 0, nullptr, false));
    CZrNetworkServer::Instance().SetReceiver(ServiceReceiver(m_app));
    m_peer.reset(new ControllerPeer({"hostA", "hostB"}));
  }
  void TearDown() override {
    // The service stops first, while the network and the peer it talks to still exist. Only then
    // is the network drained and reset, and the peer destroyed.
    EXPECT_TRUE(StopService(m_app));
    CZrNetworkServer::Instance().WaitIdle(60000);
    CZrNetworkServer::Instance().Reset();  // before the peer its receivers point at
    m_peer.reset();
    m_idle.reset();
    ZrNamedSemaphore::Unlink(m_semName);
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
  }

  // A failed ASSERT in here leaves only this function, so the calling test still goes on to its
  // waits. The request and its envelope are handed over to the handler and not touched again.
  void Launch(int jobType) {
    using Req = JobManager::VeskReplicatorLaunchCoordinatorReq;
    TqMessageBase* req = new Req();
    req->setint64(Req::kJobId, kJobId);
    req->setstring(Req::kJobToken, "900:1:1");
    req->setint64(Req::kJobType, jobType);
    req->setint64(Req::kCoordinator, 1);
    JobReplMsg* envelope = new JobReplMsg();
    envelope->m_nCallbackType = CZrNetworkServer::RECEIVE;
    envelope->m_pServer = &CZrNetworkServer::Instance();
    envelope->m_pMsg = req;
    ASSERT_FALSE(m_app->MessageHandler(envelope).IsError());
  }

  // Trace entries are seen from the controller: "<" marks a message it received, ">" one it sent.
  size_t Count(const std::string& host, const std::string& entry) {
    auto t = m_peer->Trace(host);
    return static_cast<size_t>(std::count(t.begin(), t.end(), entry));
  }

  std::string m_semName;
  CZRJobReplicatorApp* m_app = nullptr;
  IOnDemandSvcApp m_table;
  std::unique_ptr<ZrNamedSemaphore> m_idle;
  std::unique_ptr<ControllerPeer> m_peer;
};

TEST_F(CoordinatorJobTest, AuxiliaryCopyOnTwoHostsEndsWithSuccess) {
  // Reader 2 comes first in the list on purpose: hostA must still get 1 and then 3. The arguments
  // are reader, host, source reservation and destination reservations.
  MMSimulator::Instance().SetAllocatedStreams(
      kJobId, {MakeStream(2, "hostB", 102, {202}), MakeStream(1, "hostA", 101, {201}), MakeStream(3, "hostA", 103, {203})});
  Launch(104);
  // Every stream's end reaches the coordinator's host before the job manager
  // is told to end the job.
  ASSERT_TRUE(realwait::Until(
      [&] { return Count("hostA", ">JobReplStreamStatusReq") + Count("hostB", ">JobReplStreamStatusReq") >= 3; }));
  CZrNetworkServer::Instance().WaitIdle(60000);
  JMSimulator::Instance().SetLastError(4);
  ASSERT_TRUE(realwait::Take(*m_idle)) << "the job did not end";

  auto sent = JMSimulator::Instance().Calls(kJobId, "sendCompleteToJM");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0].args[0]);
  EXPECT_EQ(2, sent[0].args[1]);  // the job manager reported the whole job complete
  // Counts per reservation, so that a second free or completion shows up as 2 instead of vanishing
  // in a set.
  std::map<int64_t, int> frees, completes;
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "freeStreams")) ++frees[c.args[0]];
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "streamComplete")) {
    EXPECT_EQ(7, c.args[1]);
    ++completes[c.args[0]];
  }
  // Three sources and three destinations are each freed once, but with job type 104 only the
  // destinations are also completed.
  EXPECT_EQ((std::map<int64_t, int>{{101, 1}, {102, 1}, {103, 1}, {201, 1}, {202, 1}, {203, 1}}), frees);
  EXPECT_EQ((std::map<int64_t, int>{{201, 1}, {202, 1}, {203, 1}}), completes);
  EXPECT_EQ((std::vector<int>{1, 3}), m_peer->Assigned("hostA"));
  for (const char* host : {"hostA", "hostB"}) {
    SCOPED_TRACE(host);
    auto t = m_peer->Trace(host);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ("<VeskReplicatorLaunchCoordinatorReq", t[0]);
    EXPECT_EQ("<JobReplAgentStartReq", t[1]);
    EXPECT_EQ(">JobReplAgentStartedResp", t[2]);
    EXPECT_EQ(">Disconnect", t.back());
    EXPECT_EQ(1u, Count(host, "<JobReplAgentQuitReq"));
    // Launch set this flag to 1 for the coordinator itself; the launch requests it sends on to
    // controllers must carry 0.
    EXPECT_EQ(0, m_peer->LaunchCoordinatorFlag(host));
  }
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  EXPECT_EQ(0u, m_app->SessionMapSize());
}

TEST_F(CoordinatorJobTest, HostThatCannotBeLaunchedFailsItsStreamsAndTheJobStillEnds) {
  // Set before Launch, because the job's thread may launch controllers as soon as it has the
  // message.
  ZROnDemandLauncher::Instance().Fail("hostB", ZROnDemandLauncher::kAttach, true);
  MMSimulator::Instance().SetAllocatedStreams(kJobId, {MakeStream(1, "hostA", 101, {201}), MakeStream(2, "hostB", 102, {202})});
  Launch(104);
  // Only hostA can ever report a stream's end here, so one status is all there is to wait for.
  ASSERT_TRUE(realwait::Until([&] { return Count("hostA", ">JobReplStreamStatusReq") >= 1; }));
  CZrNetworkServer::Instance().WaitIdle(60000);
  JMSimulator::Instance().SetLastError(4);
  ASSERT_TRUE(realwait::Take(*m_idle)) << "the job did not end";

  std::map<int64_t, std::vector<int64_t>> completes;
  std::map<int64_t, int> frees;
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "streamComplete")) completes[c.args[0]].push_back(c.args[1]);
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "freeStreams")) ++frees[c.args[0]];
  // The stream on the failed host completes with 2 instead of 7, yet its source and destination
  // are freed exactly like the others.
  EXPECT_EQ((std::map<int64_t, std::vector<int64_t>>{{201, {7}}, {202, {2}}}), completes);
  EXPECT_EQ((std::map<int64_t, int>{{101, 1}, {102, 1}, {201, 1}, {202, 1}}), frees);
  auto reports = MMSimulator::Instance().ReportStatusCalls();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(2u, reports[0].request.m_ullReaderId);
  EXPECT_EQ(67012u, reports[0].entries[0].copyReports[0].m_ullMMErrorCode);
  EXPECT_TRUE(m_peer->Trace("hostB").empty());
}

}  // namespace
}  // namespace coordtest
