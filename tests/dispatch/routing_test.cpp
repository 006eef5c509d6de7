// Routing of session events to job handlers: launches, the binding of a
// controller's answer to its coordinator, the session-layer rows and every
// refused first message, driven through loopback sessions.
#include <thread>

#include "platform/log/EvDebug.h"
#include "tests/dispatch/DispatchFixture.h"

namespace dispatch_test {
namespace {

// Tests that watch the 5-second pass of a job handler run on real time.
class RealTimeDispatchTest : public DispatchTest {
 public:
  // A factor of 1 keeps the handler's 5-second wait at full length, so a pass that sleeps instead
  // of waking costs real seconds here.
  double Scale() const override { return 1; }
};

// A controller is reached through its session alone: the launch binds p.second to job 501 in the
// session map and leaves the coordinator map empty. The last step checks that ending the session
// removes that entry and, with no other job left, raises the idle signal.
TEST_F(RealTimeDispatchTest, ControllerLaunchBindsItsSessionAndDeliversInOrderWithinOnePass) {
  auto p = LaunchController(501, "coord-a");
  EXPECT_TRUE(Bound(p.second));
  EXPECT_EQ(501, CZRJobReplicatorAppTestPeer::BoundJob(m_app, p.second));
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  ASSERT_TRUE(Journal::Get().WaitCount(501, "init", 1));

  for (int i = 0; i < 10; ++i) {
    auto m = Status(501, i);
    Send(p.first, m);
  }
  // A pass that slept out its 5 s wait for each message would need 50 s:
  // every message wakes the pass instead.
  ASSERT_TRUE(Journal::Get().WaitCount(501, "msg:", 10));
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(StatusEvent(i));
  // Comparing the whole list proves order, no loss and no duplicate in one step. It has to come
  // before End, because the disconnect is itself dispatched to the role and would add an eleventh
  // "msg:" event.
  EXPECT_EQ(want, Journal::Get().Only(501, "msg:"));

  End(p.first, false);
  ASSERT_TRUE(WaitIdleSignal());
  EXPECT_EQ(0u, m_app->SessionMapSize());
}

// A null entry wakes the handler as a message does, but its pass must end early. The position of
// "idle" shows this: had the null pass run the idle step, "idle" would stand before StatusEvent(0)
// in the journal.
TEST_F(RealTimeDispatchTest, PassWokenWithNothingQueuedSkipsTheIdleStep) {
  // Set before the launch, so that an idle step run by any pass of the new handler is recorded.
  Journal::Get().recordIdle = true;
  auto p = LaunchController(502, "coord-a");
  ASSERT_TRUE(Journal::Get().WaitCount(502, "init", 1));
  EvDebugCapture capture;
  ASSERT_TRUE(CZRJobReplicatorAppTestPeer::QueueTo(m_app, p.second, nullptr));
  auto m = Status(502, 0);
  Send(p.first, m);
  // The idle step closes the message's pass, so once it is seen the event list compared below is
  // complete.
  ASSERT_TRUE(Journal::Get().WaitCount(502, "idle", 1));
  // The pass that found the empty entry ran no idle step; the message's did.
  std::vector<std::string> want = {"init", StatusEvent(0), "idle"};
  EXPECT_EQ(want, Journal::Get().Events(502));
  EXPECT_TRUE(capture.contains("Message retrieved from queue is null.."));
  End(p.first, false);
  ASSERT_TRUE(WaitIdleSignal());
}

// A controller launch that fails must still be answered, or the coordinator would wait for a
// controller that does not exist. The two rows fail at different depths, one in the job manager
// and one in making the controller, and both must give the same answer and leave nothing behind.
TEST_F(DispatchTest, FailedControllerLaunchAnswersTheCoordinatorAndLeavesNoEntry) {
  struct Row {
    const char* name;
    int64_t job;
    bool jobManagerRefuses;
  } rows[] = {{"job manager refuses the job", 511, true}, {"no controller object", 512, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Call numbers given to FailAt are absolute, so the simulator is reset first: 1 then means
    // this row's own launch, and the first row's failure cannot carry over into the second.
    JMSimulator::Instance().Reset();
    if (r.jobManagerRefuses) JMSimulator::Instance().FailAt("initialize", 1);
    Journal::Get().failControllerMake = !r.jobManagerRefuses;
    EvDebugCapture capture;
    auto p = Pair("coord-b");
    auto req = Launch(r.job, false, "t");
    Send(p.first, req);
    ASSERT_TRUE(Settle());
    // The answer travels back on the launching session, so it is looked for at p.first, the
    // sender's end. Status 2 marks the failure, and the job id tells the coordinator which launch
    // it belongs to.
    ASSERT_TRUE(m_inbox.WaitFor(p.first, 1));
    const TqMessageBase* answer = m_inbox.At(p.first, 0);
    ASSERT_EQ(kStartedTag, answer->getTagID());
    EXPECT_EQ("media1", answer->getstring(StartedResp::kClientName));
    EXPECT_EQ(2, answer->getint64(StartedResp::kStatus));
    EXPECT_EQ(r.job, answer->getint64(StartedResp::kJobId));
    EXPECT_FALSE(Bound(p.second));
    EXPECT_EQ(0u, m_app->SessionMapSize());
    EXPECT_EQ(0u, m_app->CoordinatorMapSize());
    EXPECT_EQ(0, Journal::Get().Live());
    EXPECT_TRUE(capture.contains("Cannot create new job handler to handle new jobid [" + std::to_string(r.job) +
                                 "] from session handle [" + std::to_string(p.second) + "]"));
  }
  // The last row leaves the flag set on the shared journal; clearing it lets controllers be made
  // again.
  Journal::Get().failControllerMake = false;
}

// A started response binds its session only if the job id names a registered coordinator and that
// coordinator expects this very session from this very host. Each row breaks one of these
// conditions, and the good answer at the end shows that the refusals did the coordinator no harm.
TEST_F(DispatchTest, AgentStartedBindsOnlyASessionTheCoordinatorLaunched) {
  LaunchCoordinator(700, "700:1");
  ASSERT_TRUE(Journal::Get().WaitCount(700, "start", 1));
  struct Row {
    const char* name;
    int64_t jobInAnswer;
    const char* expectedHost;  // null: the coordinator expects nothing on the session
    const char* log;
  } rows[] = {
      {"job id 0", 0, "media2", "Invalid job id receive while handling a new message from session handle ["},
      {"unknown job", 701, "media2", "Coordinator jobhandler not found while processing controller start response"},
      {"session the coordinator did not launch", 700, nullptr, "did not launch a controller on [media2]"},
      {"expected from another host", 700, "media3", "did not launch a controller on [media2]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EvDebugCapture capture;
    auto p = Pair("media2");
    // The rows with a bad job id register a valid expectation too, so the job id is the only
    // possible reason for their refusal. In the last row the session is known but the host
    // differs: media3 is expected and media2 answers.
    if (r.expectedHost != nullptr) {
      ASSERT_TRUE(Journal::Get().Expect(700, p.second, r.expectedHost));
    }
    auto resp = Started(r.jobInAnswer, "media2");
    Send(p.first, resp);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(capture.contains(r.log));
    EXPECT_FALSE(Bound(p.second));
    // The session stays unbound: what follows is refused as out of sequence.
    auto next = Status(700, 1);
    Send(p.first, next);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(Bound(p.second));
    EXPECT_TRUE(capture.contains("Invalid sequence of message received from session [" + std::to_string(p.second) +
                                 "]"));
  }
  // A refused answer must not reach the coordinator either. This also makes the count of 2 below
  // exact: the accepted started response plus one status message.
  EXPECT_TRUE(Journal::Get().Only(700, "msg:").empty());

  auto bound = BindController(700, "media2");
  EXPECT_TRUE(Bound(bound.second));
  auto m = Status(700, 5);
  Send(bound.first, m);
  ASSERT_TRUE(Journal::Get().WaitCount(700, "msg:", 2));
  std::vector<std::string> want = {MsgEvent(kStartedTag), StatusEvent(5)};
  EXPECT_EQ(want, Journal::Get().Only(700, "msg:"));
  EXPECT_EQ(1u, m_app->SessionMapSize());
  EXPECT_EQ(1u, m_app->CoordinatorMapSize());
}

// Every refused first message returns its error, leaves no entry and frees the
// envelope and the message (a leak fails the test under the leak checker).
TEST_F(DispatchTest, FailedRoutingReturnsItsErrorAndFreesWhatItWasGiven) {
  LaunchCoordinator(720, "720:1");
  ASSERT_TRUE(Journal::Get().WaitCount(720, "start", 1));
  // The message is allocated with new because the dispatch call takes it over and frees it, even
  // when it refuses it.
  auto startedFor = [](int64_t job) { return new MediaManager::JobReplAgentStartedResp(Started(job, "media2")); };
  struct Row {
    const char* name;
    // A factory rather than a ready message: it runs just before its own row's call, so no message
    // is left over if the test stops early, and a row can arm a simulator failure at the right
    // moment.
    std::function<TqMessageBase*()> make;
    int kind;
    int64_t code;
  } rows[] = {
      {"no message on an unbound session", [] { return nullptr; }, 5, 67004},
      {"agent started with job id 0", [&] { return startedFor(0); }, 3, 67011},
      {"agent started for an unknown job", [&] { return startedFor(721); }, 3, 67011},
      {"agent started on a session not launched", [&] { return startedFor(720); }, 3, 67011},
      {"controller launch that cannot initialise",
       [] {
         // Earlier launches may have called Init already, so the failure is placed on the next
         // call: after n calls so far, call n + 1 fails.
         JMSimulator::Instance().FailAt("Init", JMSimulator::Instance().CallCount("Init") + 1);
         return new JobManager::VeskReplicatorLaunchCoordinatorReq(Launch(722, false, "t"));
       },
       3, 67004},
      {"second coordinator for a running job",
       [] { return new JobManager::VeskReplicatorLaunchCoordinatorReq(Launch(720, true, "720:1")); }, 3, 67004},
      {"any other first message", [] { return new MediaManager::JobReplStreamStatusReq(Status(720, 1)); }, 3, 67011},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = Pair("media2");
    CKaError err = m_app->AllocatAndDispatchMessage(static_cast<CZrNetworkServer::ZrnCallback_e>(r.kind), &Server(),
                                                    p.second, r.make(), "media2");
    // Routing reports its own code, not the inner one. For a second coordinator
    // CreateNewJobHandler returns 67003, as the next test shows, while this call returns 67004 for
    // any launch that fails.
    EXPECT_EQ(r.code, FXErrorUtil::GetNumber(err));
    EXPECT_FALSE(Bound(p.second));
    EXPECT_EQ(0u, m_app->SessionMapSize());
    EXPECT_EQ(1u, m_app->CoordinatorMapSize());
    // The one live handler is coordinator 720. The controller for job 722 that could not
    // initialise must be gone by now, not merely absent from the maps.
    EXPECT_EQ(1, Journal::Get().Live());
  }
  EXPECT_TRUE(Journal::Get().Only(720, "msg:").empty());
}

// Replacement needs two things at once: the registered coordinator has left its loop, and the new
// token differs from its own. The old handler then loses its map entry and its sessions but stays
// alive until its own thread has finished with it.
TEST_F(DispatchTest, SecondCoordinatorIsRefusedAndAStoppedOneIsReplacedWithoutFreeingItUnderItsThread) {
  LaunchCoordinator(600, "600:1");
  ASSERT_TRUE(Journal::Get().WaitCount(600, "start", 1));
  auto controller = BindController(600, "media2");
  ASSERT_TRUE(Bound(controller.second));

  // Calls the launch step without a session callback, to read its exact error. Envelope and
  // request live on the stack, so this step must not free them; that is left to the dispatching
  // caller.
  auto direct = [&](const std::string& token) {
    JobReplMsg envelope;
    envelope.m_nCallbackType = 3;
    envelope.m_hSession = 9999;
    envelope.m_pServer = &Server();
    auto req = Launch(600, true, token);
    envelope.m_pMsg = &req;
    return FXErrorUtil::GetNumber(m_app->CreateNewJobHandler(&envelope));
  };
  // Running: refused whatever the token.
  EXPECT_EQ(67003, direct("600:1"));
  EXPECT_EQ(67003, direct("600:2"));
  {
    EvDebugCapture capture;
    LaunchCoordinator(600, "600:2");
    EXPECT_TRUE(capture.contains("Internal error. Multiple job coordinator found for jobid [600]"));
  }
  EXPECT_EQ(1, Journal::Get().Live());

  // The first coordinator leaves its loop and stops in its final status.
  auto final = std::make_shared<Gate>();
  // The gate must be in place before the quit is sent, or the coordinator could pass its final
  // status and be gone before the test looks at it.
  Journal::Get().SetFinalGate(600, final);
  auto quit = MediaManager::JobReplAgentQuitReq();
  Send(controller.first, quit);
  ASSERT_TRUE(final->WaitReached());
  // Both attempts share job id 600, so the gate is taken out before the second one starts;
  // otherwise the new attempt would be held there as well. The old one keeps waiting on the gate
  // it has already reached.
  Journal::Get().SetFinalGate(600, nullptr);

  EXPECT_EQ(67003, direct("600:1"));  // same token: still refused
  {
    EvDebugCapture capture;
    LaunchCoordinator(600, "600:2");
    EXPECT_TRUE(capture.contains("Coordinator for Job [600] JobToken [600:1] is not running. New JobToken [600:2]"));
    EXPECT_TRUE(capture.contains("Added New Coordinator jobhandler for Job [600] JobToken [600:2]"));
  }
  EXPECT_FALSE(Bound(controller.second));  // sessions of the old attempt are gone
  EXPECT_EQ(1u, m_app->CoordinatorMapSize());
  EXPECT_EQ(2, Journal::Get().Live());  // the old handler is still ending

  final->Open();
  ASSERT_TRUE(Journal::Get().WaitLive(1));
  // The exit of the old handler must not erase the entry for job 600, which now belongs to the new
  // attempt.
  EXPECT_EQ(1u, m_app->CoordinatorMapSize());
  EXPECT_EQ(0, m_idle->value());  // the new attempt still runs

  Journal::Get().Stop(600);
  ASSERT_TRUE(WaitIdleSignal());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  // WaitIdleSignal has consumed one signal, so 0 here means that it was raised once and not again
  // for the replaced handler.
  EXPECT_EQ(0, m_idle->value());
}

TEST_F(DispatchTest, SessionEventsOnABoundSession) {
  const long kDisconnect = static_cast<long>(ZRS_PRIM_DISCONNECT_REQ);
  const long kAbort = static_cast<long>(ZRS_PRIM_ABORT);
  struct Row {
    const char* name;
    std::function<void(DispatchTest*, std::pair<ZrnHandle_t, ZrnHandle_t>)> act;
    std::string event;  // empty: nothing reaches the role
    int answerOp;       // the session call made on our end, -1 none
  } rows[] = {
      {"XML disconnect is answered then dispatched",
       [](DispatchTest* t, std::pair<ZrnHandle_t, ZrnHandle_t> p) { t->End(p.first, false); },
       MsgEvent(kDisconnect), CZrNetworkServer::CallRecord::kReplyDisconnect},
      {"abort is answered with AbortConnection",
       [](DispatchTest* t, std::pair<ZrnHandle_t, ZrnHandle_t> p) { t->End(p.first, true); }, MsgEvent(kAbort),
       CZrNetworkServer::CallRecord::kAbort},
      {"lost connection reaches the role without a message",
       [](DispatchTest*, std::pair<ZrnHandle_t, ZrnHandle_t> p) { Server().DropConnection(p.second); }, "lost:5",
       -1},
      {"XDR disconnect message is not dispatched",
       [](DispatchTest*, std::pair<ZrnHandle_t, ZrnHandle_t> p) {
         Server().InjectXdr(p.second, CZrNetworkServer::RECEIVE, ZRS_PRIM_DISCONNECT_REQ);
         Server().InjectXdr(p.second, CZrNetworkServer::RECEIVE, ZRS_PRIM_ABORT);
         Server().InjectXdr(p.second, CZrNetworkServer::RECEIVE, ZRS_PRIM_SESSION_STATUS);
         Server().InjectXdr(p.second, CZrNetworkServer::RECEIVE, 0x12345);
         Server().InjectXdr(p.second, CZrNetworkServer::NOTIFY, 0);
         Server().InjectXdr(p.second, CZrNetworkServer::TIMEOUT, 0);
       },
       "", -1},
      {"XML notify and session notice are destroyed",
       [](DispatchTest*, std::pair<ZrnHandle_t, ZrnHandle_t> p) {
         // Each injected message is handed over with new, and the callback has to destroy it since
         // no role will receive it.
         Server().InjectXml(p.second, CZrNetworkServer::NOTIFY, new MediaManager::JobReplStreamStatusReq(Status(1, 1)));
         Server().InjectXml(p.second, CZrNetworkServer::RECEIVE, new TqSession::SessionNotice());
         Server().InjectXml(p.second, CZrNetworkServer::TIMEOUT, new MediaManager::JobReplStreamStatusReq(Status(1, 2)));
       },
       "", -1},
  };
  int64_t job = 530;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The journal is kept per job, so a new id for each row, 531 to 535, gives each an event list
    // of its own.
    ++job;
    auto p = LaunchController(job, "coord-c");
    ASSERT_TRUE(Bound(p.second));
    r.act(this, p);
    ASSERT_TRUE(Settle());
    if (!r.event.empty()) {
      ASSERT_TRUE(Journal::Get().WaitCount(job, "stopped", 1));
      std::vector<std::string> want = {"init", r.event, "stopped"};
      EXPECT_EQ(want, Journal::Get().Events(job));
    } else {
      // Absence cannot be waited for, so a marker is sent behind the injected events. Had one of
      // them been dispatched as a message, it would stand before StatusEvent(9) in the list.
      auto marker = Status(job, 9);
      Send(p.first, marker);
      ASSERT_TRUE(Journal::Get().WaitCount(job, "msg:", 1));
      std::vector<std::string> want = {StatusEvent(9)};
      EXPECT_EQ(want, Journal::Get().Only(job, "msg:"));
      // Nothing in these rows ends the controller, so it is stopped by hand; the wait for no live
      // handler below depends on it.
      Journal::Get().Stop(job);
    }
    bool answered = false;
    for (const auto& c : Server().Calls(p.second)) answered = answered || static_cast<int>(c.op) == r.answerOp;
    EXPECT_EQ(r.answerOp != -1, answered);
    // The role may see the marker before the callback that routed it has
    // released the session: let the deliveries finish first.
    ASSERT_TRUE(Settle());
    EXPECT_EQ(0, Server().HeldCount(p.second));
    ASSERT_TRUE(Journal::Get().WaitNoneLive());
  }
}

TEST_F(DispatchTest, SessionFailuresInTheCallbacks) {
  struct Row {
    const char* name;
    CZrNetworkServer::Fault fault;
    std::function<void(DispatchTest*, std::pair<ZrnHandle_t, ZrnHandle_t>)> act;
    // Depends on where the failing call sits. Acquire comes before any dispatch, so its failure
    // drops the event. Release comes before the dispatch of a disconnect but after that of an
    // ordinary message, so the same fault loses the first and not the second.
    bool dispatched;
  } rows[] = {
      {"XML acquire fails", CZrNetworkServer::kFailAcquire,
       [](DispatchTest* t, std::pair<ZrnHandle_t, ZrnHandle_t> p) {
         auto m = Status(0, 1);
         t->Send(p.first, m);
       },
       false},
      {"release fails before a disconnect is dispatched", CZrNetworkServer::kFailRelease,
       [](DispatchTest* t, std::pair<ZrnHandle_t, ZrnHandle_t> p) { t->End(p.first, false); }, false},
      {"release fails after a message was dispatched", CZrNetworkServer::kFailRelease,
       [](DispatchTest* t, std::pair<ZrnHandle_t, ZrnHandle_t> p) {
         // The job id in the message is 0, yet the third row expects it at job 543: on a bound
         // session the session picks the handler, not the id in the message.
         auto m = Status(0, 1);
         t->Send(p.first, m);
       },
       true},
      {"XDR acquire fails", CZrNetworkServer::kFailAcquire,
       [](DispatchTest*, std::pair<ZrnHandle_t, ZrnHandle_t> p) {
         Server().InjectXdr(p.second, CZrNetworkServer::DISCONNECT, ZRS_PRIM_CONNECTION_LOST);
       },
       false},
  };
  int64_t job = 540;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ++job;
    auto p = LaunchController(job, "coord-d");
    ASSERT_TRUE(Bound(p.second));
    // Switched on only after the launch has bound the session, so that the fault hits the event
    // under test and not the launch.
    Server().FailAlways(p.second, r.fault, true);
    r.act(this, p);
    ASSERT_TRUE(Settle());
    Server().FailAlways(p.second, r.fault, false);
    // The callback reports the session failure in all four rows, even where the message had
    // already been delivered.
    EXPECT_EQ(-67010, Results(p.second).back());
    if (r.dispatched) {
      EXPECT_TRUE(Journal::Get().WaitCount(job, "msg:", 1));
    } else {
      EXPECT_TRUE(Journal::Get().Only(job, "msg:").empty());
    }
    Journal::Get().Stop(job);
    ASSERT_TRUE(Journal::Get().WaitNoneLive());
  }
}

}  // namespace
}  // namespace dispatch_test
