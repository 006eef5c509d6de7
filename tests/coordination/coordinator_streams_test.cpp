// The coordinator's streams and controllers over loopback sessions: the
// launch and handshake, assignment order, release of every resource once,
// failed-stream reports, sender checks and controller ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/messages/TqSessionMsgs.h"
#include "tests/coordination/CoordFixture.h"
#include "tests/platform/StillClock.h"

namespace coordtest {
namespace {

// Steps a coordinator directly on the test's thread, with scripted controllers at the far end of
// loopback sessions. A test scripts its controllers and failures, lets Make create the job and
// dispatch its streams, then uses Pass or the pump to carry messages and idle steps. Results are
// read from three places: the coordinator's own maps, the peer's message trace and the calls
// recorded by the simulators. Those simulators are shared by the whole process, so tests that loop
// over rows tear the fixture down and set it up again for each row.
class CoordinatorStreamsTest : public CoordinatorFixture {};

// Reader 3 stands before reader 1, so an assignment order of 1, 3 on hostA can only come from
// sorting by reader and not from the list. Reader 1 has two destinations, which checks that each
// of them is released.
std::list<CopyStreamPair> ThreeStreamsOnTwoHosts() {
  return {MakeStream(3, "hostA", 103, {204}), MakeStream(1, "hostA", 101, {201, 202}),
          MakeStream(2, "hostB", 102, {203})};
}

TEST_F(CoordinatorStreamsTest, JobRunsEachStreamOnItsHostAndReleasesEveryResourceOnce) {
  struct Row {
    int jobType;
    bool sourceCompleted;
  };
  // Job type 106 also completes the source reservations, while 104 only frees them.
  for (Row row : {Row{104, false}, Row{106, true}}) {
    SCOPED_TRACE(row.jobType);
    // The framework has already run SetUp once before the body, so each row starts by undoing the
    // previous setup.
    TearDown();
    SetUp();
    Make(row.jobType, ThreeStreamsOnTwoHosts());
    EXPECT_TRUE(Pass());
    EXPECT_EQ((std::vector<int>{1, 3}), m_peer->Assigned("hostA"));
    EXPECT_EQ((std::vector<int>{2}), m_peer->Assigned("hostB"));
    EXPECT_TRUE(m_coord->Streams().empty());
    EXPECT_NE(-1, m_coord->LastCompletedReader());

    JMSimulator::Instance().SetLastError(4);  // the job manager: job complete
    // The pause lets the next reservation request fall due, so that the following Pass meets the
    // answer 4.
    KASLEEP(2000);
    Pass();
    EXPECT_TRUE(m_coord->IsJobCompleted());
    EXPECT_EQ(1, m_coord->GetJobPhaseStatus());
    EXPECT_EQ(0, m_coord->RunningControllers());
    EXPECT_FALSE(m_coord->MonitorControllers());

    // 7 is the completion status of a stream that succeeded; failed ones get 2.
    for (int64_t rc : {201, 202, 203, 204}) {
      EXPECT_EQ(std::vector<int64_t>{7}, CallsFor("streamComplete", rc)) << rc;
      EXPECT_EQ(1u, CallsFor("freeStreams", rc).size()) << rc;
    }
    for (int64_t rc : {101, 102, 103}) {
      EXPECT_EQ(row.sourceCompleted ? std::vector<int64_t>{7} : std::vector<int64_t>{}, CallsFor("streamComplete", rc))
          << rc;
      EXPECT_EQ(1u, CallsFor("freeStreams", rc).size()) << rc;
    }
    EXPECT_EQ(0, m_peer->LaunchCoordinatorFlag("hostA"));
    // The exact sequence shows that both streams share one launch and one session, that the second
    // stream is assigned only after the first one's final status, and that the quit request waits
    // until no stream is left for the host.
    EXPECT_EQ((std::vector<std::string>{"<VeskReplicatorLaunchCoordinatorReq", "<JobReplAgentStartReq",
                                        ">JobReplAgentStartedResp", "<JobReplAssignStreamReq",
                                        ">JobReplAssignStreamResp", ">JobReplStreamStatusReq",
                                        "<JobReplAssignStreamReq", ">JobReplAssignStreamResp",
                                        ">JobReplStreamStatusReq", "<JobReplAgentQuitReq",
                                        ">JobReplAgentShutdownReq", ">Disconnect"}),
              m_peer->Trace("hostA"));
    EXPECT_EQ(0u, MMSimulator::Instance().ReportStatusCalls().size());
  }
}

TEST_F(CoordinatorStreamsTest, NothingIsCompletedOrFreedWhileTheJobManagerQuits) {
  // A final status of 0 keeps the played controller from ending its stream by itself, so the test
  // decides when the end arrives.
  m_peer->Script("hostA").finalStatus = 0;
  Make(104, {MakeStream(1, "hostA", 101, {201})});
  Pass();
  // The flag is raised before the success status is sent. Without it, that status would complete
  // reservation 201 with 7 and free both 201 and 101.
  JMSimulator::Instance().SetQuitFlag(kJobId, true);
  m_peer->SendStatus("hostA", 1, 4);
  Pass();
  Pass();
  EXPECT_EQ(COORDINATOR_STOPPING, m_coord->GetState());
  EXPECT_EQ(0u, JMArgs("streamComplete").size());
  EXPECT_EQ(0u, JMArgs("freeStreams").size());
}

// How a stream comes to fail, and what the media manager must hear.
struct FailureRow {
  const char* name;
  // Runs even before Make, because a stream can already fail while Make dispatches it.
  std::function<void(CoordinatorStreamsTest&)> before;  // before the first pass
  // Null where the failure comes about during Make or the first pass without further help.
  std::function<void(CoordinatorStreamsTest&)> after;   // after it
  // Expected as the error code in the report of each copy of the stream.
  uint64_t code;
  int pendingCause;  // 0: none
};

TEST_F(CoordinatorStreamsTest, FailedStreamsAreReportedWithTheirCauseAndReleasedOnce) {
  const std::vector<FailureRow> rows = {
      {"lost session", [](CoordinatorStreamsTest& t) { t.m_peer->Script("hostA").finalStatus = 0; },
       [](CoordinatorStreamsTest& t) {
         // The session breaks with the stream still assigned, since the script withholds its final
         // status.
         CZrNetworkServer::Instance().DropConnection(t.NearEnd("hostA"));
         t.Pass();
       },
       67001, 0},
      {"handshake refused", [](CoordinatorStreamsTest& t) { t.m_peer->Script("hostA").startedStatus = 2; }, nullptr,
       67007, 0x0D0000C7},
      {"handshake not sent",
       [](CoordinatorStreamsTest&) {
         // The session's handle exists only once the host is launched, so the failure is planted
         // from the launch handler. The second send is the agent start request, after the launch
         // request.
         ZROnDemandLauncher::Instance().SetLaunchHandler("hostA", [](const ZROnDemandLauncher::Launch& l) {
           CZrNetworkServer::Instance().FailAt(l.nearEnd, CZrNetworkServer::kFailSend, 2);
         });
       },
       nullptr, 67007, 0x0D0000C7},
      {"launch failed",
       [](CoordinatorStreamsTest&) { ZROnDemandLauncher::Instance().Fail("hostA", ZROnDemandLauncher::kSubmit, true); },
       nullptr, 67012, 0x0D0000C8},
      {"host unknown",
       [](CoordinatorStreamsTest&) {
         ZRClientDirectory::Instance().FailLookup("hostA", ZRClientDirectory::kClientId, true);
       },
       nullptr, 67012, 0x0D0000C8},
      {"assign not sent",
       [](CoordinatorStreamsTest&) {
         // Sends on the session: launch request, agent start, then the assign.
         ZROnDemandLauncher::Instance().SetLaunchHandler("hostA", [](const ZROnDemandLauncher::Launch& l) {
           CZrNetworkServer::Instance().FailAt(l.nearEnd, CZrNetworkServer::kFailSend, 3);
         });
       },
       nullptr, 67013, 0},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.before) row.before(*this);
    // Make dispatches at once: the unknown host fails inside it.
    Make(104, {MakeStream(1, "hostA", 101, {201, 202})});
    Pass();
    if (row.after) row.after(*this);

    auto reports = MMSimulator::Instance().ReportStatusCalls();
    // One report per failed stream, even where several events tell of the same failure. As an
    // ASSERT it also guards the indexing below.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(1u, reports[0].request.m_ullReaderId);
    EXPECT_EQ(1u, reports[0].request.m_ullFlags);
    ASSERT_EQ(1u, reports[0].entries.size());
    EXPECT_EQ(2u, reports[0].entries[0].entry.m_ullType);
    ASSERT_EQ(3u, reports[0].entries[0].copyReports.size());
    // The source copy comes first and then one copy for each destination: 1, then 10 and 11 for
    // reservations 201 and 202.
    const uint64_t copies[] = {1, 10, 11};
    for (size_t i = 0; i < 3; ++i) {
      const auto& r = reports[0].entries[0].copyReports[i];
      EXPECT_EQ(copies[i], r.m_ullCopyId);
      EXPECT_EQ(1u, r.m_ullStreamId);
      EXPECT_EQ(3u, r.m_ullError);
      EXPECT_EQ(row.code, r.m_ullMMErrorCode);
    }
    for (int64_t rc : {201, 202}) {
      // Failed destinations are completed with 2 before the resources count as released, and
      // neither call may be repeated.
      EXPECT_EQ(std::vector<int64_t>{2}, CallsFor("streamComplete", rc)) << rc;
      EXPECT_EQ(1u, CallsFor("freeStreams", rc).size()) << rc;
    }
    EXPECT_EQ(1u, CallsFor("freeStreams", 101).size());
    // A failed stream stays in the map with its final state, whereas a successful one is erased.
    EXPECT_EQ(STREAM_COMPLETED_FAILURE, m_coord->Streams().at(1).iState);
    auto causes = JMSimulator::Instance().Calls(kJobId, "setPendingCause");
    // Only failures to bring up the controller set a pending cause, with the host's name as its
    // text. A session lost later or an assignment that could not be sent sets none.
    if (row.pendingCause != 0) {
      ASSERT_EQ(1u, causes.size());
      EXPECT_EQ(row.pendingCause, causes[0].args[0]);
      EXPECT_EQ("hostA", causes[0].text);
    } else {
      EXPECT_TRUE(causes.empty());
    }
  }
}

TEST_F(CoordinatorStreamsTest, RefusedHandshakeEndsTheControllerAndItsSession) {
  m_peer->Script("hostA").startedStatus = 2;
  Make(104, {MakeStream(1, "hostA", 101, {201})});
  EXPECT_TRUE(Pass());  // launched: running until its answer arrives
  EXPECT_EQ(REPL_AGENT_INIT_FAILED, m_coord->Controllers().at("hostA").iState);
  EXPECT_EQ(0, m_coord->RunningControllers());
  EXPECT_FALSE(m_coord->MonitorControllers());
  auto trace = m_peer->Trace("hostA");
  // The controller never started, so its session is closed with a disconnect request and no quit
  // request is sent.
  EXPECT_NE(trace.end(), std::find(trace.begin(), trace.end(), "<DisconnectReq"));
  EXPECT_EQ(trace.end(), std::find(trace.begin(), trace.end(), "<JobReplAgentQuitReq"));
}

// A controller told to quit before its started answer came stays stopping: the
// late answer neither revives it nor brings it streams.
TEST_F(CoordinatorStreamsTest, StartedAnswerAfterTheQuitIsIgnored) {
  // With 0 the controller sends no started answer of its own, and without the shutdown on quit it
  // stays in the stopping state. Both are needed for the late answer below to find a controller
  // that is still stopping.
  m_peer->Script("hostA").startedStatus = 0;
  m_peer->Script("hostA").shutdownOnQuit = false;
  Make(104, {MakeStream(1, "hostA", 101, {201})});
  EXPECT_TRUE(Pass());
  m_coord->SetQuitFlag();
  EXPECT_TRUE(m_coord->WaitForCoordinatorQuit());
  m_pump->Pump(*m_coord);
  ASSERT_EQ(REPL_AGENT_STOPPING, m_coord->Controllers().at("hostA").iState);

  using Started = MediaManager::JobReplAgentStartedResp;
  Started late;
  late.setstring(Started::kClientName, "hostA");
  // Status 1 accepts the start, where 2 refuses it. An accepting answer is the one that could
  // wrongly bring the controller back to life.
  late.setint64(Started::kStatus, 1);
  late.setint64(Started::kJobId, kJobId);
  ASSERT_TRUE(m_peer->Send("hostA", late));
  m_pump->Pump(*m_coord);
  EXPECT_EQ(REPL_AGENT_STOPPING, m_coord->Controllers().at("hostA").iState);
  EXPECT_TRUE(m_peer->Assigned("hostA").empty());
}

TEST_F(CoordinatorStreamsTest, RepeatedEndNoticesEndAControllerOnce) {
  m_peer->Script("hostA").finalStatus = 0;
  m_peer->Script("hostB").finalStatus = 0;
  Make(104, {MakeStream(1, "hostA", 101, {201}), MakeStream(2, "hostB", 102, {202})});
  Pass();
  ASSERT_EQ(2, m_coord->RunningControllers());
  // Fetched while the session is still up, because the two notices after the disconnect are raised
  // on this same handle.
  const ZrnHandle_t nearA = NearEnd("hostA");
  // Three notices of one end: the controller's own disconnect, the dropped connection and an abort
  // request. All are raised before the next pass, so the coordinator handles them one after
  // another.
  m_peer->Disconnect("hostA");
  CZrNetworkServer::Instance().DropConnection(nearA);
  CZrNetworkServer::Instance().InjectXml(nearA, CZrNetworkServer::RECEIVE, new TqSession::AbortReq());
  EXPECT_TRUE(Pass());
  // Two controllers minus one. Were each notice counted, the number would fall to 0 or below and
  // the job would end while hostB still works.
  EXPECT_EQ(1, m_coord->RunningControllers());
  EXPECT_TRUE(m_coord->MonitorControllers());
  EXPECT_EQ(REPL_AGENT_STOPPED, m_coord->Controllers().at("hostA").iState);
  EXPECT_EQ(1u, MMSimulator::Instance().ReportStatusCalls().size());
  EXPECT_EQ(1u, CallsFor("freeStreams", 201).size());

  // The other controller's end still ends the job.
  m_peer->Disconnect("hostB");
  Pass();
  EXPECT_EQ(0, m_coord->RunningControllers());
  EXPECT_FALSE(m_coord->MonitorControllers());
  EXPECT_EQ(1u, CallsFor("freeStreams", 202).size());
}

TEST_F(CoordinatorStreamsTest, MessagesAboutAStreamCountOnlyFromItsControllersSession) {
  m_peer->Script("hostA").finalStatus = 0;
  m_peer->Script("hostB").finalStatus = 0;
  Make(104, {MakeStream(1, "hostA", 101, {201}), MakeStream(2, "hostB", 102, {202})});
  Pass();
  // Makes sure that the stream really is with its controller; otherwise the unchanged state below
  // would prove nothing.
  ASSERT_EQ(STREAM_RECEIVED_BY_AGENT, m_coord->Streams().at(1).iState);

  // hostB speaks for hostA's stream.
  m_peer->SendStatus("hostB", 1, 4);
  m_peer->SendFree("hostB", 1, 10, 1, 201);
  m_pump->Pump(*m_coord);
  // The right host name on a session the coordinator never opened to it.
  MediaManager::JobReplStreamStatusReq* forged = new MediaManager::JobReplStreamStatusReq();
  forged->setint64(MediaManager::JobReplStreamStatusReq::kReaderId, 1);
  forged->setint64(MediaManager::JobReplStreamStatusReq::kStatus, 6);
  JobReplMsg* envelope = new JobReplMsg();
  // The session belongs to hostB while the envelope names hostA, so a check of the name alone
  // would let this message through. It goes straight to OnMsgReceived because the peer would send
  // under its own name.
  envelope->m_hSession = NearEnd("hostB");
  envelope->m_pServer = &CZrNetworkServer::Instance();
  envelope->m_pMsg = forged;
  envelope->m_strRemoteClientName = "hostA";
  m_coord->OnMsgReceived(envelope);

  EXPECT_EQ(STREAM_RECEIVED_BY_AGENT, m_coord->Streams().at(1).iState);
  EXPECT_EQ(0u, JMArgs("streamComplete").size());
  EXPECT_EQ(0u, JMArgs("freeStreams").size());

  // Its own controller is heard.
  m_peer->SendStatus("hostA", 1, 4);
  m_pump->Pump(*m_coord);
  // The same status 4 that was ignored from hostB now completes the stream, which is then erased
  // from the map.
  EXPECT_EQ(0u, m_coord->Streams().count(1));
  EXPECT_EQ(std::vector<int64_t>{7}, CallsFor("streamComplete", 201));
}

TEST_F(CoordinatorStreamsTest, DestinationGivenUpIsNeverCompletedOrFreedAgain) {
  m_peer->Script("hostA").finalStatus = 0;
  Make(104, {MakeStream(1, "hostA", 101, {201, 202})});
  Pass();
  // The first free call fails with reason 5, which gives the reservation up. Reason 2, by
  // contrast, puts it on the retry list.
  JMSimulator::Instance().FailAt("freeStreams", 1);
  JMSimulator::Instance().SetFreeResult(5);  // not worth a retry
  m_peer->SendFree("hostA", 1, 10, 1, 201);
  m_pump->Pump(*m_coord);
  // From here a free would succeed, so only the coordinator's own record of the given-up
  // destination can prevent a second call.
  JMSimulator::Instance().SetFreeResult(0);
  m_peer->SendFree("hostA", 1, 10, 1, 201);  // the same request again
  m_peer->SendStatus("hostA", 1, 4);
  m_pump->Pump(*m_coord);

  // A destination released early at the controller's request is completed with 2. The other one
  // waits for the stream's end and gets 7.
  EXPECT_EQ(std::vector<int64_t>{2}, CallsFor("streamComplete", 201));
  EXPECT_EQ(1u, CallsFor("freeStreams", 201).size());
  EXPECT_EQ(std::vector<int64_t>{7}, CallsFor("streamComplete", 202));
  EXPECT_EQ(1u, CallsFor("freeStreams", 202).size());
}

// A free request releases one destination while its stream runs on. The final status must then
// release only what is left, here 202, and the repeated requests must not reach the job manager
// again.
TEST_F(CoordinatorStreamsTest, FreedDestinationIsSkippedByTheFinalRelease) {
  m_peer->Script("hostA").finalStatus = 0;
  Make(104, {MakeStream(1, "hostA", 101, {201, 202})});
  Pass();
  m_peer->SendFree("hostA", 1, 10, 1, 201);
  m_peer->SendFree("hostA", 1, 10, 1, 201);  // matches nothing now
  m_peer->SendFree("hostA", 1, 10, 1, 0);    // names the freed entry
  m_peer->SendStatus("hostA", 1, 4);
  m_pump->Pump(*m_coord);
  EXPECT_EQ(std::vector<int64_t>{2}, CallsFor("streamComplete", 201));
  EXPECT_EQ(1u, CallsFor("freeStreams", 201).size());
  EXPECT_EQ(std::vector<int64_t>{7}, CallsFor("streamComplete", 202));
}

TEST_F(CoordinatorStreamsTest, FreeFailingForARetryableReasonIsRetriedAfterTheInterval) {
  // The interval is in seconds and the clock moves in milliseconds, so 36001 * 1000 below is one
  // second past the ten hours.
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_FREESTREAMSRETRYINTERVAL", uint64_t(36000));
  // Source reservation 0 means there is no source to free, so the first and second free calls,
  // which are made to fail, both belong to 201.
  Make(104, {MakeStream(1, "hostA", 0, {201})});
  JMSimulator::Instance().FailAt("freeStreams", 1);
  JMSimulator::Instance().FailAt("freeStreams", 2);
  JMSimulator::Instance().SetFreeResult(2);
  // From here the clock stands still but where the test moves it past the
  // ten hours, so that the retry comes only at those steps however slowly
  // the steps between run.
  StillClock still;
  Pass();  // the stream completes; its free fails
  EXPECT_EQ(1u, m_coord->RetryListSize());
  m_coord->OnIdle();
  EXPECT_EQ(1u, CallsFor("freeStreams", 201).size());  // not before the interval

  ZrTime::Advance(36001 * 1000);
  // A retry that fails for a retryable reason goes back on the list and waits a whole interval
  // again.
  m_coord->OnIdle();  // fails again, still reason 2
  EXPECT_EQ(2u, CallsFor("freeStreams", 201).size());
  EXPECT_EQ(1u, m_coord->RetryListSize());

  JMSimulator::Instance().SetFreeResult(0);
  ZrTime::Advance(36001 * 1000);
  m_coord->OnIdle();
  EXPECT_EQ(3u, CallsFor("freeStreams", 201).size());
  EXPECT_EQ(0u, m_coord->RetryListSize());
  // One more interval shows that the successful retry took the entry off the list: the count stays
  // at 3.
  ZrTime::Advance(36001 * 1000);
  m_coord->OnIdle();
  EXPECT_EQ(3u, CallsFor("freeStreams", 201).size());
}

TEST_F(CoordinatorStreamsTest, JobLevelStatusGoesOutUnderTheLowestReader) {
  m_peer->Script("hostA").finalStatus = 0;
  // Reader 5 is listed first, so a report under reader 4 shows that the lowest one is chosen and
  // not the first. The streams have no reservations, as only the report matters here.
  Make(106, {MakeStream(5, "hostA", 0, {}), MakeStream(4, "hostA", 0, {})}, "900:1:1", 12);
  AM_ChunkHandler_CopyStreamReport110Msg copy;
  AM_ChunkHandler_ChunkReportStatus entry;
  entry.m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeDDBVerfJob;
  entry.m_uNumCopyReports = 1;
  // The entry only points to the local copy report, which therefore has to outlive both
  // ReportStatus calls.
  entry.m_pCopyReports = &copy;
  EXPECT_TRUE(m_coord->ReportStatus(entry));  // the answer's arrays are freed (leak check)
  // The failure is planted on the second call alone. That call is still recorded, hence two
  // reports below, but ReportStatus returns false for it.
  MMSimulator::Instance().FailAt(kMMOpReportStatus, 2);
  EXPECT_FALSE(m_coord->ReportStatus(entry));
  auto reports = MMSimulator::Instance().ReportStatusCalls();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(4u, reports[0].request.m_ullReaderId);
  // Type 8 marks a report about the whole job, unlike type 2 in the reports on failed streams.
  EXPECT_EQ(8u, reports[0].entries[0].entry.m_ullType);
}

// A media-server name that fills its whole field has no terminator of its own:
// the coordinator keeps it within the field instead of reading on into the
// record's next fields.
TEST_F(CoordinatorStreamsTest, HostNameFillingItsFieldStaysWithinIt) {
  // The host name given here is overwritten at once, because a C++ string passed to MakeStream
  // would leave a terminator in the field.
  CopyStreamPair s = MakeStream(1, "unused", 101, {201});
  std::memset(s.srcStream.m_szMAName, 'h', sizeof(s.srcStream.m_szMAName));
  std::memset(s.srcStream.m_szCopyName, 'c', sizeof(s.srcStream.m_szCopyName));
  s.srcStream.m_ullCopyId = 0x4141414141414141ull;  // printable bytes right after the name
  Make(104, {s});
  Pass();
  ASSERT_EQ(1u, m_coord->Controllers().size());
  // The controllers are keyed by host name, so the key shows what was read: the field's length
  // less one character, with none of the copy name's letters behind it.
  EXPECT_EQ(std::string(sizeof(s.srcStream.m_szMAName) - 1, 'h'), m_coord->Controllers().begin()->first);
}

}  // namespace
}  // namespace coordtest
