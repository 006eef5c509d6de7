// Data verification of a NAS-attached copy: raw-format chunks are validated
// by the NAS copy library on the device, other chunks are read and checked,
// and the data mover is closed before each NAS chunk and made again after.
#include <string>
#include <vector>

#include "platform/nas/NasAuxCopy.h"
#include "platform/pipeline/ZRDecodeModules.h"
#include "platform/sample/SampleDamage.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

// Runs a verification job over four generated sample chunks against simulators and then checks
// what those singletons recorded. SetUp writes the chunks to the source mount path and keeps their
// descriptions in m_chunks. Script turns these into the chunk list and stream allocation that the
// job receives, so it has to run after SetUp and before Launch. Faults and damage are also put in
// place before Launch, and results are read once RunToIdle has returned.
const int kVerificationJob = 106;
const uint64_t kNasPoolType = 3;
const uint64_t kRawFormat = 0x80;

class VerifyNasTest : public WholeCopyJobTest {
 protected:
  void SetUp() override {
    WholeCopyJobTest::SetUp();
    DecodeModuleFaults::Instance().Reset();
    ZRChunkStore::Instance().SetCopyMountPath(kSource, MountPath(kSource));
    SampleDataOptions o;
    o.volumeId = 101;
    o.firstChunkId = 10001;
    o.firstArchFileId = 1001;
    o.numChunks = 4;
    // One archive file per chunk, none spanning chunks, is what lets Script describe a whole chunk
    // by parts[0] alone.
    o.archFilesPerChunk = 1;
    o.archFileSpansChunks = false;
    o.maxPayload = 60000;
    std::string error;
    ASSERT_EQ(0, SampleDataGenerator::Generate(MountPath(kSource), o, &m_chunks, &error)) << error;
  }
  // One stream over the generated chunks; raw[i] makes chunk i a NAS chunk,
  // extraArchFile[i] gives it a second archive-file record.
  void Script(const std::vector<bool>& raw, const std::vector<bool>& extraArchFile = {}) {
    // raw is indexed without a bounds check, so it needs an entry for each of the four chunks.
    m_streams = {StreamSpec{1, "ma-one", {}, 0}};
    MMChunkList list;
    list.srcDrivePoolType = kNasPoolType;
    for (size_t i = 0; i < m_chunks.size(); ++i) {
      const SampleChunk& c = m_chunks[i];
      MMChunk m;
      m.chunkId = c.chunkId;
      m.volumeId = c.volumeId;
      m.ostrCellId = 1;
      m.physSize = c.physSize;
      m.logicalSize = c.logicalSize;
      // extraArchFile may be shorter than the chunk list: chunks past its end get one record, so
      // {true} doubles the first chunk only.
      const size_t records = i < extraArchFile.size() && extraArchFile[i] ? 2 : 1;
      for (size_t r = 0; r < records; ++r) {
        const SampleArchFilePart& p = c.parts[0];
        MMArchFile af;
        // The second record covers the same bytes as the first and differs only in its id, for
        // example 1101 beside 1001.
        af.archFileId = p.archFileId + r * 100;
        af.chunkNumber = 1;
        af.physOffset = p.physOffset;
        af.physSize = p.physSize;
        af.logicalOffset = p.logicalOffset;
        af.logicalSize = p.logicalSize;
        // This flag is all that sets a NAS chunk apart here; the pool type is the same for the
        // whole list.
        af.flags = raw[i] ? kRawFormat : 0;
        MMTargetCopy t;
        t.copyId = kSource;
        af.targets.push_back(t);
        m.archFiles.push_back(af);
      }
      list.chunks.push_back(m);
    }
    MMSimulator::Instance().QueueChunkList(kJobId, 1, list);
    CopyStreamPair pair;
    pair.iReaderId = 1;
    pair.srcStream = Info(kSource, "ma-one", 1, SourceRc(1), kNasPoolType);
    MMSimulator::Instance().SetAllocatedStreams(kJobId, {pair});
  }
  struct Status {
    uint64_t chunk;
    int64_t errorClass;
    std::string text;
  };
  // Flattens the reports in call, reader and status order, so tests can match chunks by position.
  std::vector<Status> Statuses() {
    std::vector<Status> out;
    for (const MMPerReaderReportCall& call : MMSimulator::Instance().PerReaderReportCalls())
      for (const MMReaderReport& r : call.readers)
        for (const AM_ChunkHandler_VolChunkMsg& s : r.statuses)
          out.push_back(Status{s.chunkId, int64_t(s.errorCode), s.errorString});
    return out;
  }
  std::vector<SampleChunk> m_chunks;
};

