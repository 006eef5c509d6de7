// Synthetic-full jobs end to end: every object the index lists for the
// archive files of the chunks is restored, once, into the destination copy,
// page by page from each archive file's restart object number.
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "platform/index/IdxBrowseClient.h"
#include "platform/index/SampleIndex.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "tests/e2e/TagWalk.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

const int kSynthFullJob = 14;
const uint64_t kDest = 2;
const uint64_t kDataType = 33;

class SynthFullJobTest : public WholeCopyJobTest {
 protected:
  void SetUp() override {
    WholeCopyJobTest::SetUp();
    IndexSimulator::Instance().Reset();
    RestoreSimulator::Instance().Reset();
    ZRChunkStore::Instance().SetCopyMountPath(kSource, MountPath(kSource));
    ZRChunkStore::Instance().SetCopyMountPath(kDest, MountPath(kDest));
    RestoreSimulator::Instance().SetDestinationCopy(1, kDest);
    m_streams = {StreamSpec{1, "ma-one", {kDest}, 0}};
  }
  // Generated data of `chunks` chunks, indexed; with `spans`, the last
  // archive file of a chunk runs on into the next one.
  void Generate(uint32_t chunks, bool spans = false) {
    SampleDataOptions o;
    o.volumeId = 101;
    o.firstChunkId = 10001;
    o.firstArchFileId = 1001;
    o.numChunks = chunks;
    o.archFileSpansChunks = spans;
    o.maxPayload = 20000;
    std::string error;
    ASSERT_EQ(0, SampleDataGenerator::Generate(MountPath(kSource), o, &m_chunks, &error)) << error;
    ASSERT_EQ(0, IndexSampleChunks(MountPath(kSource), m_chunks, 1, &error)) << error;
  }
  // Chunk lists of `perList` chunks (all in one by default), one chunk per
  // entry, each naming the archive files given with their restart object
  // numbers.
  void Queue(const std::vector<std::vector<std::pair<uint64_t, int64_t>>>& chunks, size_t perList = 0) {
    MMChunkList list;
    uint64_t chunkId = 500;
    for (const auto& afs : chunks) {
      if (perList != 0 && list.chunks.size() == perList) {
        MMSimulator::Instance().QueueChunkList(kJobId, 1, list);
        list = MMChunkList();
      }
      MMChunk m;
      m.chunkId = ++chunkId;
      m.volumeId = 101;
      m.ostrCellId = 1;
      m.text = "subclient-one";
      for (const auto& a : afs) {
        MMArchFile af;
        af.archFileId = a.first;
        af.chunkNumber = 1;
        af.logicalOffset = a.second;  // the restart object number
        af.appId = kDataType;
        af.dataAgentType = kDataType;
        MMTargetCopy t;
        t.copyId = kDest;
        af.targets.push_back(t);
        m.archFiles.push_back(af);
      }
      list.chunks.push_back(m);
    }
    MMSimulator::Instance().QueueChunkList(kJobId, 1, list);
  }
  void Allocate() {
    CopyStreamPair pair;
    pair.iReaderId = 1;
    pair.srcStream = Info(kSource, "ma-one", 1, SourceRc(1));
    pair.destStreams.push_back(Info(kDest, "ma-one", 1, DestRc(1, kDest)));
    MMSimulator::Instance().SetAllocatedStreams(kJobId, {pair});
  }
  // The job manager's launch, with the job's subclient.
  void LaunchSynthFull() {
    typedef ZrEntities::SubClientEntity S;
    S sub;
    sub.setint64(S::kSubClientId, 11);
    sub.setint64(S::kBackupSetId, 12);
    sub.setint64(S::kInstanceId, 13);
    sub.setint64(S::kClientId, 14);
    sub.setint64(S::kOstrCellId, 0);
    Launch(kSynthFullJob, &sub);
  }
  // The stream state the worker of `reader` sent to the coordinator (its
  // wire status 4, 5, 6 stands for 7, 8, 9).
  int SentState(int reader) {
    const long tag = MediaManager::JobReplStreamStatusReq::kTagId;
    int state = -1;
    for (const ZROnDemandLauncher::Launch& l : ZROnDemandLauncher::Instance().Launches())
      for (const CZrNetworkServer::CallRecord& c : CZrNetworkServer::Instance().Calls(l.farEnd)) {
        if (c.op != CZrNetworkServer::CallRecord::kSend || c.tagId != tag || !c.ok) continue;
        std::unique_ptr<TqMessageBase> m(XMLDecoder::unSerialize(c.text, nullptr));
        if (!m || m->getint64(MediaManager::JobReplStreamStatusReq::kReaderId) != reader) continue;
        const int64_t wire = m->getint64(MediaManager::JobReplStreamStatusReq::kStatus);
        if (wire >= 4 && wire <= 6) state = static_cast<int>(wire + 3);
      }
    return state;
  }
  std::vector<uint64_t> PagedArchFiles() {
    std::vector<uint64_t> out;
    for (const IndexPageCall& p : IndexSimulator::Instance().Pages()) out.push_back(std::stoull(p.archFileText));
    return out;
  }
  std::vector<SampleChunk> m_chunks;
};

