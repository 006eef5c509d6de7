// The job-control wrapper's rules, checked against the job-manager simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/jm/JMSimulator.h"
#include "platform/jm/ZRJobClient.h"
#include "platform/log/EvEvent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "service/ZRMMRecords.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {

// Runs the job-control wrapper against a simulated job manager that records each call, and
// compares the recorded arguments with the expected ones. A test sets the job's parameters, calls
// init, performs one operation, then reads the calls by job id and operation name, and the raised
// events from a separate recorder. The simulator, the recorder and the registry overrides are
// shared by the process, so SetUp clears them all. Loops that expect exactly one call must clear
// the simulator again for each row.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JMSimulator::Instance().Reset();
    EvEventRecorder::Clear();
    ZRPlatformInfo::ClearOverrides();
  }

  // A wrapper for job 7000000001 (beyond 32 bits) of the given type, initialised.
  void Make(CZRRepJobCtrlWrapper& w, int jobType, int storeId = 0) {
    // The parameters go in before init, because init already sends the job id to the job manager.
    w.setJobId(CKaString("7000000001"));
    w.setJobToken("7000000001:2:1");
    w.setJobType(jobType);
    w.setRIZIStoreId(storeId);
    // A failed ASSERT leaves only this helper: the calling test continues with a wrapper that is
    // not initialised.
    ASSERT_TRUE(w.init("xs"));
  }

  // Must match the text given to setJobId in Make. Cut to 32 bits it would be 2705032705, so a
  // narrowed id finds no recorded calls.
  static constexpr int64_t kJob = 7000000001LL;
};

