// The worker's template method as the controller drives it: chunk after chunk,
// the senses of its steps, error classes that continue or stop the stream,
// streams that stop on an error, and the chunk status reports.
#include "tests/controller/ControllerHarness.h"

namespace ctltest {
namespace {

const int kReader = 3;
const int64_t kCompleted = 4;
const int64_t kFailed = 5;

// Chunk 11 of the list 10..12 fails as the case says; later lists follow.
struct SenseCase {
  const char* name;
  ChunkScript chunk11;
  bool continues;        // chunks of the next list are processed
  int64_t finalStatus;   // on the wire
  uint64_t reportedClass;  // error class reported for chunk 11 (0: none)
};
void PrintTo(const SenseCase& c, std::ostream* os) { *os << c.name; }

class TemplateMethodSenses : public ControllerTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(TemplateMethodSenses, ChunkFailureContinuesOrStopsByErrorClass) {
  const SenseCase& c = GetParam();
  Script::Get().Set(11, c.chunk11);
  // Lists fetched before the failure are discarded with it; a stream that
  // goes on starts over with a later list.
  MMSimulator::Instance().QueueChunkList(kJobId, kReader, Chunks(10, 3));
  for (uint64_t first = 20; first < 80; first += 10)
    MMSimulator::Instance().QueueChunkList(kJobId, kReader, Chunks(first, 2));
  Make(104);
  Assign(StreamSpec{kReader});
  ASSERT_TRUE(RunUntil([&] { return StreamDone(kReader); }));
  EXPECT_EQ(peer.StatusesOf(kReader), std::vector<int64_t>{c.finalStatus});
  std::vector<uint64_t> done = Script::Get().ProcessedBy(kReader);
  EXPECT_EQ(done.front(), 10u);
  EXPECT_EQ(std::count_if(done.begin(), done.end(), [](uint64_t id) { return id >= 20; }) > 0, c.continues);
  EXPECT_EQ(std::count(done.begin(), done.end(), 11u), 0);

  uint64_t reported = 0;
  for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
    for (const MMReportedEntry& e : call.entries)
      if (e.entry.m_ullChunkId == 11 && e.entry.IsFailureType()) reported = e.copyReports.at(0).m_ullError;
  EXPECT_EQ(reported, c.reportedClass);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateMethodSenses,
    ::testing::Values(SenseCase{"BadData", ChunkScript{6, false, false, false}, true, kCompleted, 6},
                      SenseCase{"BadMedia", ChunkScript{16, false, false, false}, true, kCompleted, 16},
                      SenseCase{"OtherReadError", ChunkScript{17, false, false, false}, false, kFailed, 17},
                      SenseCase{"OutsideLibrary", ChunkScript{19, false, false, false}, false, kFailed, 19},
                      // No error recorded: nothing to report, the handler stops.
                      SenseCase{"ProcessDataFails", ChunkScript{0, true, false, false}, false, kFailed, 0}),
    [](const ::testing::TestParamInfo<SenseCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, StreamOfGoodChunksEndsWithEmptyListAndReportsNothing) {
  MMSimulator::Instance().QueueChunkList(kJobId, kReader, Chunks(10, 2));
  Make(104);
  Assign(StreamSpec{kReader});
  ASSERT_TRUE(RunUntil([&] { return StreamDone(kReader); }));
  EXPECT_EQ(peer.StatusesOf(kReader), std::vector<int64_t>{kCompleted});
  EXPECT_EQ(Script::Get().ProcessedBy(kReader), (std::vector<uint64_t>{10, 11}));
  EXPECT_TRUE(MMSimulator::Instance().ReportStatusCalls().empty());
  // The second request names the last archive file and OstrCell of the first list.
  auto calls = MMSimulator::Instance().ChunkListCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].lastArchFileId, 1011u);
  EXPECT_EQ(calls[1].lastOstrCellId, 5u);
}

// Streams that stop on an error must not end as "completed with success", and
// the error must reach the media manager even where none was recorded.
struct ErrorStopCase {
  const char* name;
  MMChunkList list;
  uint64_t expectedClass;
};
void PrintTo(const ErrorStopCase& c, std::ostream* os) { *os << c.name; }

MMChunkList WithoutArchFiles() {
  MMChunkList l = Chunks(10, 1);
  l.chunks[0].archFiles.clear();
  return l;
}
MMChunkList WithoutTargetCopies() {
  MMChunkList l = Chunks(10, 1);
  l.chunks[0].archFiles[0].targets.clear();
  return l;
}
MMChunkList NasMismatch() { return Chunks(10, 1, 1, {3}); }

class ErrorStops : public ControllerTest, public ::testing::WithParamInterface<ErrorStopCase> {};

TEST_P(ErrorStops, EndAsFailureWithTheErrorReported) {
  MMSimulator::Instance().QueueChunkList(kJobId, kReader, GetParam().list);
  Make(104);
  Assign(StreamSpec{kReader});
  ASSERT_TRUE(RunUntil([&] { return StreamDone(kReader); }));
  EXPECT_EQ(peer.StatusesOf(kReader), std::vector<int64_t>{kFailed});
  EXPECT_TRUE(Script::Get().ProcessedBy(kReader).empty());
  auto reports = MMSimulator::Instance().ReportStatusCalls();
  ASSERT_FALSE(reports.empty());
  const MMReportedEntry& e = reports.back().entries.at(0);
  EXPECT_EQ(e.entry.m_ullChunkId, 10u);
  EXPECT_TRUE(e.entry.IsFailureType());
  EXPECT_EQ(e.copyReports.at(0).m_ullError, GetParam().expectedClass);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorStops,
                         ::testing::Values(ErrorStopCase{"ChunkWithoutArchiveFiles", WithoutArchFiles(), 3},
                                           ErrorStopCase{"ArchiveFileWithoutTargetCopies", WithoutTargetCopies(), 3},
                                           ErrorStopCase{"NasDrivePoolMismatch", NasMismatch(), 5}),
                         [](const ::testing::TestParamInfo<ErrorStopCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ControllerTest, RefusedChunkStopsTheStreamAsFailure) {
  ChunkScript refuse;
  refuse.failSpecific = true;
  Script::Get().Set(10, refuse);
  MMSimulator::Instance().QueueChunkList(kJobId, kReader, Chunks(10, 2));
  Make(104);
  Assign(StreamSpec{kReader});
  ASSERT_TRUE(RunUntil([&] { return StreamDone(kReader); }));
  EXPECT_EQ(peer.StatusesOf(kReader), std::vector<int64_t>{kFailed});
}

TEST_F(ControllerTest, OutOfSequenceChunkStopsTheStream) {
  MMChunkList list = Chunks(10, 2);
  list.chunks[1].archFiles[0] = list.chunks[0].archFiles[0];  // same archive file
  list.chunks[1].archFiles[0].chunkNumber = 3;                 // 1 then 3
  MMSimulator::Instance().QueueChunkList(kJobId, kReader, list);
  Make(104);
  Assign(StreamSpec{kReader});
  ASSERT_TRUE(RunUntil([&] { return StreamDone(kReader); }));
  EXPECT_EQ(peer.StatusesOf(kReader), std::vector<int64_t>{kFailed});
  auto reports = MMSimulator::Instance().ReportStatusCalls();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().entries.at(0).copyReports.at(0).m_ullMMErrorCode, 44147u);
}

}  // namespace
}  // namespace ctltest
