// Streams on NAS drive pools: chunks copied by the NAS copy library, streams
// that switch between NAS and ordinary chunks, and NAS failures. Also the
// data reader being replaced while the pipeline asks for counters.
#include "tests/replicators_copy/CopyHarness.h"

namespace copytest {
namespace {

const uint64_t kNas = 3;
const uint64_t kRawFormat = 128;  // archive-file flag: raw NAS data

SampleDataOptions OneFilePerChunk(uint32_t chunks) {
  SampleDataOptions o;
  o.seed = 5;
  o.numChunks = chunks;
  o.archFilesPerChunk = 1;
  o.archFileSpansChunks = false;
  o.tagsPerArchFile = 6;
  o.maxPayload = 9000;
  return o;
}

TEST_F(CopyTest, NasChunksAreCopiedByTheNasLibraryWithoutADataReader) {
  Generate(OneFilePerChunk(3));
  Queue(ListOf(chunks, {2}, {}, kRawFormat, kNas, {1}));

  ASSERT_EQ(Run({2}, kNas, {1}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2));
  const std::vector<NasCopyCall> calls = NasSimulator::Instance().CopyCalls();
  ASSERT_EQ(calls.size(), chunks.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].chunkId, chunks[i].chunkId);
    EXPECT_EQ(calls[i].srcVolumeId, chunks[i].volumeId);
    EXPECT_EQ(calls[i].srcCopyId, kSrcCopy);
    EXPECT_EQ(calls[i].destCopyId, 2u);
    EXPECT_EQ(calls[i].destRCId, 102u);
    EXPECT_EQ(calls[i].srcRCId, 50u);
    EXPECT_EQ(calls[i].jobId, static_cast<uint64_t>(kJobId));
    EXPECT_EQ(calls[i].numArchFiles, 1u);
    EXPECT_TRUE(calls[i].eventLogGiven);
  }
  EXPECT_EQ(NasSimulator::Instance().Count("unMountUnreserveVol"), chunks.size());
  EXPECT_EQ(NasSimulator::Instance().Count("made"), 1u);
  EXPECT_EQ(NasSimulator::Instance().Count("destroyed"), 1u);
  EXPECT_EQ(DataMoverSimulator::Instance().CallCount(kDMOpRead), 0u);
  EXPECT_TRUE(DataMoverSimulator::Instance().KindsMade().empty());
  EXPECT_EQ(PipelineSimulator::Instance().WritersLive(), 0u);
}

TEST_F(CopyTest, AStreamAlternatingNasAndOrdinaryChunksSwitchesReadersAndPipelines) {
  Generate(OneFilePerChunk(6));
  MMChunkList list = ListOf(chunks, {2}, {}, 0, kNas, {1});
  for (size_t i = 0; i < list.chunks.size(); i += 2) list.chunks[i].archFiles[0].flags = kRawFormat;
  Queue(list);

  ASSERT_EQ(Run({2}, kNas, {1}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2));
  EXPECT_EQ(NasSimulator::Instance().CopyCalls().size(), 3u);
  // Each ordinary chunk after a NAS one needs a data reader made afresh.
  EXPECT_EQ(DataMoverSimulator::Instance().KindsMade(), std::vector<std::string>(3, "DataMoverNAS"));
  EXPECT_EQ(DataMoverSimulator::Instance().Live(), 0u);
  EXPECT_EQ(PipelineSimulator::Instance().CallCount(kPLOpSetup, 2), 3u);
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(PipelineSimulator::Instance().WritersLive(), 0u);
  for (const PLSetupCall& s : PipelineSimulator::Instance().SetupCalls()) EXPECT_TRUE(s.nas);
}

struct NasFailureCase {
  const char* name;
  std::vector<uint64_t> dests;
  uint32_t archFilesPerChunk;
  const char* failure;  // the library's failure text, when it is to fail
  const char* reported;
};
void PrintTo(const NasFailureCase& c, std::ostream* os) { *os << c.name; }

class NasFailures : public CopyTest, public ::testing::WithParamInterface<NasFailureCase> {};

TEST_P(NasFailures, FailTheChunkWithTheReason) {
  const NasFailureCase c = GetParam();
  SampleDataOptions o = OneFilePerChunk(2);
  o.archFilesPerChunk = c.archFilesPerChunk;
  Generate(o);
  if (c.failure != nullptr) NasSimulator::Instance().FailCopyAt(1, c.failure);
  MMChunkList list = ListOf(chunks, c.dests, {}, kRawFormat, kNas, std::vector<uint64_t>(c.dests.size(), 1));
  // A stream without destinations still gets chunks meant for some copy.
  for (MMChunk& ch : list.chunks)
    for (MMArchFile& af : ch.archFiles)
      if (af.targets.empty()) af.targets.push_back(MMTargetCopy{9, 0, af.physOffset, 0});
  Queue(list);

  EXPECT_EQ(Run(c.dests, kNas, std::vector<uint64_t>(c.dests.size(), 1)), kFailed);

  EXPECT_TRUE(Reported(3, 0, c.reported));
  EXPECT_TRUE(Held(2).empty());
  EXPECT_EQ(PipelineSimulator::Instance().WritersLive(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NasFailures,
    ::testing::Values(NasFailureCase{"LibraryFails", {2}, 1, "drive is offline", "drive is offline"},
                      NasFailureCase{"SeveralArchiveFiles", {2}, 2, nullptr,
                                     "NAS auxcopy for multiple archive files is not supported. "},
                      NasFailureCase{"NoDestination", {}, 1, nullptr, "No destination copy for the NAS auxcopy."}),
    [](const ::testing::TestParamInfo<NasFailureCase>& i) { return std::string(i.param.name); });

TEST_F(CopyTest, AQuitDuringALongNasChunkEndsItsCopy) {
  Generate(OneFilePerChunk(2));
  // The copy of each chunk stalls after two tags, as a long transfer would;
  // only the quit flag ends the stall early.
  NasSimulator::Instance().SlowCopyAfterTags(2, 20000);
  Queue(ListOf(chunks, {2}, {}, kRawFormat, kNas, {1}));

  bool stopped = false;
  const int64_t state = Run({2}, kNas, {1}, [&] {
    if (!stopped && NasSimulator::Instance().CopyWaiting()) {
      controller->StopAllWorkers();
      stopped = true;
    }
  });

  EXPECT_TRUE(stopped);
  EXPECT_EQ(state, kFailed);
  const std::vector<NasCopyCall> calls = NasSimulator::Instance().CopyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].stoppedByQuit);
  EXPECT_EQ(calls[0].result, 0);
  EXPECT_TRUE(Held(2).empty());
  EXPECT_TRUE(ReportedErrors().empty());  // a copy ended by a quit records no error
  EXPECT_TRUE(capture.contains("Quit Flag is set during proceessdata"));
}

TEST_F(CopyTest, TheDataReaderIsReplacedSafelyWhileThePipelineCollectsCounters) {
  // Every chunk needs the other reader kind than the one before, and the
  // pipeline asks the worker for its counters all the time on its own thread.
  Generate(OneFilePerChunk(12));
  PipelineSimulator::Instance().SetCounterPollMs(1);
  MMChunkList list = ListOf(chunks, {2});
  for (size_t i = 1; i < list.chunks.size(); i += 2) list.chunks[i].archFiles[0].flags = 0x14;
  Queue(list);

  ASSERT_EQ(Run({2}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2));
  EXPECT_EQ(DataMoverSimulator::Instance().KindsMade().size(), chunks.size());
  EXPECT_EQ(DataMoverSimulator::Instance().Live(), 0u);
}

}  // namespace
}  // namespace copytest