// The store id matters only for type 106, where a non-zero one turns on IsDDBVerf while
// IsArchiveCheck stays true. Type 131 with the same store id is not affected, so the two
// predicates must not be treated as exclusive.
TEST_F(WrapperTest, JobTypeStringsAndPredicates) {
  struct Row {
    int type;
    int storeId;
    const char* text;
    bool aux, check, refresh, recon, verf;
  } rows[] = {
      {104, 0, "AUXCOPY2", true, false, false, false, false},
      {106, 0, "ARCHIVECHECK2", false, true, false, false, false},
      {106, 5, "ARCHIVECHECK2", false, true, false, false, true},
      {127, 0, "MEDIAREFRESHING2", false, false, true, false, false},
      {131, 0, "DDBRECON", false, false, false, true, false},
      {131, 5, "DDBRECON", false, false, false, true, false},
      {14, 0, "Unknown", false, false, false, false, false},
      {0, 0, "Unknown", false, false, false, false, false},
      {105, 3, "Unknown", false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    // There is no init here: the predicates answer from the stored parameters alone.
    CZRRepJobCtrlWrapper w;
    w.setJobType(r.type);
    w.setRIZIStoreId(r.storeId);
    EXPECT_STREQ(r.text, CZRRepJobCtrlWrapper::getJobTypeStr(r.type));
    EXPECT_EQ(r.aux, w.IsAuxCopy());
    EXPECT_EQ(r.check, w.IsArchiveCheck());
    EXPECT_EQ(r.refresh, w.IsMediaRefresh());
    EXPECT_EQ(r.recon, w.IsDDBRecon());
    EXPECT_EQ(r.verf, w.IsDDBVerf());
    // The flag comes back through the reference, and the return value is true for each type in the
    // table. Only type 106 sets the flag.
    bool perChunk = false;
    EXPECT_TRUE(w.getReportStatusFlag(perChunk));
    EXPECT_EQ(r.type == 106, perChunk);
  }
}

TEST_F(WrapperTest, ParametersKeepTheirValues) {
  CZRRepJobCtrlWrapper w;
  EXPECT_TRUE(w.IsCoordinator());
  w.setNonCtrlMonitor();
  EXPECT_FALSE(w.IsCoordinator());
  w.setJobId(CKaString("7000000001"));
  // A null token is accepted and reads back as empty text.
  w.setJobToken(nullptr);
  EXPECT_EQ(kJob, w.getJobID());
  EXPECT_EQ("", w.getJobToken());
  ASSERT_TRUE(w.init("xs"));
  // The full 64-bit id reaches the job manager.
  auto inits = JMSimulator::Instance().Calls(kJob, "Init");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ(kJob, inits[0].args[0]);
  EXPECT_EQ(7, inits[0].args[1]);  // controller's control flags
}

// One row of the pending-cause table; args is the expected argument list joined with '|'.
struct PendingRow {
  int mediaType;
  bool hard;
  uint64_t second;
  int code;
  const char* args;
};

// Media type 10001 has four codes, chosen by the hard flag and by whether the second number is
// non-zero. Other media types have two, chosen by the hard flag alone, and they drop both the
// second number and the third text: type 3 with 22 sends neither 22 nor t3.
TEST_F(WrapperTest, PendingCauseCodesAndArgumentOrder) {
  const PendingRow rows[] = {
      {10001, false, 0, 0xD00008A, "11|t1|t2|t3|t4|copy|ma|job. bad"},
      {10001, false, 22, 0xD0000CA, "11|22|t1|t2|t3|t4|copy|ma|job. bad"},
      {10001, true, 0, 0xD0000B6, "11|t1|t2|t3|t4|copy|ma|job. bad"},
      {10001, true, 22, 0xD0000C9, "11|22|t1|t2|t3|t4|copy|ma|job. bad"},
      {3, false, 22, 0xD00008B, "11|t1|t2|t4|copy|ma|job. bad"},
      {0, true, 0, 0xD0000B7, "11|t1|t2|t4|copy|ma|job. bad"},
  };
  for (const PendingRow& r : rows) {
    SCOPED_TRACE(r.code);
    JMSimulator::Instance().Reset();
    EvEventRecorder::Clear();
    CZRRepJobCtrlWrapper w;
    Make(w, 104);
    AM_ChunkHandler_CopyStreamReport110Msg report;
    report.m_nMediaType = r.mediaType;
    report.m_ullRcId = 44;
    report.m_ullCopyId = 55;
    std::strcpy(report.m_szEventText1, "t1");
    std::strcpy(report.m_szEventText2, "t2");
    std::strcpy(report.m_szEventText3, "t3");
    std::strcpy(report.m_szEventText4, "t4");
    std::strcpy(report.m_szCopyName, "copy");
    std::strcpy(report.m_szMAName, "ma");
    std::strcpy(report.m_szJobStr, "job");
    std::strcpy(report.m_szErrorString, "bad.");
    // The wrapper's event gets its arguments only after the pending cause.
    size_t eventArgsAtCall = 99;
    // The start value 99 survives if the hook never fires, so a 0 shows both that the call was
    // made and that the event was still empty then.
    JMSimulator::Instance().SetCallHook([&](const JMCall& c) {
      if (c.op == "setPendingCause") eventArgsAtCall = w.event().arguments().size();
    });
    EXPECT_TRUE(w.setPendingCauseAndEvent(11, r.second, report, r.hard));
    // The hook holds references to locals of this iteration, so it has to go before they do.
    JMSimulator::Instance().SetCallHook(nullptr);
    EXPECT_EQ(0u, eventArgsAtCall);
    auto calls = JMSimulator::Instance().Calls(kJob, "setPendingCause");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(r.code, calls[0].args[0]);
    EXPECT_EQ(300, calls[0].args[2]);
    EXPECT_EQ(44, calls[0].args[3]);
    EXPECT_EQ(55, calls[0].args[4]);
    // The last argument joins the job text and the error with ". " and drops the error's final
    // full stop: "job" and "bad." give "job. bad".
    EXPECT_EQ(r.args, calls[0].text);
    auto events = EvEventRecorder::Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("critical", events[0].severity);
    // The event carries the same code as the pending cause, and below the same arguments in the
    // same order.
    EXPECT_EQ(static_cast<uint32_t>(r.code), events[0].code);
    EXPECT_EQ(kJob, events[0].jobId);
    EXPECT_EQ(0x100u, events[0].flags);
    std::string raised;
    // Arguments of kind 10 hold a number and the others text; joining them the same way makes the
    // two lists comparable.
    for (const EvEventArgument& a : events[0].args)
      raised += (raised.empty() ? "" : "|") + (a.kind == 10 ? std::to_string(a.number) : a.text);
    EXPECT_EQ(r.args, raised);
  }
}

// The controller's thread sets the replicator type when it makes a worker
// while other workers raise pending causes: the sanitizer of threads sees no
// race, and each cause goes one of the two ways whole.
TEST_F(WrapperTest, ReplicatorTypeSetWhileWorkersRaisePendingCauses) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  AM_ChunkHandler_CopyStreamReport110Msg report;
  std::thread controller([&] { w.setReplicatortype(1); });
  // The empty report has media type 0 and the call is not hard, so each cause gets 0xD00008B, or
  // 0xD0000E2 once the type is seen as 1. How many fall on each side depends on timing, so no
  // count is checked.
  for (int i = 0; i < 20; ++i) w.setPendingCauseAndEvent(1, 0, report, false);
  // The thread uses the wrapper by reference and must end before the wrapper is destroyed.
  controller.join();
  EXPECT_EQ(1u, w.getReplicatortype());
  for (const JMCall& c : JMSimulator::Instance().Calls(kJob, "setPendingCause"))
    EXPECT_TRUE(c.args[0] == 0xD0000E2 || c.args[0] == 0xD00008B) << c.args[0];
}