TEST_F(VerifyNasTest, AlternatingChunksAreValidatedOnTheDeviceOrReadWithAFreshDataMover) {
  Script({true, false, true, false});
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  const std::vector<NasCopyCall> calls = NasSimulator::Instance().ValidateCalls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(m_chunks[0].chunkId, calls[0].chunkId);
  EXPECT_EQ(m_chunks[2].chunkId, calls[1].chunkId);
  for (const NasCopyCall& c : calls) {
    EXPECT_EQ(uint64_t(kJobId), c.jobId);
    // Verification has no second copy: the source stands as its own destination, and the
    // destination RC id stays 0.
    EXPECT_EQ(kSource, c.srcCopyId);
    EXPECT_EQ(kSource, c.destCopyId);
    EXPECT_EQ(101u, c.srcVolumeId);
    EXPECT_EQ(SourceRc(1), c.srcRCId);
    EXPECT_EQ(0u, c.destRCId);
    EXPECT_EQ(1u, c.numArchFiles);
    EXPECT_TRUE(c.eventLogGiven);
    EXPECT_EQ(1, c.result);
  }
  EXPECT_EQ(2u, NasSimulator::Instance().Count("unMountUnreserveVol"));
  // Each ordinary chunk after a NAS chunk had a data mover made for it.
  EXPECT_EQ(2u, DataMoverSimulator::Instance().KindsMade().size());
  // Chunk 2 goes to the library after chunk 1 was read, so at least one media close is due; the
  // exact number is left open.
  EXPECT_GE(DataMoverSimulator::Instance().CallCount(kDMOpCloseMedia), 1u);
  // Only the ordinary chunks are reported, both good.
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(m_chunks[1].chunkId, statuses[0].chunk);
  EXPECT_EQ(m_chunks[3].chunkId, statuses[1].chunk);
  for (const Status& s : statuses) EXPECT_EQ(0, s.errorClass);
  EXPECT_EQ(7, StreamCompletes()[int64_t(SourceRc(1))]);
}

struct NasFailureCase {
  const char* name;
  bool twoArchFiles;
  const char* injected;  // the library's failure reason, or null
  bool damage;           // a tag of the chunk garbled on the device
  size_t validations;
  const char* text;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const NasFailureCase& c, std::ostream* os) { *os << c.name; }

class NasFailure : public VerifyNasTest, public ::testing::WithParamInterface<NasFailureCase> {};

// All four chunks are raw but only the first is faulty, so a single status and at most one
// validation show that the job stops there instead of going on to the other three.
TEST_P(NasFailure, FailsTheChunkWithClass3AndItsReason) {
  const NasFailureCase c = GetParam();
  if (c.injected != nullptr) NasSimulator::Instance().FailValidateAt(1, c.injected);
  if (c.damage) {
    std::string error;
    // The garbling changes the stored chunk itself, so the failure has to come from validation
    // really reading the tags.
    ASSERT_EQ(0, SampleDamage::Apply(MountPath(kSource), 101, m_chunks[0].chunkId, "compressed", &error)) << error;
  }
  Script({true, true, true, true}, {c.twoArchFiles});
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  // Zero for two archive files: the chunk is refused before the library is called. The other cases
  // fail inside the first call, giving 1.
  EXPECT_EQ(c.validations, NasSimulator::Instance().ValidateCalls().size());
  const std::vector<Status> statuses = Statuses();
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ(m_chunks[0].chunkId, statuses[0].chunk);
  EXPECT_EQ(3, statuses[0].errorClass);
  EXPECT_EQ(c.text, statuses[0].text);
  // 7 is what the stream completes with in the good run above, so a failed chunk must not end in
  // it.
  EXPECT_NE(7, StreamCompletes()[int64_t(SourceRc(1))]);
}

// The last argument names each test after its case, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, NasFailure,
    ::testing::Values(
        NasFailureCase{"TwoArchiveFiles", true, nullptr, false, 0, "NAS auxcopy for multiple archive files is not supported"},
        NasFailureCase{"LibraryFailure", false, "drive offline", false, 1, "drive offline"},
        NasFailureCase{"DamagedTagOnTheDevice", false, nullptr, true, 1, "A tag does not match its CRC."}),
    [](const ::testing::TestParamInfo<NasFailureCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
