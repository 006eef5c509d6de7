// A reader that drops the chunk lists it held and asks again with no last
// archive file starts over: the media manager hands it again the lists it
// had been given but never started, whether they were fetched before the
// drop or not, so what the reader checks after a bad chunk does not depend
// on how far ahead its lists were fetched. How far the reader got the media
// manager learns from the chunks it hears of: an open of one, or its status.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mm/MMSimulator.h"
#include "replicators/AuxCopyReadDataRecords.h"

namespace {

const int64_t kJob = 7;
const uint64_t kReader = 1;

MMChunkList ListOf(std::vector<uint64_t> ids) {
  MMChunkList l;
  for (uint64_t id : ids) {
    MMChunk c;
    c.chunkId = id;
    c.ostrCellId = 5;
    MMArchFile af;
    af.archFileId = id * 100;
    af.targets.push_back(MMTargetCopy{});
    c.archFiles.push_back(af);
    l.chunks.push_back(c);
  }
  return l;
}

// How the reader tells the media manager that it got to a chunk.
enum class HeardBy { Open, WorkerReport, ControllerReport };

void Hear(HeardBy by, uint64_t chunkId) {
  MMSimulator& mm = MMSimulator::Instance();
  switch (by) {
    case HeardBy::Open:
      mm.ChunkOpened(kJob, kReader, chunkId);
      break;
    case HeardBy::WorkerReport: {
      AM_ChunkHandler_ChunkReportStatus entry;
      entry.m_ullChunkId = chunkId;
      entry.m_ullType = 2;
      AM_ChunkHandler_ReportStatus110Req req;
      req.m_ullJobId = kJob;
      req.m_ullReaderId = kReader;
      req.m_uNumEntries = 1;
      req.m_pEntries = &entry;
      AM_ChunkHandler_ReportStatus110Resp resp;
      ASSERT_EQ(0, mm.ReportStatus(2, kJob, req, resp));
      for (uint32_t i = 0; i < resp.m_uNumEntries; ++i) delete[] resp.m_pEntries[i].m_pCopyReports;
      delete[] resp.m_pEntries;
      break;
    }
    case HeardBy::ControllerReport: {
      AM_ChunkHandler_VolChunkMsg status;
      status.chunkId = chunkId;
      status.errorCode = 6;
      AM_ChunkHandler_ChunkReportPerReaderStatus part;
      part.m_ullReaderId = kReader;
      part.m_uNumChunkStatuses = 1;
      part.m_pChunkStatuses = &status;
      AM_ChunkHandler_ChunkReportPerReaderStatusReq req;
      req.m_ullJobId = kJob;
      req.m_uNumReaders = 1;
      req.m_pReaders = &part;
      AM_ChunkHandler_ChunkReportPerReaderStatusResp resp;
      ASSERT_EQ(0, mm.ReportPerReader(kJob, req, resp));
      delete[] resp.m_pResults;
      break;
    }
  }
}

// One chunk-list request; the ids of the chunks answered. `startOver` asks
// with no last archive file and OstrCell, as a reader that dropped its lists
// (or holds none yet) does; else with those of the last chunk it was given.
std::vector<uint64_t> Ask(bool startOver, uint64_t lastChunk) {
  AM_ChunkHandler_GetChunksToProcess110Req req;
  req.m_ullJobId = kJob;
  req.m_ullReaderId = kReader;
  req.m_ullLastArchFileId = startOver ? 0 : lastChunk * 100;
  req.m_ullLastOstrCellId = startOver ? 0 : 5;
  auto* reply = new ZRA_AuxCopyReadDataReq_t();
  std::vector<uint64_t> ids;
  if (MMSimulator::Instance().GetNextChunks(kJob, req, *reply) == 0)
    for (int32_t i = 0; i < reply->m_nNumChunks; ++i) ids.push_back(reply->m_pChunks[i].m_ullChunkId);
  FreeChunkMsg(reply);
  delete reply;
  return ids;
}

struct StartOverCase {
  const char* name;
  int handed;                  // lists handed out before the drop
  HeardBy by;                  // how the media manager hears of chunks
  std::vector<uint64_t> heard;  // the chunks the reader got to, in order
  std::vector<std::vector<uint64_t>> then;  // the answers after the drop
};
void PrintTo(const StartOverCase& c, std::ostream* os) { *os << c.name; }

class ChunkListStartOver : public ::testing::TestWithParam<StartOverCase> {
 protected:
  void SetUp() override { MMSimulator::Instance().Reset(); }
  void TearDown() override { MMSimulator::Instance().Reset(); }
};

TEST_P(ChunkListStartOver, HandsAgainTheListsNeverStarted) {
  const StartOverCase& c = GetParam();
  for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{10, 11}, {20, 21}, {30, 31}})
    MMSimulator::Instance().QueueChunkList(kJob, kReader, ListOf(ids));
  const std::vector<std::vector<uint64_t>> first = {{10, 11}, {20, 21}, {30, 31}};
  uint64_t last = 0;
  for (int i = 0; i < c.handed; ++i) {
    ASSERT_EQ(first[i], Ask(i == 0, last)) << i;
    last = first[i].back();
  }
  for (uint64_t id : c.heard) Hear(c.by, id);

  std::vector<std::vector<uint64_t>> got;
  got.push_back(Ask(true, 0));
  while (!got.back().empty() && got.size() < 6) got.push_back(Ask(false, got.back().back()));
  got.pop_back();  // the empty list that says there is no more
  EXPECT_EQ(c.then, got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkListStartOver,
    ::testing::Values(
        // Chunk 11 fails to open: the list fetched ahead of it is handed
        // again, as it would have been handed had it not been fetched yet.
        StartOverCase{"FetchedAhead", 2, HeardBy::Open, {10, 11}, {{20, 21}, {30, 31}}},
        StartOverCase{"NotFetchedAhead", 1, HeardBy::Open, {10, 11}, {{20, 21}, {30, 31}}},
        StartOverCase{"AllFetchedAhead", 3, HeardBy::Open, {10, 11}, {{20, 21}, {30, 31}}},
        // The reader got into the second list: the first is done, and the
        // rest of the second comes first, so that the reader goes on with
        // the chunk after the one it dropped its lists at.
        StartOverCase{"InTheSecondList", 3, HeardBy::Open, {10, 11, 20}, {{21}, {30, 31}}},
        StartOverCase{"AtTheFirstChunkOfAList", 2, HeardBy::Open, {10}, {{11}, {20, 21}, {30, 31}}},
        // A chunk heard of again (a status sent after the open of a later
        // chunk) does not take the reader back.
        StartOverCase{"AnEarlierChunkHeardAgain", 2, HeardBy::Open, {10, 11, 10}, {{20, 21}, {30, 31}}},
        // Heard of no chunk: a reader works its first list first.
        StartOverCase{"HeardOfNone", 2, HeardBy::Open, {}, {{20, 21}, {30, 31}}},
        // A chunk status is heard of as well as an open.
        StartOverCase{"ByTheWorkersReport", 2, HeardBy::WorkerReport, {11}, {{20, 21}, {30, 31}}},
        StartOverCase{"ByTheControllersReport", 3, HeardBy::ControllerReport, {21}, {{30, 31}}}),
    [](const ::testing::TestParamInfo<StartOverCase>& i) { return std::string(i.param.name); });

