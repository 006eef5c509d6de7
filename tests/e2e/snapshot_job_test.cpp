// Offline-snapshot copies end to end: the archive files of the chunks are
// gathered per primary snapshot job and each job's volumes are replicated
// once, when the next job's archive files come or at the end of the stream.
#include <string>
#include <vector>

#include "platform/snap/ZRSnapClientAPI.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

const int kAuxCopyJob = 104;
const uint64_t kSnapPoolType = 100001;

struct AF {
  uint64_t id;
  uint64_t backupJob;
  uint64_t snapJob;
  uint64_t extraFlags;
};

class SnapshotJobTest : public WholeCopyJobTest {
 protected:
  void SetUp() override {
    WholeCopyJobTest::SetUp();
    SnapSimulator::Instance().Reset();
  }
  // One stream of reader 1 from the snapshot copy to `destinations`, one
  // chunk list holding a chunk per entry of `chunks`.
  void Script(const std::vector<std::vector<AF>>& chunks, const std::vector<uint64_t>& destinations) {
    m_streams = {StreamSpec{1, "ma-one", destinations, 0}};
    MMChunkList list;
    list.srcDrivePoolType = kSnapPoolType;
    list.destDrivePoolTypes.assign(destinations.size(), 0);
    uint64_t chunkId = 700;
    for (const std::vector<AF>& afs : chunks) {
      MMChunk m;
      m.chunkId = ++chunkId;
      m.volumeId = 9;
      m.ostrCellId = 4;
      m.physSize = 1;
      m.logicalSize = 1;
      for (const AF& a : afs) {
        MMArchFile af;
        af.archFileId = a.id;
        af.chunkNumber = 1;
        af.backupJobId = a.backupJob;
        af.snapJobId = a.snapJob;
        af.extraFlags = a.extraFlags;
        af.physSize = 1;
        for (uint64_t d : destinations) {
          MMTargetCopy t;
          t.copyId = d;
          af.targets.push_back(t);
        }
        m.archFiles.push_back(af);
      }
      list.chunks.push_back(m);
    }
    MMSimulator::Instance().QueueChunkList(kJobId, 1, list);
    CopyStreamPair pair;
    pair.iReaderId = 1;
    pair.srcStream = Info(kSource, "ma-one", 1, SourceRc(1), kSnapPoolType);
    for (uint64_t d : destinations) pair.destStreams.push_back(Info(d, "ma-one", 1, DestRc(1, d)));
    MMSimulator::Instance().SetAllocatedStreams(kJobId, {pair});
  }
  // The error classes and texts reported for the reader's chunks.
  std::vector<std::pair<uint64_t, std::string>> Errors() {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
      for (const MMReportedEntry& e : call.entries)
        for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports)
          if (r.m_ullError != 0) out.push_back({r.m_ullError, r.m_szErrorString});
    return out;
  }
  static std::vector<int> Volumes(const SnapReplication& r) {
    std::vector<int> out;
    for (const SMVolumeInfo& v : r.volumes) out.push_back(v.archFileId);
    return out;
  }
};

TEST_F(SnapshotJobTest, EachPrimarySnapshotJobIsReplicatedOnceWithItsVolumes) {
  // J1, J1, J2: J1 by its backup job id; J2 by a 0x200 archive file whose
  // snapshot word is 0 (its backup job id counts) and by its snapshot word.
  Script({{{11, 501, 0, 0}}, {{12, 501, 0, 0}}, {{13, 502, 0, 0x200}, {14, 900, 502, 0x200}}}, {2});
  Launch(kAuxCopyJob);
  ASSERT_TRUE(RunToIdle());
  const std::vector<SnapReplication> reps = SnapSimulator::Instance().Replications();
  ASSERT_EQ(2u, reps.size());
  EXPECT_EQ(501u, reps[0].snapJobId);
  EXPECT_EQ((std::vector<int>{11, 12}), Volumes(reps[0]));
  EXPECT_EQ(502u, reps[1].snapJobId);
  EXPECT_EQ((std::vector<int>{13, 14}), Volumes(reps[1]));
  for (const SnapReplication& r : reps) {
    EXPECT_EQ(kJobId, r.jobId);
    EXPECT_EQ(2u, r.copyParam);
    EXPECT_EQ(1, r.copyParamType);
    EXPECT_EQ(0x104000u, r.flags);
    EXPECT_EQ(int(kSource), r.volumes[0].copyId);
    EXPECT_EQ(4, r.volumes[0].ostrCellId);
  }
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(7, StreamCompletes()[int64_t(DestRc(1, 2))]);
}

TEST_F(SnapshotJobTest, AFailedReplicationIsAClass3ErrorAndTheStreamFails) {
  Script({{{11, 501, 0, 0}}, {{12, 502, 0, 0}}}, {2});
  SnapSimulator::Instance().FailAt(2, 71, "snapshot engine unreachable");
  Launch(kAuxCopyJob);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(2u, SnapSimulator::Instance().Count());
  const auto errors = Errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(3u, errors[0].first);
  EXPECT_EQ("Failed to create replica snaps for primary snap job[502] [snapshot engine unreachable]", errors[0].second);
  EXPECT_NE(7, StreamCompletes()[int64_t(DestRc(1, 2))]);
}

TEST_F(SnapshotJobTest, ASecondDestinationCopyIsRefusedWithAnError) {
  Script({{{11, 501, 0, 0}}}, {2, 3});
  Launch(kAuxCopyJob);
  ASSERT_TRUE(RunToIdle());
  const auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(3u, errors[0].first);
  EXPECT_NE(std::string::npos, errors[0].second.find("target copy"));
  EXPECT_NE(7, StreamCompletes()[int64_t(DestRc(1, 2))]);
}

TEST_F(SnapshotJobTest, AStreamWithoutChunksReplicatesNothing) {
  Script({}, {2});
  Launch(kAuxCopyJob);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(0u, SnapSimulator::Instance().Count());
  EXPECT_EQ(7, StreamCompletes()[int64_t(DestRc(1, 2))]);
}

}  // namespace
}  // namespace e2e