TEST_F(SynthFullJobTest, EveryIndexedObjectLandsInTheDestinationCopy) {
  Generate(3);
  std::vector<std::vector<std::pair<uint64_t, int64_t>>> chunks;
  for (const SampleChunk& c : m_chunks) {
    chunks.emplace_back();
    for (const SampleArchFilePart& p : c.parts) chunks.back().push_back({p.archFileId, 0});
  }
  Queue(chunks);
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ("", CompareCopies(MountPath(kSource), MountPath(kDest)));
  EXPECT_EQ(7, SentState(1));
  // The restore library is set up once per stream, not once per chunk.
  const std::vector<RestoreInitCall> inits = RestoreSimulator::Instance().Inits();
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ("subclient-one", inits[0].subclient);
  EXPECT_EQ((std::vector<std::string>{"/"}), inits[0].paths);
  EXPECT_EQ(0x200, inits[0].flags);
  EXPECT_EQ(14, inits[0].sourceClientId);
  EXPECT_EQ(int(kDataType), inits[0].dataType);
  EXPECT_TRUE(inits[0].odsMode);
  EXPECT_EQ("UseIndexingV2=1;", inits[0].extendedOptions);
  EXPECT_EQ(1u, RestoreSimulator::Instance().Count("finalize"));
}

// The browse request and the queries carry the kinds, tag ids and field
// numbers the index service reads.
TEST_F(SynthFullJobTest, TheBrowseRequestAndQueriesCarryTheIndexServicesFields) {
  Generate(1);
  IndexSimulator::Instance().SetCaseManagerClient(14);
  Queue({{{m_chunks[0].parts[0].archFileId, 0}}});
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  std::unique_ptr<TqMessageBase> request(XMLDecoder::unSerialize(IndexSimulator::Instance().LastRequestText(), nullptr));
  ASSERT_NE(nullptr, request);
  using namespace databrowse;
  EXPECT_EQ(BrowseRequest::kTagId, request->getTagID());
  EXPECT_EQ(100, request->getBase1());
  EXPECT_EQ(92, request->getBase2());
  TqMessageBase* entity = Obj(*request, BrowseRequest::kEntity, false, 0, 0);
  ASSERT_NE(nullptr, entity);
  EXPECT_EQ(0x128C0C7A, entity->getTagID());
  EXPECT_EQ(18, entity->getBase1());
  EXPECT_EQ(46, entity->getBase2());
  EXPECT_EQ(12, GetInt(*entity, BrowseEntity::kBackupSetId));
  EXPECT_EQ(11, GetInt(*entity, BrowseEntity::kSubClientId));
  EXPECT_EQ(2, GetInt(*entity, BrowseEntity::kOstrCellId));  // an OstrCell id of 0 becomes 2
  EXPECT_EQ(14, GetInt(*entity, BrowseEntity::kSrcClientId));
  EXPECT_EQ(int64_t(kDataType), GetInt(*entity, BrowseEntity::kAppType));
  EXPECT_EQ(13, GetInt(*entity, BrowseEntity::kInstanceId));
  TqMessageList* paths = List(*request, BrowseRequest::kPaths, false);
  ASSERT_TRUE(paths != nullptr && paths->size() == 1);
  EXPECT_EQ(0x640305EF, paths->at(0)->getTagID());
  EXPECT_EQ("/", GetText(*paths->at(0), BrowsePath::kPath));
  TqMessageBase* options = Obj(*request, BrowseRequest::kOptions, false, 0, 0);
  ASSERT_NE(nullptr, options);
  EXPECT_EQ(0x64841894, options->getTagID());
  EXPECT_EQ(1, GetInt(*options, BrowseOption::kFlag35));
  EXPECT_TRUE(options->hasField(BrowseOption::kFlag3));
  EXPECT_EQ(1, GetInt(*options, BrowseOption::kCaseManager));  // a Case Manager pseudo-client
  const std::vector<IndexPageCall> pages = IndexSimulator::Instance().Pages();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(std::to_string(m_chunks[0].parts[0].archFileId), pages[0].archFileText);
  EXPECT_EQ(0, pages[0].first);
  EXPECT_EQ(1000, pages[0].size);
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

TEST_F(SynthFullJobTest, RepeatedEntriesRestoreTheirArchiveFileOnceAndARestartGoesOnFromItsNumber) {
  Generate(1);
  const uint64_t a = m_chunks[0].parts[0].archFileId;
  const uint64_t b = m_chunks[0].parts[1].archFileId;
  // Enough objects for a restart at 500 and pages of 10.
  std::vector<IndexObject> many(503);
  IndexSimulator::Instance().SetObjects(b, many);
  ZRPlatformInfo::SetOverride("RovarUreru", "RestoreVectorQueryPageSize", 10);
  Queue({{{a, 0}, {a, 0}, {b, 500}}});
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  std::vector<uint64_t> paged = PagedArchFiles();
  paged.erase(std::unique(paged.begin(), paged.end()), paged.end());
  EXPECT_EQ((std::vector<uint64_t>{a, b}), paged);
  const std::vector<RestoredObject> restored = RestoreSimulator::Instance().Restored();
  std::vector<int64_t> numbersOfB;
  size_t ofA = 0;
  for (const RestoredObject& r : restored) {
    if (r.archFileId == b) numbersOfB.push_back(r.objectNumber);
    if (r.archFileId == a) ++ofA;
  }
  EXPECT_EQ(m_chunks[0].parts[0].numTags, ofA);
  EXPECT_EQ((std::vector<int64_t>{501, 502, 503}), numbersOfB);
  for (const IndexPageCall& p : IndexSimulator::Instance().Pages()) {
    EXPECT_EQ(10, p.size);
    if (p.archFileText == std::to_string(b)) {
      EXPECT_GE(p.first, 500);
    }
  }
}

// An archive file that runs on into the next chunk is restored whole where
// it is first met; the media manager hands out its part in the next chunk
// with the restart object number past its last object, so that part restores
// nothing again, whether the next chunk comes in the same list or the next.
class RunOnArchiveFile : public SynthFullJobTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RunOnArchiveFile, IsRestoredOnce) {
  Generate(3, true);
  std::vector<std::vector<std::pair<uint64_t, int64_t>>> chunks;
  std::set<uint64_t> met;
  for (const SampleChunk& c : m_chunks) {
    chunks.emplace_back();
    for (const SampleArchFilePart& p : c.parts) {
      const bool first = met.insert(p.archFileId).second;
      chunks.back().push_back(
          {p.archFileId, first ? 0 : static_cast<int64_t>(IndexSimulator::Instance().ObjectCount(p.archFileId))});
    }
  }
  ASSERT_EQ(m_chunks[1].parts.front().archFileId, m_chunks[0].parts.back().archFileId);
  Queue(chunks, GetParam());
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(7, SentState(1));
  std::map<uint64_t, std::vector<int64_t>> numbers;
  for (const RestoredObject& r : RestoreSimulator::Instance().Restored()) numbers[r.archFileId].push_back(r.objectNumber);
  ASSERT_EQ(met.size(), numbers.size());
  for (uint64_t a : met) {
    std::vector<int64_t> once(IndexSimulator::Instance().ObjectCount(a));
    std::iota(once.begin(), once.end(), 1);
    EXPECT_EQ(once, numbers[a]) << "archive file " << a;
  }
  EXPECT_EQ("", CompareCopies(MountPath(kSource), MountPath(kDest)));
}