// A request that names the last chunk the reader was given is no start:
// nothing is handed again, and a start later still finds what was never
// started.
TEST(ChunkListRequests, OnlyAStartHandsListsAgain) {
  MMSimulator::Instance().Reset();
  for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{10, 11}, {20, 21}, {30, 31}})
    MMSimulator::Instance().QueueChunkList(kJob, kReader, ListOf(ids));
  EXPECT_EQ((std::vector<uint64_t>{10, 11}), Ask(true, 0));
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), Ask(false, 11));
  Hear(HeardBy::Open, 10);
  EXPECT_EQ((std::vector<uint64_t>{30, 31}), Ask(false, 21));
  EXPECT_EQ(std::vector<uint64_t>{}, Ask(false, 31));
  EXPECT_EQ((std::vector<uint64_t>{11}), Ask(true, 0));
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), Ask(false, 11));
  MMSimulator::Instance().Reset();
}

// A reader whose chunks named no archive file asks with none each time,
// though it dropped nothing: the lists it holds are not handed to it again.
TEST(ChunkListRequests, AReaderGivenNoArchiveFileIdYetIsNoStart) {
  MMSimulator::Instance().Reset();
  for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{10, 11}, {20, 21}}) {
    MMChunkList l = ListOf(ids);
    for (MMChunk& c : l.chunks) c.archFiles.clear();
    MMSimulator::Instance().QueueChunkList(kJob, kReader, l);
  }
  EXPECT_EQ((std::vector<uint64_t>{10, 11}), Ask(true, 0));
  Hear(HeardBy::Open, 10);
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), Ask(true, 0));
  Hear(HeardBy::Open, 11);
  EXPECT_EQ(std::vector<uint64_t>{}, Ask(true, 0));
  MMSimulator::Instance().Reset();
}

