// The media-manager chunk handler's status report, served by the simulator:
// what the simulator logs, what the response holds, injected failures, and the
// ownership of the arrays on both sides.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/mm/MMSimulator.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "service/ZRStringUtils.h"

namespace {

constexpr long long kJobId = 4711;

// A request built as a reader builds it: the entry array and each entry's
// copy-report array allocated with array new, released after the call.
class OwnedRequest {
 public:
  // Values follow from the indexes, so a test can tell which element it got: copy 1 of entry 1 has
  // OstrCell id 901, copy id 11, stream id 21, RC id 31 and error code 1000. An empty id list
  // gives count 0 and a null array.
  explicit OwnedRequest(std::vector<uint64_t> chunkIds, uint32_t copiesPerChunk = 2) {
    req.m_ullJobId = kJobId;
    req.m_ullJobType = 104;
    req.m_ullReaderId = 3;
    req.m_uSeconds = 12;
    req.m_ullFlags = AM_ChunkHandler_ReportStatus110Req::kFlagFilledByReader;
    req.m_uNumEntries = static_cast<uint32_t>(chunkIds.size());
    req.m_pEntries = chunkIds.empty() ? nullptr : new AM_ChunkHandler_ChunkReportStatus[chunkIds.size()];
    for (size_t i = 0; i < chunkIds.size(); ++i) {
      AM_ChunkHandler_ChunkReportStatus& e = req.m_pEntries[i];
      e.m_ullChunkId = chunkIds[i];
      e.m_ullOstrCellId = 900 + i;
      // Entries at odd positions are failures, so a request with two or more chunks carries both
      // types.
      e.m_ullType = (i % 2) ? AM_ChunkHandler_ChunkReportStatus::kTypeFailure : 0;
      e.m_uNumCopyReports = copiesPerChunk;
      e.m_pCopyReports = new AM_ChunkHandler_CopyStreamReport110Msg[copiesPerChunk];
      for (uint32_t c = 0; c < copiesPerChunk; ++c) {
        AM_ChunkHandler_CopyStreamReport110Msg& r = e.m_pCopyReports[c];
        r.m_ullCopyId = 10 + c;
        r.m_ullStreamId = 20 + c;
        r.m_ullRcId = 30 + c;
        r.m_ullError = c;
        r.m_ullMMErrorCode = 1000 * c;
        r.m_nMediaType = 3;
        StringCbCopyA(r.m_szErrorString, sizeof(r.m_szErrorString), "disk full");
        StringCbCopyA(r.m_szMAName, sizeof(r.m_szMAName), "ma1");
      }
    }
  }
  ~OwnedRequest() { Free(); }

  // May be called early by a test and again by the destructor. The count of 0 and the null pointer
  // make the second call do nothing.
  void Free() {
    for (uint32_t i = 0; i < req.m_uNumEntries; ++i) {
      // Scribble first, so that a log that kept a pointer reads garbage.
      std::memset(static_cast<void*>(req.m_pEntries[i].m_pCopyReports), 0x5A,
                  sizeof(AM_ChunkHandler_CopyStreamReport110Msg) * req.m_pEntries[i].m_uNumCopyReports);
      // The inner arrays go first, as they can be reached only through the entry array.
      delete[] req.m_pEntries[i].m_pCopyReports;
    }
    delete[] req.m_pEntries;
    req.m_pEntries = nullptr;
    req.m_uNumEntries = 0;
  }