INSTANTIATE_TEST_SUITE_P(ChunksPerList, RunOnArchiveFile, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return std::string(i.param == 1 ? "AListPerChunk" : "OneList");
                         });

TEST_F(SynthFullJobTest, APageWithoutObjectsEndsTheArchiveFile) {
  Generate(1);
  IndexSimulator::Instance().SetEmptyPageAtEnd(true);
  Queue({{{m_chunks[0].parts[0].archFileId, 0}, {m_chunks[0].parts[1].archFileId, 0}}});
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(m_chunks[0].parts[0].numTags + m_chunks[0].parts[1].numTags, RestoreSimulator::Instance().Restored().size());
  EXPECT_EQ(7, StreamCompletes()[int64_t(DestRc(1, kDest))]);
}

// A chunk that names no archive file stops the stream on an error (the
// base's rule for every worker): the stream did not complete, whatever the
// objects restored before it, and the error reaches the media manager.
TEST_F(SynthFullJobTest, AStreamStoppedByAnErrorDoesNotComplete) {
  Generate(1);
  Queue({{{m_chunks[0].parts[0].archFileId, 0}}, {}, {{m_chunks[0].parts[1].archFileId, 0}}});
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(m_chunks[0].parts[0].numTags, RestoreSimulator::Instance().Restored().size());
  EXPECT_EQ(8, SentState(1));
  bool reported = false;
  for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
    for (const MMReportedEntry& e : call.entries)
      for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports)
        reported = reported || (r.m_ullError == 3 && std::string(r.m_szErrorString) == "Chunk has no archive files.");
  EXPECT_TRUE(reported);
}

