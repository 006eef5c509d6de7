// Data-verification jobs end to end: every chunk of the source copy is read
// back and checked, clean and damaged chunks are reported per chunk, bad
// chunks are stored, and the streams go on past every kind of damage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/datamover/MMS2BaseError.h"
#include "platform/pipeline/ZRDecodeModules.h"
#include "platform/sample/SampleDamage.h"
#include "platform/storage/ZRChunkStore.h"
#include "replicators/ZRMADataVerificationODS.h"
#include "tests/e2e/TagDamage.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

const int kVerificationJob = 106;

struct Status {
  uint64_t chunk;
  int64_t errorClass;
  int64_t code;
  std::string text;
  uint64_t physSize;
  uint64_t logicalSize;
};

class VerifyJobTest : public WholeCopyJobTest {
 protected:
  void SetUp() override {
    WholeCopyJobTest::SetUp();
    DecodeModuleFaults::Instance().Reset();
    m_encryptedEvery = 3;
    // Tags as a backup pipeline writes them: each fits one 64 KiB read.
    m_maxPayload = 60000;
  }
  void Damage(int reader, int chunkNo, const char* kind) {
    std::string error;
    ASSERT_EQ(0, SampleDamage::Apply(MountPath(kSource), 100 + uint64_t(reader), ChunkId(reader, chunkNo), kind,
                                     &error))
        << error;
  }
  static uint64_t ChunkId(int reader, int chunkNo) { return uint64_t(reader) * 10000 + uint64_t(chunkNo); }
  // Every chunk status the controllers sent to the media manager, per reader.
  std::map<uint64_t, std::vector<Status>> Statuses() {
    std::map<uint64_t, std::vector<Status>> out;
    for (const MMPerReaderReportCall& call : MMSimulator::Instance().PerReaderReportCalls())
      for (const MMReaderReport& r : call.readers)
        for (const AM_ChunkHandler_VolChunkMsg& s : r.statuses)
          out[r.part.m_ullReaderId].push_back(Status{s.chunkId, int64_t(s.errorCode), int64_t(s.mmErrorCode),
                                                     s.errorString, s.m_ullPhysicalSize, s.m_ullLogicalSize});
    return out;
  }
  std::map<uint64_t, int> FinalStates() {
    std::map<uint64_t, int> out;
    for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "streamComplete")) out[uint64_t(c.args[0])] = int(c.args[1]);
    return out;
  }
};

TEST_F(VerifyJobTest, CleanChunksAreReportedGoodWithTheirSizesAndProgress) {
  Prepare({{1, "ma-one", {}, 4}, {2, "ma-one", {}, 3}});
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  std::map<uint64_t, std::vector<Status>> statuses = Statuses();
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(4u, statuses[1].size());
  EXPECT_EQ(3u, statuses[2].size());
  for (auto& r : statuses)
    for (const Status& s : r.second) {
      EXPECT_EQ(0, s.errorClass) << s.chunk << " " << s.text;
      EXPECT_GT(s.physSize, 0u);
      EXPECT_GT(s.logicalSize, 0u);
    }
  for (int reader : {1, 2}) EXPECT_EQ(7, FinalStates()[SourceRc(reader)]) << reader;
  EXPECT_TRUE(DataMoverSimulator::Instance().BadChunks().empty());
  EXPECT_GE(JMSimulator::Instance().Calls(kJobId, "ArchCheck.addDataProcessed2").size(), 7u);
  EXPECT_EQ((std::vector<int64_t>{1}), PhaseResults());
}