  AM_ChunkHandler_ReportStatus110Req req;
};

// Releases a response as the caller does: copy-report arrays, then entries.
void FreeResponse(AM_ChunkHandler_ReportStatus110Resp& resp) {
  // After a failed call the response has no entries and this does nothing. Resetting the pointer
  // and count means that the same response can be passed in again without a double delete.
  for (uint32_t i = 0; i < resp.m_uNumEntries; ++i) delete[] resp.m_pEntries[i].m_pCopyReports;
  delete[] resp.m_pEntries;
  resp.m_pEntries = nullptr;
  resp.m_uNumEntries = 0;
}

class MMChunkHandlerTest : public ::testing::Test {
 protected:
  // The simulator is one object for the whole process, so its log, scripts and planned failures
  // must be cleared between tests.
  void SetUp() override { MMSimulator::Instance().Reset(); }
  MMSimulator& sim() { return MMSimulator::Instance(); }
  // Constructed with the fixture and thus before SetUp runs: Reset comes after the creation of
  // this handler, which matters to the test that counts handlers.
  ZRMMChunkHandler handler{2, kJobId};
};

TEST_F(MMChunkHandlerTest, LogHoldsDeepCopyAfterCallerFreedItsArrays) {
  {
    // The inner block ends the life of the request before the log is read, and its destructor
    // overwrites the copy reports first. Intact values below therefore prove that the log made
    // copies of its own.
    OwnedRequest r({101, 102});
    AM_ChunkHandler_ReportStatus110Resp resp;
    ASSERT_EQ(handler.reportStatus(r.req, resp), 0);
    FreeResponse(resp);
  }

  auto calls = sim().ReportStatusCalls();
  ASSERT_EQ(calls.size(), 1u);
  const MMReportStatusCall& call = calls[0];
  EXPECT_EQ(call.handlerType, 2);
  EXPECT_EQ(call.handlerJobId, kJobId);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.request.m_ullJobId, static_cast<uint64_t>(kJobId));
  EXPECT_EQ(call.request.m_ullReaderId, 3u);
  EXPECT_EQ(call.request.m_uSeconds, 12u);
  EXPECT_EQ(call.request.m_ullFlags, 2u);
  EXPECT_EQ(call.request.m_uNumEntries, 2u);
  // The logged structs carry null pointers in place of the caller's; the copied data is held in
  // the vectors next to them, while the counts keep their values.
  EXPECT_EQ(call.request.m_pEntries, nullptr);
  ASSERT_EQ(call.entries.size(), 2u);
  EXPECT_EQ(call.entries[1].entry.m_ullChunkId, 102u);
  EXPECT_EQ(call.entries[1].entry.m_ullOstrCellId, 901u);
  EXPECT_EQ(call.entries[1].entry.m_ullType, 2u);
  EXPECT_EQ(call.entries[1].entry.m_pCopyReports, nullptr);
  ASSERT_EQ(call.entries[1].copyReports.size(), 2u);
  // Index 1 is used because its fields differ from those of index 0, so a log that repeated the
  // first report would be noticed.
  const AM_ChunkHandler_CopyStreamReport110Msg& dest = call.entries[1].copyReports[1];
  EXPECT_EQ(dest.m_ullCopyId, 11u);
  EXPECT_EQ(dest.m_ullStreamId, 21u);
  EXPECT_EQ(dest.m_ullRcId, 31u);
  EXPECT_EQ(dest.m_ullMMErrorCode, 1000u);
  EXPECT_STREQ(dest.m_szErrorString, "disk full");
  EXPECT_STREQ(dest.m_szMAName, "ma1");
}

// Chunk 101 has no script and gets the default result 0, 102 a result with texts, and 103 a bare
// result of 7. The answer must keep the order of the request.
TEST_F(MMChunkHandlerTest, ResponseHasOneScriptedResultPerChunkInOwnArrays) {
  MMChunkScript script;
  script.response = 2;
  script.jobText = "job 4711";
  script.eventTexts[0] = "first";
  // Slot 1 stays unset between two filled ones. Slots 0 and 2 must land in m_szEventText1 and
  // m_szEventText3, with m_szEventText2 left empty.
  script.eventTexts[2] = "offline";
  sim().SetChunkScript(102, script);
  sim().SetChunkResponse(103, 7);

  OwnedRequest r({101, 102, 103}, 3);
  AM_ChunkHandler_ReportStatus110Resp resp;
  ASSERT_EQ(handler.reportStatus(r.req, resp), 0);
  ASSERT_EQ(resp.m_uNumEntries, 3u);
  ASSERT_NE(resp.m_pEntries, nullptr);
  EXPECT_NE(resp.m_pEntries, r.req.m_pEntries);

  const uint32_t expectedResults[] = {0, 2, 7};
  for (uint32_t i = 0; i < 3; ++i) {
    const AM_ChunkHandler_ChunkReportStatus& e = resp.m_pEntries[i];
    EXPECT_EQ(e.m_ullChunkId, r.req.m_pEntries[i].m_ullChunkId);
    EXPECT_EQ(e.m_ullType, r.req.m_pEntries[i].m_ullType);
    EXPECT_EQ(e.m_uResponse, expectedResults[i]);
    ASSERT_EQ(e.m_uNumCopyReports, 3u);
    EXPECT_NE(e.m_pCopyReports, r.req.m_pEntries[i].m_pCopyReports);
    // The third copy report has id 10 + 2 = 12, which shows that the request's values are carried
    // over into the response's own array.
    EXPECT_EQ(e.m_pCopyReports[2].m_ullCopyId, 12u);
  }
  // The texts are looked for in the second copy report of the scripted chunk, and then in the
  // unscripted chunk 101, where they must be absent.
  const AM_ChunkHandler_CopyStreamReport110Msg& scripted = resp.m_pEntries[1].m_pCopyReports[1];
  EXPECT_STREQ(scripted.m_szJobStr, "job 4711");
  EXPECT_STREQ(scripted.m_szEventText1, "first");
  EXPECT_STREQ(scripted.m_szEventText2, "");
  EXPECT_STREQ(scripted.m_szEventText3, "offline");
  EXPECT_STREQ(resp.m_pEntries[0].m_pCopyReports[0].m_szJobStr, "");

  // The caller frees the request first and the response later: they must not
  // share storage (ASan reports a use after free or a double free if they do).
  r.Free();
  EXPECT_EQ(resp.m_pEntries[2].m_pCopyReports[0].m_ullRcId, 30u);
  FreeResponse(resp);
}