// A reader that starts over again at the first chunk of the rest it was
// handed goes on after that chunk; a status of a chunk before it, sent late,
// takes it neither back nor on.
TEST(ChunkListRequests, StartingOverTwiceInARowGoesOnAfterEachBadChunk) {
  MMSimulator& mm = MMSimulator::Instance();
  mm.Reset();
  mm.QueueChunkList(kJob, kReader, ListOf({10, 11, 12, 13}));
  mm.QueueChunkList(kJob, kReader, ListOf({20, 21}));
  EXPECT_EQ((std::vector<uint64_t>{10, 11, 12, 13}), Ask(true, 0));
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), Ask(false, 13));
  Hear(HeardBy::Open, 10);
  Hear(HeardBy::Open, 11);
  EXPECT_EQ((std::vector<uint64_t>{12, 13}), Ask(true, 0));
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), Ask(false, 13));
  Hear(HeardBy::Open, 12);
  Hear(HeardBy::WorkerReport, 11);
  EXPECT_EQ((std::vector<uint64_t>{13}), Ask(true, 0));
  Hear(HeardBy::Open, 13);
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), Ask(true, 0));
  EXPECT_EQ(std::vector<uint64_t>{}, Ask(false, 21));
  mm.Reset();
}

// Where a reader got to is its own: the same chunk id in another reader's
// lists, or in the lists of the same reader of another job, moves neither.
TEST(ChunkListRequests, EachReaderOfEachJobStartsOverFromWhereItGotTo) {
  MMSimulator& mm = MMSimulator::Instance();
  mm.Reset();
  struct Reader {
    int64_t job;
    uint64_t reader;
  };
  const Reader readers[] = {{kJob, 1}, {kJob, 2}, {kJob + 1, 1}};
  for (const Reader& r : readers) {
    mm.QueueChunkList(r.job, r.reader, ListOf({10, 11}));
    mm.QueueChunkList(r.job, r.reader, ListOf({20, 21}));
  }
  auto ask = [&mm](const Reader& r, bool startOver, uint64_t lastChunk) {
    AM_ChunkHandler_GetChunksToProcess110Req req;
    req.m_ullJobId = static_cast<uint64_t>(r.job);
    req.m_ullReaderId = r.reader;
    req.m_ullLastArchFileId = startOver ? 0 : lastChunk * 100;
    req.m_ullLastOstrCellId = startOver ? 0 : 5;
    auto* reply = new ZRA_AuxCopyReadDataReq_t();
    std::vector<uint64_t> ids;
    if (mm.GetNextChunks(r.job, req, *reply) == 0)
      for (int32_t i = 0; i < reply->m_nNumChunks; ++i) ids.push_back(reply->m_pChunks[i].m_ullChunkId);
    FreeChunkMsg(reply);
    delete reply;
    return ids;
  };
  for (const Reader& r : readers) {
    EXPECT_EQ((std::vector<uint64_t>{10, 11}), ask(r, true, 0));
    EXPECT_EQ((std::vector<uint64_t>{20, 21}), ask(r, false, 11));
  }
  mm.ChunkOpened(readers[0].job, readers[0].reader, 10);
  mm.ChunkOpened(readers[1].job, readers[1].reader, 20);
  EXPECT_EQ((std::vector<uint64_t>{11}), ask(readers[0], true, 0));
  EXPECT_EQ((std::vector<uint64_t>{21}), ask(readers[1], true, 0));
  // Heard of none: its first list counts as started.
  EXPECT_EQ((std::vector<uint64_t>{20, 21}), ask(readers[2], true, 0));
  mm.Reset();
}

}  // namespace
