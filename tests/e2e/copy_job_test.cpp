// Whole copy jobs in one process: generated data is copied by real
// coordinator, controllers and workers to destination copies, and what every
// destination holds is checked independently of the writer.
#include "tests/e2e/TagWalk.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

struct KindCase {
  const char* name;
  int jobType;
  uint64_t destPoolType;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class CopyJobKinds : public WholeCopyJobTest, public ::testing::WithParamInterface<KindCase> {};

// Two streams on two media servers, each to two destination copies, with a
// raw buffer small enough that chunks span many buffers (but large enough for
// the largest tag).
TEST_P(CopyJobKinds, EveryDestinationHoldsExactlyTheSourceTagsInOrder) {
  PipelineSimulator::Instance().SetRawBufferSize(128 * 1024);
  const uint64_t pool = GetParam().destPoolType;
  Prepare({{1, "ma-one", {2, 3}, 5, pool}, {2, "ma-two", {2, 3}, 4, pool}});
  Launch(GetParam().jobType);
  ASSERT_TRUE(RunToIdle()) << "the job did not end";

  EXPECT_EQ(std::vector<int64_t>{1}, PhaseResults());
  EXPECT_EQ((std::map<int64_t, int64_t>{{1002, 7}, {1003, 7}, {2002, 7}, {2003, 7}}), StreamCompletes());
  for (uint64_t copy : {2, 3}) EXPECT_EQ("", CompareCopies(MountPath(kSource), MountPath(copy))) << "copy " << copy;
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(0u, PipelineSimulator::Instance().WritersLive());
  EXPECT_EQ(0u, DataMoverSimulator::Instance().Live());
  // Data that is not in raw format takes the ordinary copy path also to a
  // NAS drive pool: the NAS copy library is not used.
  EXPECT_TRUE(NasSimulator::Instance().CopyCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyJobKinds,
                         ::testing::Values(KindCase{"AuxiliaryCopy", 104, 0}, KindCase{"MediaRefresh", 127, 0},
                                           KindCase{"AuxiliaryCopyToNAS", 104, 3}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// A destination whose pipeline fails mid-stream is dropped and its stream
// handed back as failed; the other destination still gets everything; the
// data left to copy makes the job manager fail the phase.
TEST_F(WholeCopyJobTest, ADestinationThatFailsIsDroppedAndThePhaseFails) {
  PipelineSimulator::Instance().SetRawBufferSize(128 * 1024);
  PipelineSimulator::Instance().FailAt(kPLOpWrite, 3, 4);
  Prepare({{1, "ma-one", {2, 3}, 4}});
  Launch(104);
  ASSERT_TRUE(RunToIdle()) << "the job did not end";

  EXPECT_EQ(std::vector<int64_t>{2}, PhaseResults());
  EXPECT_EQ((std::map<int64_t, int64_t>{{1002, 7}, {1003, 2}}), StreamCompletes());
  EXPECT_EQ("", CompareCopies(MountPath(kSource), MountPath(2)));
  EXPECT_NE("", CompareCopies(MountPath(kSource), MountPath(3)));
  // The failed destination's resources went back once.
  int freed = 0;
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "freeStreams")) freed += c.args[0] == 1003;
  EXPECT_EQ(1, freed);
  EXPECT_EQ(0u, PipelineSimulator::Instance().WritersLive());
}

// A tag larger than a raw buffer cannot be copied: its chunk fails and is
// reported so, the stream goes on, and the job does not end as a success.
TEST_F(WholeCopyJobTest, AChunkWhoseTagCannotFitABufferFailsAndThePhaseFails) {
  PipelineSimulator::Instance().SetRawBufferSize(64 * 1024);  // the data holds tags of 96 KiB
  Prepare({{1, "ma-one", {2}, 4}});
  Launch(104);
  ASSERT_TRUE(RunToIdle()) << "the job did not end";

  EXPECT_FALSE(FailedChunks().empty());
  EXPECT_EQ(std::vector<int64_t>{2}, PhaseResults());
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
}

}  // namespace
}  // namespace e2e