// Generated data of the generator's own tag sizes (up to 96 KiB) and
// codings is clean: each coded tag fits one 64 KiB read, as a backup pipeline
// writes it, so no chunk of an undamaged copy is found bad.
TEST_F(VerifyJobTest, AnUndamagedCopyOfEveryTagSizeIsClean) {
  m_maxPayload = 0;
  m_compressedPercent = 50;
  Prepare({{1, "ma-one", {}, 6}});
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  const std::vector<Status> statuses = Statuses()[1];
  EXPECT_EQ(6u, statuses.size());
  for (const Status& s : statuses) EXPECT_EQ(0, s.errorClass) << s.chunk << " " << s.text;
  EXPECT_GT(DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kCryptData), 0);
}

struct DamageCase {
  const char* name;
  const char* damage;  // placed in chunk 2 of 3; null: none
  int failRead;        // the nth verification read fails (0: none)
  int readError;       // with this media error
  std::vector<std::pair<int64_t, int64_t>> chunk1, chunk2, chunk3;  // (class, code) statuses
  bool stored;         // chunk 2 stored as bad
  int64_t streamStatus;  // the job manager's status of the stream (7 completed, 2 failed)
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public VerifyJobTest, public ::testing::WithParamInterface<DamageCase> {};

// A chunk found bad ends the stream (the worker does not go on after content
// it cannot decode); a read error of any class is reported for its chunk and
// the stream goes on.
TEST_P(Damaged, IsReportedForItsChunkWithItsClassCodeAndText) {
  const DamageCase c = GetParam();
  Prepare({{1, "ma-one", {}, 3}});
  if (c.damage != nullptr) Damage(1, 2, c.damage);
  if (c.failRead != 0) DataMoverSimulator::Instance().FailAt(kDMOpVerifyRead, c.failRead, c.readError);
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());

  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> byChunk;
  std::map<uint64_t, std::string> texts;
  std::map<uint64_t, std::vector<Status>> statuses = Statuses();
  for (const Status& s : statuses[1]) {
    byChunk[s.chunk].push_back({s.errorClass, s.code});
    if (s.errorClass != 0) texts[s.chunk] = s.text;
    if (s.errorClass == 0) {
      EXPECT_GT(s.physSize, 0u);
    }
  }
  EXPECT_EQ(c.chunk1, byChunk[ChunkId(1, 1)]);
  EXPECT_EQ(c.chunk2, byChunk[ChunkId(1, 2)]);
  EXPECT_EQ(c.chunk3, byChunk[ChunkId(1, 3)]);
  const std::map<int64_t, const char*> expectedText = {
      {65103, "Unable to decrypt/uncompress data."}, {1208, "Premature End of chunk is reached"}};
  for (auto& t : texts) {
    for (auto& e : byChunk[t.first]) {
      auto it = expectedText.find(e.second);
      if (it != expectedText.end()) {
        EXPECT_EQ(it->second, t.second);
      }
      if (e.first == 6 && e.second == 0) {
        EXPECT_EQ("Cannot decrypt / uncompress data.", t.second);
      }
    }
  }
  const std::vector<uint64_t> bad = DataMoverSimulator::Instance().BadChunks();
  EXPECT_EQ(c.stored ? std::vector<uint64_t>{ChunkId(1, 2)} : std::vector<uint64_t>{}, bad);
  EXPECT_EQ(c.streamStatus, FinalStates()[SourceRc(1)]);
}