TEST_F(MMChunkHandlerTest, InjectedFailureAtNthCallLeavesResponseUntouchedButIsLogged) {
  // Counts calls from 1, so the request for chunk 201 fails while 200 and 202 succeed.
  sim().FailAt(kMMOpReportStatus, 2);
  std::vector<int> results;
  for (int call = 0; call < 3; ++call) {
    OwnedRequest r({static_cast<uint64_t>(200 + call)});
    // A fresh response per call makes the check for a null array meaningful; with a reused one,
    // leftovers could not be told from something the failed call wrote.
    AM_ChunkHandler_ReportStatus110Resp resp;
    results.push_back(handler.reportStatus(r.req, resp));
    if (results.back() == -1) {
      EXPECT_EQ(resp.m_pEntries, nullptr);
      EXPECT_EQ(resp.m_uNumEntries, 0u);
    }
    FreeResponse(resp);
  }
  EXPECT_EQ(results, (std::vector<int>{0, -1, 0}));

  auto calls = sim().ReportStatusCalls();
  ASSERT_EQ(calls.size(), 3u);
  // A failed call is logged with its entries and also counted, so a test can see what was
  // attempted.
  EXPECT_EQ(calls[1].result, -1);
  ASSERT_EQ(calls[1].entries.size(), 1u);
  EXPECT_EQ(calls[1].entries[0].entry.m_ullChunkId, 201u);
  EXPECT_EQ(sim().CallCount(kMMOpReportStatus), 3u);
}

TEST_F(MMChunkHandlerTest, FailAlwaysUntilCleared) {
  sim().FailAlways(kMMOpReportStatus, true);
  OwnedRequest r({1});
  // One response serves all three calls. The two failures leave it alone, so there is just one set
  // of arrays to free after the success.
  AM_ChunkHandler_ReportStatus110Resp resp;
  EXPECT_EQ(handler.reportStatus(r.req, resp), -1);
  EXPECT_EQ(handler.reportStatus(r.req, resp), -1);
  sim().FailAlways(kMMOpReportStatus, false);
  EXPECT_EQ(handler.reportStatus(r.req, resp), 0);
  FreeResponse(resp);
}