// Empty texts keep their places: the number, five empty arguments and then ". " make "1||||||. ".
// Positions therefore stay fixed for whoever reads the arguments.
TEST_F(WrapperTest, PendingCauseTextKeepsSeparatorWhenErrorIsEmpty) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  AM_ChunkHandler_CopyStreamReport110Msg report;  // all texts empty
  EXPECT_TRUE(w.setPendingCauseAndEvent(1, 0, report, false));
  auto calls = JMSimulator::Instance().Calls(kJob, "setPendingCause");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("1||||||. ", calls[0].text);
}

// Replicator type 1 overrides the choice by media type, hard flag and second number. Both numbers
// and the first two texts, which this report leaves empty, are absent from the arguments.
TEST_F(WrapperTest, OfflineReplicationPendingCause) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  w.setReplicatortype(1);
  AM_ChunkHandler_CopyStreamReport110Msg report;
  std::strcpy(report.m_szEventText3, "t3");
  std::strcpy(report.m_szEventText4, "t4");
  std::strcpy(report.m_szCopyName, "copy");
  std::strcpy(report.m_szMAName, "ma");
  std::strcpy(report.m_szJobStr, "job");
  std::strcpy(report.m_szErrorString, "snap failed.");
  EXPECT_TRUE(w.setPendingCauseAndEvent(11, 22, report, true));
  auto calls = JMSimulator::Instance().Calls(kJob, "setPendingCause");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(0xD0000E2, calls[0].args[0]);
  EXPECT_EQ("t3|t4|copy|ma|job. snap failed", calls[0].text);
  auto events = EvEventRecorder::Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0xD0000E2u, events[0].code);
}

TEST_F(WrapperTest, PendingCauseTextsAreReadWithinTheirArrays) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  AM_ChunkHandler_CopyStreamReport110Msg report;
  // Filling the array to its last byte leaves no terminator, so the reader has to take the end
  // from the array's size.
  std::memset(report.m_szCopyName, 'c', sizeof(report.m_szCopyName));  // no terminator
  EXPECT_TRUE(w.setPendingCauseAndEvent(1, 0, report, false));
  auto calls = JMSimulator::Instance().Calls(kJob, "setPendingCause");
  ASSERT_EQ(1u, calls.size());
  EXPECT_NE(std::string::npos, calls[0].text.find(std::string(257, 'c') + "|"));
}

// One row of the phase table: what the caller passes, the registry setting, and what must reach
// the job manager.
struct PhaseRow {
  int jobType;
  int status, scope;
  bool retry;
  int ignoreSetting;  // -1: key missing
  int sentStatus, sentScope, sentRetry;
};