typedef std::vector<std::pair<int64_t, int64_t>> S;
INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        // The garbled payload fails its CRC: bad data on media, found by the read.
        DamageCase{"CorruptCompressedTag", "compressed", 0, 0, S{{0, 0}}, S{{6, kMMS2ErrBadDataOnMedia}}, S{{0, 0}},
                   false, 7},
        DamageCase{"CorruptEncryptedTag", "encrypted", 0, 0, S{{0, 0}}, S{{6, kMMS2ErrBadDataOnMedia}}, S{{0, 0}},
                   false, 7},
        DamageCase{"BadSignature", "signature", 0, 0, S{{0, 0}}, S{{6, 0}}, S{}, false, 2},
        DamageCase{"TruncatedChunk", "truncated", 0, 0, S{{0, 0}}, S{{0, 0}, {6, 1208}}, S{}, false, 2},
        DamageCase{"BadMedia", nullptr, 1, kMMS2ErrBadMedia, S{{16, kMMS2ErrBadMedia}}, S{{0, 0}}, S{{0, 0}}, false, 7},
        DamageCase{"BadDataOnMedia", nullptr, 1, kMMS2ErrBadDataOnMedia, S{{6, kMMS2ErrBadDataOnMedia}}, S{{0, 0}},
                   S{{0, 0}}, false, 7},
        DamageCase{"MediaOutsideLibrary", nullptr, 1, kMMS2ErrMediaOutsideLibrary, S{{19, kMMS2ErrMediaOutsideLibrary}},
                   S{{0, 0}}, S{{0, 0}}, false, 7},
        DamageCase{"OtherReadError", nullptr, 1, kMMS2ErrReadFailed, S{{17, kMMS2ErrReadFailed}}, S{{0, 0}}, S{{0, 0}},
                   false, 7}),
    [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// A read error that the stream went on after decides nothing for a later
// chunk: content found undecodable afterwards ends the stream as it does
// without the earlier error.
TEST_F(VerifyJobTest, AnEarlierReadErrorDoesNotKeepTheStreamGoingPastBadContent) {
  Prepare({{1, "ma-one", {}, 3}});
  Damage(1, 2, "signature");
  DataMoverSimulator::Instance().FailAt(kDMOpVerifyRead, 1, kMMS2ErrBadMedia);
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  std::map<uint64_t, std::vector<int64_t>> classes;
  const std::vector<Status> statuses = Statuses()[1];
  for (const Status& s : statuses) classes[s.chunk].push_back(s.errorClass);
  EXPECT_EQ((std::vector<int64_t>{16}), classes[ChunkId(1, 1)]);
  EXPECT_EQ((std::vector<int64_t>{6}), classes[ChunkId(1, 2)]);
  EXPECT_TRUE(classes[ChunkId(1, 3)].empty());
  EXPECT_EQ(2, FinalStates()[SourceRc(1)]);
}

// A FIFO in place of a chunk's file is bad data, never opened for reading
// (which would wait in open() for a writer for ever, out of the quit's
// reach): that chunk is reported bad data with the reason, and it is the
// only one skipped. The stream drops its chunk lists with it and starts over
// with a fresh one, which holds the chunks after it, in its own list or the
// next, whether or not that list had been fetched before: they are read, and
// good. The stream completes and the job ends. The lists are [1, 2] and [3];
// the parameter is the chunk that is a FIFO.
class FifoChunk : public VerifyJobTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(FifoChunk, IsBadDataAndTheOnlyChunkSkipped) {
  Prepare({{1, "ma-one", {}, 3}});
  const uint64_t bad = ChunkId(1, GetParam());
  const std::string fifo = ZRChunkStore::ChunkDataPath(MountPath(kSource), 101, bad);
  ASSERT_EQ(0, ::unlink(fifo.c_str()));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  Launch(kVerificationJob);
  const bool idle = RunToIdle();
  if (!idle) {
    // A reader blocked in open() is let go, so that the service can stop.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(idle) << "the job did not end";
  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> byChunk;
  const std::vector<Status> statuses = Statuses()[1];
  for (const Status& s : statuses) {
    byChunk[s.chunk].push_back({s.errorClass, s.code});
    if (s.chunk == bad) {
      EXPECT_NE(std::string::npos, s.text.find("not a regular file")) << s.text;
    }
  }
  typedef std::vector<std::pair<int64_t, int64_t>> S;
  for (uint64_t n = 1; n <= 3; ++n) {
    const uint64_t id = ChunkId(1, n);
    const S want = id == bad ? S{{6, kMMS2ErrNotRegularFile}} : S{{0, 0}};
    EXPECT_EQ(want, byChunk[id]) << "chunk " << n;
  }
  EXPECT_EQ(7, FinalStates()[SourceRc(1)]);
}

INSTANTIATE_TEST_SUITE_P(FirstOfAListAndLastOfAList, FifoChunk, ::testing::Values(1, 2));

// "AuxcopyDataVerfFlags" reaches the checker: with 0x4 nothing is decoded,
// so a garbled compressed payload without a CRC passes and only signatures
// are tested.
TEST_F(VerifyJobTest, TheVerificationFlagsReachTheChecker) {
  ZRPlatformInfo::SetOverride("RovarUreru", "AuxcopyDataVerfFlags", 0x4);
  Prepare({{1, "ma-one", {}, 3}});
  ASSERT_TRUE(DamageTagFile(ZRChunkStore::ChunkDataPath(MountPath(kSource), 101, ChunkId(1, 2)),
                            TagDamage::kUndecodableChunkIdBit));
  Damage(1, 3, "signature");
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  std::map<uint64_t, std::vector<int64_t>> classes;
  const std::vector<Status> statuses = Statuses()[1];
  for (const Status& s : statuses) classes[s.chunk].push_back(s.errorClass);
  EXPECT_EQ((std::vector<int64_t>{0}), classes[ChunkId(1, 2)]);
  EXPECT_EQ((std::vector<int64_t>{6}), classes[ChunkId(1, 3)]);
  EXPECT_EQ(0, DecodeModuleFaults::Instance().Calls(DecodeModuleFaults::kProcessTag));
}

// Damage placed by hand, each in the last chunk of a stream of its own, the
// tags' layout kept: exactly the damaged chunks are found bad, with class 6,
// every other chunk is good, and no chunk but a damaged one is stored bad.
// A tag whose header cannot be trusted does not choose the chunk stored bad.
TEST_F(VerifyJobTest, HandPlacedDamageIsFoundInExactlyTheDamagedChunks) {
  struct Case {
    const char* name;
    TagDamage kind;
    bool cut;  // the chunk file is cut inside a payload instead
  };
  const Case cases[] = {{"plain payload", TagDamage::kPlainPayload, false},
                        {"encrypted payload", TagDamage::kEncryptedPayload, false},
                        {"compressed payload", TagDamage::kCompressedPayload, false},
                        {"signature", TagDamage::kSignature, false},
                        {"chunk-id bit", TagDamage::kChunkIdBit, false},
                        {"CRC byte", TagDamage::kCrcByte, false},
                        {"cut inside a payload", TagDamage::kPlainPayload, true},
                        {"chunk-id bit of an undecodable tag", TagDamage::kUndecodableChunkIdBit, false}};
  const int n = int(sizeof(cases) / sizeof(cases[0]));
  std::vector<StreamSpec> streams;
  for (int r = 1; r <= n; ++r) streams.push_back({r, "ma-one", {}, 2});
  Prepare(streams);
  for (int r = 1; r <= n; ++r) {
    const Case& c = cases[r - 1];
    const std::string path = ZRChunkStore::ChunkDataPath(MountPath(kSource), 100 + uint64_t(r), ChunkId(r, 2));
    ASSERT_TRUE(c.cut ? CutInsideLastPayload(path) : DamageTagFile(path, c.kind)) << c.name;
  }
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  std::map<uint64_t, std::vector<Status>> statuses = Statuses();
  for (int r = 1; r <= n; ++r) {
    SCOPED_TRACE(cases[r - 1].name);
    std::map<uint64_t, std::vector<int64_t>> classes;
    for (const Status& s : statuses[uint64_t(r)]) classes[s.chunk].push_back(s.errorClass);
    EXPECT_EQ((std::vector<int64_t>{0}), classes[ChunkId(r, 1)]);
    // A chunk cut short is read as far as it goes (a good status), then
    // found short.
    const std::vector<int64_t>& bad = classes[ChunkId(r, 2)];
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(6, bad.back());
    for (size_t i = 0; i + 1 < bad.size(); ++i) EXPECT_EQ(0, bad[i]);
  }
  // Only the tag that fails to decode asks for its chunk to be stored bad.
  EXPECT_EQ(std::vector<uint64_t>{ChunkId(n, 2)}, DataMoverSimulator::Instance().BadChunks());
}

// A plain tag longer than a read comes in pieces; a byte damaged in its
// last piece fails the whole tag's CRC once that piece is read.
TEST_F(VerifyJobTest, DamageInAPlainTagReadInPiecesIsFound) {
  m_maxPayload = 400000;
  m_compressedPercent = 0;
  m_encryptedEvery = 0;
  Prepare({{1, "ma-one", {}, 2}});
  ASSERT_TRUE(DamageTagFile(ZRChunkStore::ChunkDataPath(MountPath(kSource), 101, ChunkId(1, 2)),
                            TagDamage::kLongPlainPayload));
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> byChunk;
  const std::vector<Status> statuses = Statuses()[1];
  for (const Status& s : statuses) byChunk[s.chunk].push_back({s.errorClass, s.code});
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 0}}), byChunk[ChunkId(1, 1)]);
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{6, kMMS2ErrBadDataOnMedia}}), byChunk[ChunkId(1, 2)]);
}