TEST_F(MMChunkHandlerTest, RequestsTheSimulatorCannotReadFailCleanly) {
  struct Case {
    const char* name;
    bool entriesMissing;
    bool copyReportsMissing;
  } cases[] = {{"count without entries", true, false}, {"count without copy reports", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand, since OwnedRequest keeps counts and arrays in step and these cases need them
    // to disagree. The entry lives on the stack and must not be given to a function that deletes
    // it.
    AM_ChunkHandler_ReportStatus110Req req;
    AM_ChunkHandler_ChunkReportStatus entry;
    entry.m_ullChunkId = 5;
    entry.m_uNumCopyReports = c.copyReportsMissing ? 2 : 0;
    req.m_uNumEntries = 1;
    req.m_pEntries = c.entriesMissing ? nullptr : &entry;
    AM_ChunkHandler_ReportStatus110Resp resp;
    // The simulator has to compare the counts with the pointers before it copies anything: one
    // case claims one entry with no array, the other two copy reports with none.
    EXPECT_EQ(handler.reportStatus(req, resp), -1);
    EXPECT_EQ(resp.m_pEntries, nullptr);
  }
}

// No chunks is a valid report, not an error. It succeeds without an array being allocated for the
// answer.
TEST_F(MMChunkHandlerTest, EmptyReportGetsEmptyAnswer) {
  OwnedRequest r({});
  AM_ChunkHandler_ReportStatus110Resp resp;
  EXPECT_EQ(handler.reportStatus(r.req, resp), 0);
  EXPECT_EQ(resp.m_uNumEntries, 0u);
  EXPECT_EQ(resp.m_pEntries, nullptr);
}

TEST_F(MMChunkHandlerTest, ChunkListSideFailsUntilServed) {
  // Zeroed storage stands in for the requests and responses of calls that are expected to fail.
  // The first call gets its second argument 512 bytes further on; the other two pass the same
  // bytes for both.
  alignas(8) unsigned char scratch[2048] = {};
  EXPECT_EQ(handler.getNextChunksForReplicateReader(
                *reinterpret_cast<AM_ChunkHandler_GetChunksToProcess110Req*>(scratch),
                *reinterpret_cast<ZRA_AuxCopyReadDataReq_t*>(scratch + 512)),
            -1);
  EXPECT_EQ(handler.getNextVolumesForReplicateReader(*reinterpret_cast<AM_ChunkHandler_GetVolsToProcessReq*>(scratch),
                                                     *reinterpret_cast<AM_ChunkHandler_GetVolsToProcessResp*>(scratch)),
            -1);
  EXPECT_EQ(handler.reportStatus(*reinterpret_cast<AM_ChunkHandler_ChunkReportPerReaderStatusReq*>(scratch),
                                 *reinterpret_cast<AM_ChunkHandler_ChunkReportPerReaderStatusResp*>(scratch)),
            -1);
  auto calls = sim().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, kMMOpGetNextChunksForReplicateReader);
  EXPECT_EQ(calls[2].op, kMMOpReportPerReaderStatus);
  // The request bytes are all zero, so this id must come from the handler's constructor.
  EXPECT_EQ(calls[2].jobId, kJobId);
}

TEST_F(MMChunkHandlerTest, HandlerLifetimesAreCounted) {
  size_t liveBefore = sim().LiveHandlers();
  {
    ZRMMChunkHandler a(2, 1), b(2, 2);
    EXPECT_EQ(sim().LiveHandlers(), liveBefore + 2);
  }
  EXPECT_EQ(sim().LiveHandlers(), liveBefore);
  // The fixture's own handler was created before Reset and is not part of this number, which is
  // why it is 2 and not 3. The live count is compared with a value taken beforehand for the same
  // reason.
  EXPECT_EQ(sim().HandlersCreated(), 2u);
}

// Handlers on eight threads share one simulator, so the log must lose or mix no call: 8 * 25 = 200
// calls with two entries apiece.
TEST_F(MMChunkHandlerTest, ManyWorkersReportAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kReports = 25;
  sim().SetChunkResponse(7, 2);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized while they run. A thread writes to its own
  // element alone, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      ZRMMChunkHandler own(2, 100 + t);
      for (int i = 0; i < kReports; ++i) {
        // Chunk 7 is common to all threads; the second id tells them apart, for example 3004 for
        // thread 3 in round 4. Thread 0 in round 7 sends id 7 twice, which does no harm as the
        // check looks at the first entry.
        OwnedRequest r({7, static_cast<uint64_t>(1000 * t + i)});
        AM_ChunkHandler_ReportStatus110Resp resp;
        // The order of the tests matters: the entry is read only once the call has succeeded and
        // the count is known to be 2.
        if (own.reportStatus(r.req, resp) != 0 || resp.m_uNumEntries != 2 || resp.m_pEntries[0].m_uResponse != 2)
          ++failures[t];
        FreeResponse(resp);
      }
    });
  }
  // All workers must have ended before their failure counts and the log are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  auto calls = sim().ReportStatusCalls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kReports));
  for (const auto& c : calls) ASSERT_EQ(c.entries.size(), 2u);
}

}  // namespace