// For type 14 the scope becomes 1, and status 3 becomes 2 unless the setting is non-zero; a
// setting of 0 acts like a missing one. Retry is decided after that: status 3 with scope 2 is sent
// as 2, 1 with retry kept, whereas type 104 with scope 2 loses its retry. Status 1 never sends a
// retry.
TEST_F(WrapperTest, PhaseCompleteRules) {
  const PhaseRow rows[] = {
      {104, 1, 1, true, -1, 1, 1, 0},   // success: retry never sent
      {104, 2, 2, true, -1, 2, 2, 0},   // whole-job scope: retry never sent
      {104, 2, 1, true, -1, 2, 1, 1},
      {104, 3, 1, true, -1, 3, 1, 1},
      {104, 3, 1, false, -1, 3, 1, 0},
      {14, 3, 2, true, -1, 2, 1, 1},    // synthetic full: phase scope, partial becomes failure
      {14, 3, 1, true, 0, 2, 1, 1},
      {14, 3, 1, true, 5, 3, 1, 1},     // ignore-errors setting keeps partial success
      {14, 1, 2, true, -1, 1, 1, 0},
  };
  for (const PhaseRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.jobType << "/" << r.status << "/" << r.scope << "/" << r.ignoreSetting);
    JMSimulator::Instance().Reset();
    ZRPlatformInfo::ClearOverrides();
    // A value of -1 sets no override, so the wrapper meets a missing key.
    if (r.ignoreSetting >= 0)
      ZRPlatformInfo::SetOverride("RovarUreru", "nIGNOREERRORSINSYNTHFULL", static_cast<uint64_t>(r.ignoreSetting));
    CZRRepJobCtrlWrapper w;
    Make(w, r.jobType);
    EXPECT_TRUE(w.phaseComplete(r.status, r.scope, r.retry));
    auto calls = JMSimulator::Instance().Calls(kJob, "sendCompleteToJM");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(r.sentStatus, calls[0].args[0]);
    EXPECT_EQ(r.sentScope, calls[0].args[1]);
    EXPECT_EQ(r.jobType, calls[0].args[2]);
    EXPECT_EQ(r.sentRetry, calls[0].args[4]);
  }
}

TEST_F(WrapperTest, EveryJobManagerCallFailsAfterDeinit) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  // The flag stays set in the simulator after deinit, yet checkQuitFlag then returns false. A
  // false answer from a closed wrapper therefore does not mean that no quit was requested.
  JMSimulator::Instance().SetQuitFlag(kJob, true);
  EXPECT_TRUE(w.checkQuitFlag());
  w.deinit();
  EXPECT_EQ(nullptr, w.getJobClient());
  EXPECT_EQ(nullptr, w.getJobCtrl());
  int a = 0, b = 0, granted = 0;
  // Starts non-zero so that the 0 expected after the failed call has to be written by it.
  ZRJobFreeResult freed = 9;
  AM_ChunkHandler_CopyStreamReport110Msg report;
  EXPECT_FALSE(w.allocateAdditionalStreams(2, false, a, b));
  EXPECT_TRUE(w.allocateAdditionalStreams(0, false, a, b));  // nothing asked, nothing sent
  // Result 1 stands for a failed request, and granted is set to -1 instead of keeping its old
  // value.
  EXPECT_EQ(1, w.checkStatusOfAdditionalResourceRequest(granted, 0));
  EXPECT_EQ(-1, granted);
  EXPECT_FALSE(w.freeStreams(1, freed));
  EXPECT_EQ(0, freed);
  EXPECT_FALSE(w.streamComplete(1, 7));
  EXPECT_FALSE(w.phaseComplete(1, 1, false));
  EXPECT_FALSE(w.setJobStatus(3));
  EXPECT_FALSE(w.setPendingCause(1, 2));
  EXPECT_FALSE(w.setPendingCauseAndEvent(1, 0, report, false));
  EXPECT_FALSE(w.checkQuitFlag());
  const size_t before = JMSimulator::Instance().CallCount("terminateAllSessions");
  // A second deinit is allowed, and it still ends the sessions once more.
  w.deinit();
  EXPECT_EQ(before + 1, JMSimulator::Instance().CallCount("terminateAllSessions"));
  // Nothing of this kind was sent before deinit either, so a count of 0 shows that the wrapper
  // refuses these calls itself without reaching the job manager.
  for (const char* op : {"veskCopyReserveStreams", "freeStreams", "streamComplete", "setJobState", "setPendingCause",
                         "sendCompleteToJM"})
    EXPECT_EQ(0u, JMSimulator::Instance().CallCount(op)) << op;
}

TEST_F(WrapperTest, DeinitEndsTheEventsLink) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  AM_ChunkHandler_CopyStreamReport110Msg report;
  // Raising an event gives the wrapper's event a live link, which the check after deinit needs as
  // its starting point.
  ASSERT_TRUE(w.setPendingCauseAndEvent(1, 0, report, false));
  EXPECT_TRUE(w.event().connected());
  w.deinit();
  EXPECT_FALSE(w.event().connected());
}