struct IndexErrorCase {
  const char* name;
  int64_t code;
  bool flagSet;
  int state;  // the stream state the worker sent
};
void PrintTo(const IndexErrorCase& c, std::ostream* os) { *os << c.name; }

class IndexError : public SynthFullJobTest, public ::testing::WithParamInterface<IndexErrorCase> {};

TEST_P(IndexError, FailsTheStreamAndAnInvalidRestoreVectorFailsTheJob) {
  const IndexErrorCase c = GetParam();
  Generate(1);
  IndexSimulator::Instance().ErrorAt(1, c.code);
  Queue({{{m_chunks[0].parts[0].archFileId, 0}}});
  Allocate();
  LaunchSynthFull();
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(c.flagSet, !JMSimulator::Instance().Calls(kJobId, "BkpJob.setIndexingFailureFlag").empty());
  EXPECT_TRUE(RestoreSimulator::Instance().Restored().empty());
  EXPECT_EQ(c.state, SentState(1));
  bool reported = false;
  for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
    for (const MMReportedEntry& e : call.entries)
      for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports)
        reported = reported || (r.m_ullError == 6 && std::string(r.m_szErrorString) == "Cannot copy data.");
  EXPECT_TRUE(reported);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexError,
                         ::testing::Values(IndexErrorCase{"InvalidRestoreVector", 22, true, 9},
                                           IndexErrorCase{"OtherIndexError", 5, false, 8}),
                         [](const ::testing::TestParamInfo<IndexErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