// A compressed tag whose stored size was raised past what one read holds
// fails its CRC, taken over the whole claimed payload, as bad data on the
// media: the stream goes on with its next chunk.
TEST_F(VerifyJobTest, ACodedTagLongerThanAReadFailsItsCrcAndTheStreamGoesOn) {
  m_maxPayload = 200000;
  m_compressedPercent = 100;
  m_encryptedEvery = 0;
  Prepare({{1, "ma-one", {}, 3}});
  ASSERT_TRUE(DamageTagFile(ZRChunkStore::ChunkDataPath(MountPath(kSource), 101, ChunkId(1, 2)),
                            TagDamage::kCodedSizeRaised));
  Launch(kVerificationJob);
  ASSERT_TRUE(RunToIdle());
  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> byChunk;
  const std::vector<Status> statuses = Statuses()[1];
  for (const Status& s : statuses) byChunk[s.chunk].push_back({s.errorClass, s.code});
  typedef std::vector<std::pair<int64_t, int64_t>> Codes;
  EXPECT_EQ((Codes{{0, 0}}), byChunk[ChunkId(1, 1)]);
  EXPECT_EQ((Codes{{6, kMMS2ErrBadDataOnMedia}}), byChunk[ChunkId(1, 2)]);
  EXPECT_EQ((Codes{{0, 0}}), byChunk[ChunkId(1, 3)]);
  EXPECT_TRUE(DataMoverSimulator::Instance().BadChunks().empty());
}

void* NoGrowth(void* p, size_t n) { return n > 65536 ? nullptr : std::realloc(p, n); }

// A work buffer that cannot grow is a memory failure of the worker's host,
// not bad data on the media: class 3, and no chunk is stored as bad.
TEST_F(VerifyJobTest, AWorkBufferThatCannotGrowFailsTheChunkAsClass3) {
  m_maxPayload = 70000;
  m_compressedPercent = 100;
  m_encryptedEvery = 0;
  Prepare({{1, "ma-one", {}, 2}});
  ZRMADataVerificationODS::SetReallocForTest(&NoGrowth);
  Launch(kVerificationJob);
  const bool idle = RunToIdle();
  ZRMADataVerificationODS::SetReallocForTest(nullptr);
  ASSERT_TRUE(idle);
  std::vector<Status> statuses = Statuses()[1];
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ(3, statuses[0].errorClass);
  EXPECT_EQ(104, statuses[0].code);
  EXPECT_TRUE(DataMoverSimulator::Instance().BadChunks().empty());
}

}  // namespace
}  // namespace e2e