TEST_F(WrapperTest, StreamReservationAnswers) {
  CZRRepJobCtrlWrapper w;
  Make(w, 104);
  JMSimulator& sim = JMSimulator::Instance();
  // The job manager's last error is passed on through alloc when the reservation succeeds and
  // through fail when it does not; 17 is just a value easy to recognise.
  sim.SetLastError(17);
  int alloc = 0, fail = 0;
  EXPECT_TRUE(w.allocateAdditionalStreams(3, true, alloc, fail));
  EXPECT_EQ(17, alloc);
  // The number is the position of the failing call among calls of that name since the last Reset:
  // one reservation has been made, so the next one fails.
  sim.FailAt("veskCopyReserveStreams", 2);
  EXPECT_FALSE(w.allocateAdditionalStreams(3, false, alloc, fail));
  EXPECT_EQ(17, fail);

  int granted = 0;
  sim.SetAllocationResponse(4, false, "");
  EXPECT_EQ(0, w.checkStatusOfAdditionalResourceRequest(granted, 0));
  EXPECT_EQ(4, granted);
  // With the second argument true the result is 2 instead of 0, although the answer still names 4
  // streams.
  sim.SetAllocationResponse(4, true, "");
  EXPECT_EQ(2, w.checkStatusOfAdditionalResourceRequest(granted, 0));
  sim.FailAt("getStreamAllocationResponse", 3);
  EXPECT_EQ(1, w.checkStatusOfAdditionalResourceRequest(granted, 0));
}

// A coordinator whose control init fails still reports the phase as status 2, scope 1 with retry,
// so init can send a completion even when it returns false. After setNonCtrlMonitor the same
// failure sends nothing.
TEST_F(WrapperTest, FailedControlInitOfCoordinatorReportsFailedPhase) {
  JMSimulator::Instance().FailAt("Init", 1);
  CZRRepJobCtrlWrapper coordinator;
  coordinator.setJobId(CKaString("5"));
  EXPECT_FALSE(coordinator.init("xs"));
  auto sent = JMSimulator::Instance().Calls(5, "sendCompleteToJM");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(2, sent[0].args[0]);
  EXPECT_EQ(1, sent[0].args[1]);
  EXPECT_EQ(1, sent[0].args[4]);

  // The coordinator's attempt was the first Init, so the controller's is the second.
  JMSimulator::Instance().FailAt("Init", 2);
  CZRRepJobCtrlWrapper controller;
  controller.setNonCtrlMonitor();
  controller.setJobId(CKaString("6"));
  EXPECT_FALSE(controller.init("xs"));
  EXPECT_TRUE(JMSimulator::Instance().Calls(6, "sendCompleteToJM").empty());
}

// A null or empty name is refused outright, without falling back to the configured host; only init
// without an argument looks that up. Failed attempts leave the wrapper usable, as the last init on
// the same object succeeds.
TEST_F(WrapperTest, InitNeedsACentralServer) {
  CZRRepJobCtrlWrapper w;
  EXPECT_FALSE(w.init(nullptr));
  EXPECT_FALSE(w.init(""));
  JMSimulator::Instance().SetOstrServerHostName("");
  EXPECT_FALSE(w.init());
  JMSimulator::Instance().SetOstrServerHostName("central");
  JMSimulator::Instance().SetInvalidPlatform(1);
  EXPECT_FALSE(w.init());
  JMSimulator::Instance().SetInvalidPlatform(0);
  EXPECT_TRUE(w.init());
  EXPECT_EQ("central", w.getXSName());
}

// One job's end closes only what it left behind: another live job keeps its
// link to the job manager.
TEST_F(WrapperTest, EndingOneJobKeepsAnotherJobsLink) {
  CZRRepJobCtrlWrapper a, b;
  a.setJobId(CKaString("1"));
  b.setJobId(CKaString("2"));
  ASSERT_TRUE(a.init("xs"));
  ASSERT_TRUE(b.init("xs"));
  EXPECT_EQ(2u, JMSimulator::Instance().ActiveLinks());
  a.deinit();
  EXPECT_EQ(1u, JMSimulator::Instance().ActiveLinks());
  // The closed job's link is gone altogether and not kept idle for reuse.
  EXPECT_EQ(0u, JMSimulator::Instance().IdleLinks());
  EXPECT_TRUE(b.setJobStatus(3));
  // Despite its name, this leaves a link alone while a job is using it, so b's link is still
  // counted.
  ZRJobClient::terminateAllSessions();
  EXPECT_EQ(1u, JMSimulator::Instance().ActiveLinks());
}

}  // namespace
