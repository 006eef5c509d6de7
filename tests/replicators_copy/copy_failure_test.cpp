// Failures of the copy path: a destination that fails while the other goes on,
// read errors and their classes, truncated and corrupt source chunks,
// encrypted tags, and chunks a deduplicated source cannot walk.
#include <climits>

#include "tests/replicators_copy/CopyHarness.h"

namespace copytest {
namespace {

SampleDataOptions Small(uint32_t chunks) {
  SampleDataOptions o;
  o.seed = 11;
  o.numChunks = chunks;
  o.archFilesPerChunk = 3;
  o.tagsPerArchFile = 5;
  o.maxPayload = 12000;
  return o;
}

// True when `part` is the start of `whole`.
bool IsPrefix(const std::vector<Tag>& part, const std::vector<Tag>& whole) {
  if (part.size() > whole.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (!SameTag(part[i], whole[i])) return false;
  }
  return true;
}

// Rewrites a source chunk's CHUNK_DATA with `edit` applied to its bytes.
void EditChunk(const std::string& path, const std::function<void(std::vector<unsigned char>&)>& edit) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  edit(bytes);
  f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

TEST_F(CopyTest, ADestinationFailingMidChunkIsDroppedAndHandedBackWhileTheOtherCompletes) {
  Generate(Small(3));
  PipelineSimulator::Instance().SetRawBufferSize(16 * 1024);
  PipelineSimulator::Instance().FailAt(kPLOpWrite, 3, 2);
  Queue(ListOf(chunks, {2, 3}));

  ASSERT_EQ(Run({2, 3}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2));
  EXPECT_TRUE(IsPrefix(Held(3), Expected(chunks, 3)));
  EXPECT_LT(Held(3).size(), Expected(chunks, 3).size());
  const std::vector<Sent> freed = FreedStreams();
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].value2, 3);
  EXPECT_EQ(freed[0].value4, 103);
  EXPECT_TRUE(Reported(3, 0, "Failed to write the data to the pipeline. "));
  for (const ReportedError& e : ReportedErrors()) EXPECT_EQ(e.copyId, 3u);
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(PipelineSimulator::Instance().WritersLive(), 0u);
}

struct LostDestinationCase {
  const char* name;
  std::function<void()> inject;  // makes copy 2 fail before it reads a payload
  uint64_t mmError;
  const char* reported;
};
void PrintTo(const LostDestinationCase& c, std::ostream* os) { *os << c.name; }

class OnlyNeedingDestinationFails : public CopyTest, public ::testing::WithParamInterface<LostDestinationCase> {};

TEST_P(OnlyNeedingDestinationFails, TheWalkKeepsItsPlaceForTheOthers) {
  const LostDestinationCase c = GetParam();
  SampleDataOptions o = Small(2);
  o.archFileSpansChunks = false;
  Generate(o);
  PipelineSimulator::Instance().SetRawBufferSize(16 * 1024);
  c.inject();
  // Copy 3 needs only the last archive file of each chunk: copy 2 fails on a
  // tag that no other copy takes.
  MMChunkList list = ListOf(chunks, {2, 3});
  std::map<std::pair<uint64_t, uint32_t>, int64_t> readStart;
  DropCopy3From(list, {0, 1}, readStart);
  Queue(list);

  ASSERT_EQ(Run({2, 3}), kCompleted);

  ExpectHolds(3, Expected(chunks, 3, readStart));
  EXPECT_TRUE(IsPrefix(Held(2), Expected(chunks, 2)));
  const std::vector<Sent> freed = FreedStreams();
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].value2, 2);
  EXPECT_TRUE(Reported(3, c.mmError, c.reported));
  for (const ReportedError& e : ReportedErrors()) EXPECT_EQ(e.copyId, 2u) << e.text;  // the source is not blamed
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(PipelineSimulator::Instance().WritersLive(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OnlyNeedingDestinationFails,
    ::testing::Values(LostDestinationCase{"NoBuffer", [] { PipelineSimulator::Instance().FailAt(kPLOpAlloc, 2, 1); },
                                          44147, "Cannot allocate datapipe buffer to send data. "},
                      LostDestinationCase{"PipelineStopped",
                                          [] {
                                            PipelineSimulator::Instance().FailAt(kPLOpAlloc, 2, 1);
                                            PipelineSimulator::Instance().SetStopPLReceived(2, true);
                                          },
                                          44147, "Pipeline was stopped. "},
                      LostDestinationCase{"FlushFails", [] { PipelineSimulator::Instance().FailAt(kPLOpWrite, 2, 1); }, 0,
                                          "Failed to write the data to the pipeline. "}),
    [](const ::testing::TestParamInfo<LostDestinationCase>& i) { return std::string(i.param.name); });

struct ReadErrorCase {
  const char* name;
  int code;
  uint64_t errorClass;
  bool streamGoesOn;
};
void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class ReadErrors : public CopyTest, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrors, SkipTheChunkOrEndTheStreamByClass) {
  const ReadErrorCase c = GetParam();
  Generate(Small(3));
  DataMoverSimulator::Instance().FailAt(kDMOpRead, 5, c.code);
  Queue(ListOf(chunks, {2}));

  const int64_t state = Run({2});

  EXPECT_EQ(state, c.streamGoesOn ? kCompleted : kFailed);
  bool reported = false;
  for (const ReportedError& e : ReportedErrors())
    reported = reported || (e.chunkId == chunks[0].chunkId && e.errorClass == c.errorClass &&
                            e.mmError == static_cast<uint64_t>(c.code));
  EXPECT_TRUE(reported);
  // Going on means dropping the chunk list and asking for a fresh one.
  size_t fetches = 0;
  for (const MMChunkListCall& call : MMSimulator::Instance().ChunkListCalls()) fetches += call.result != -1 ? 1 : 0;
  if (c.streamGoesOn) {
    EXPECT_GE(fetches, 2u);
  }
  // The failed chunk is cut short; a stream that goes on copies the chunks
  // after it, though they came in the list it dropped.
  std::vector<Tag> held = Held(2);
  const std::vector<Tag> after = c.streamGoesOn ? Expected({chunks[1], chunks[2]}, 2) : std::vector<Tag>{};
  ASSERT_GE(held.size(), after.size());
  EXPECT_TRUE(IsPrefix(after, std::vector<Tag>(held.end() - static_cast<std::ptrdiff_t>(after.size()), held.end())));
  held.resize(held.size() - after.size());
  EXPECT_TRUE(IsPrefix(held, Expected({chunks[0]}, 2)));
  EXPECT_LT(held.size(), Expected({chunks[0]}, 2).size());
}

INSTANTIATE_TEST_SUITE_P(Classes, ReadErrors,
                         ::testing::Values(ReadErrorCase{"BadMedia", kMMS2ErrBadMedia, 16, true},
                                           ReadErrorCase{"BadData", kMMS2ErrBadDataOnMedia, 6, true},
                                           ReadErrorCase{"Other", kMMS2ErrReadFailed, 17, false},
                                           ReadErrorCase{"OutsideLibrary", kMMS2ErrMediaOutsideLibrary, 19, false}),
                         [](const ::testing::TestParamInfo<ReadErrorCase>& i) { return std::string(i.param.name); });


TEST_F(CopyTest, EachCopyReportOfAFailedChunkCarriesItsOwnCopysDrivePoolType) {
  Generate(Small(2));
  DataMoverSimulator::Instance().FailAt(kDMOpRead, 5, kMMS2ErrBadDataOnMedia);
  Queue(ListOf(chunks, {2, 3}, {}, 0, 1, {7, 9}));

  Run({2, 3}, 1, {7, 9});

  const std::map<uint64_t, int32_t> expected = {{kSrcCopy, 1}, {2, 7}, {3, 9}};
  size_t reports = 0;
  for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls()) {
    for (const MMReportedEntry& e : call.entries) {
      for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports) {
        ASSERT_EQ(expected.count(r.m_ullCopyId), 1u);
        EXPECT_EQ(r.m_nMediaType, expected.at(r.m_ullCopyId)) << "copy " << r.m_ullCopyId;
        ++reports;
      }
    }
  }
  EXPECT_GE(reports, 3u);
}
struct TruncationCase {
  const char* name;
  // Bytes cut off the end of the first chunk, as a function of its last tag.
  std::function<size_t(const Tag& last)> cut;
};
void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

class Truncated : public CopyTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(Truncated, ChunkFailsWithPrematureEndAndNothingStale) {
  SampleDataOptions o = Small(2);
  o.edgeSizes = false;
  o.maxPayload = 3000;
  Generate(o);
  const std::string path = ZRChunkStore::ChunkDataPath(MountPath(kSrcCopy), chunks[0].volumeId, chunks[0].chunkId);
  std::vector<Tag> tags = ReadTags(path);
  ASSERT_FALSE(tags.empty());
  const size_t cut = GetParam().cut(tags.back());
  EditChunk(path, [&](std::vector<unsigned char>& b) { b.resize(b.size() - cut); });
  Queue(ListOf(chunks, {2}));

  EXPECT_EQ(Run({2}), kFailed);

  EXPECT_TRUE(Reported(6, 1208, "Premature End of chunk is reached"));
  // What was written is whole tags of the source, never a partly read one.
  EXPECT_TRUE(IsPrefix(Held(2), Expected(chunks, 2)));
  EXPECT_LT(Held(2).size(), tags.size());
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(ZrAssert::Failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Truncated,
    ::testing::Values(TruncationCase{"AtATagBoundary", [](const Tag& t) { return 96 + t.payload.size(); }},
                      TruncationCase{"InAHeader", [](const Tag& t) { return 40 + t.payload.size(); }},
                      TruncationCase{"InAPayload", [](const Tag& t) { return t.payload.size() / 2 + 1; }}),
    [](const ::testing::TestParamInfo<TruncationCase>& i) { return std::string(i.param.name); });

struct EncryptionCase {
  const char* name;
  bool destDedup;
  bool srcSingleInstance;
  uint32_t writerEncryption;
  bool copied;
};
void PrintTo(const EncryptionCase& c, std::ostream* os) { *os << c.name; }

class EncryptedTags : public CopyTest, public ::testing::WithParamInterface<EncryptionCase> {};

TEST_P(EncryptedTags, ReachOnlyAWriterThatEncryptsWhenEitherCopyIsDeduplicated) {
  const EncryptionCase c = GetParam();
  SampleDataOptions o = Small(2);
  o.encryptedEvery = 4;
  Generate(o);
  PipelineSimulator::Instance().SetEncryptionType(2, c.writerEncryption);
  // A single-instance source (not one of our own deduplicated stores): its
  // data reader does not call itself deduplicated, only the archive files say so.
  if (c.srcSingleInstance) DataMoverSimulator::Instance().SetTypeFlags(kSrcCopy, 0x10);
  MMChunkList list = ListOf(chunks, {2}, {}, c.srcSingleInstance ? 4 : 0);
  if (c.destDedup)
    for (MMChunk& ch : list.chunks)
      for (MMArchFile& af : ch.archFiles) af.targets[0].flags = 1;
  Queue(list);

  const int64_t state = Run({2});

  if (c.copied) {
    EXPECT_EQ(state, kCompleted);
    ExpectHolds(2, Expected(chunks, 2));
  } else {
    EXPECT_EQ(state, kFailed);
    EXPECT_TRUE(Reported(3, 44147, "Data is encrypted but encryptioType is wrong"));
    EXPECT_TRUE(IsPrefix(Held(2), Expected(chunks, 2)));
    EXPECT_LT(Held(2).size(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptedTags,
                         ::testing::Values(EncryptionCase{"DedupCopyPlainWriter", true, false, 0, false},
                                           EncryptionCase{"DedupCopyEncryptingWriter", true, false, 3, true},
                                           EncryptionCase{"PlainCopyPlainWriter", false, false, 0, true},
                                           EncryptionCase{"SingleInstanceSourcePlainWriter", false, true, 0, false},
                                           EncryptionCase{"SingleInstanceSourceEncryptingWriter", false, true, 3, true}),
                         [](const ::testing::TestParamInfo<EncryptionCase>& i) { return std::string(i.param.name); });

struct CorruptTagCase {
  const char* name;
  int tag;  // the damaged tag of the first chunk; -1: its last
  // The payload length the damaged tag claims, from its true one; none: its
  // signature is damaged instead.
  uint32_t (*length)(uint32_t actual);
  bool forNoCopy;  // the first archive file is for no copy of the stream
};
void PrintTo(const CorruptTagCase& c, std::ostream* os) { *os << c.name; }

class CorruptTags : public CopyTest, public ::testing::WithParamInterface<CorruptTagCase> {};

TEST_P(CorruptTags, FailTheChunkAsBadDataAndNothingDamagedReachesACopy) {
  const CorruptTagCase c = GetParam();
  SampleDataOptions o = Small(2);
  o.maxPayload = 2000;
  o.edgeSizes = false;
  Generate(o);
  PipelineSimulator::Instance().SetRawBufferSize(16 * 1024);
  const std::string path = ZRChunkStore::ChunkDataPath(MountPath(kSrcCopy), chunks[0].volumeId, chunks[0].chunkId);
  const std::vector<Tag> tags = ReadTags(path);
  ASSERT_GT(tags.size(), 4u);
  const size_t damaged = c.tag < 0 ? tags.size() - 1 : static_cast<size_t>(c.tag);
  size_t at = 0;
  for (size_t i = 0; i < damaged; ++i) at += 96 + tags[i].payload.size();
  EditChunk(path, [&](std::vector<unsigned char>& b) {
    if (c.length == nullptr) {
      b[at] ^= 0x20;
      return;
    }
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(&b[at]);
    const size_t field = h.StoredSize() != 0 ? _PIPE_LINE_TAG_HEADER::kOffStoredSize : _PIPE_LINE_TAG_HEADER::kOffDataSize;
    _PIPE_LINE_TAG_HEADER::PutBE32(&b[at + field], c.length(static_cast<uint32_t>(tags[damaged].payload.size())));
  });
  MMChunkList list = ListOf(chunks, {2, 3});
  if (c.forNoCopy)
    for (MMTargetCopy& t : list.chunks[0].archFiles[0].targets) t.copyId = 9;
  Queue(list);

  // Bad data found by the walk itself is not a read error of the data
  // reader: the stream ends, whatever the size of the damage.
  EXPECT_EQ(Run({2, 3}), kFailed);

  ASSERT_FALSE(ReportedErrors().empty());
  for (const ReportedError& e : ReportedErrors()) {
    EXPECT_EQ(e.chunkId, chunks[0].chunkId);
    EXPECT_EQ(e.errorClass, 6u);
    EXPECT_EQ(e.mmError, 0u);
    EXPECT_EQ(e.text, "Corrupt tag header found in the chunk data.");
  }
  // A damaged length shows only at the next header: the records not yet
  // handed to a pipeline are dropped with the damaged one.
  for (uint64_t copy : {uint64_t(2), uint64_t(3)}) {
    const std::vector<Tag> held = Held(copy);
    EXPECT_TRUE(IsPrefix(held, tags)) << "copy " << copy;
    EXPECT_LE(held.size(), damaged) << "copy " << copy;
  }
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(ZrAssert::Failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, CorruptTags,
    ::testing::Values(
        CorruptTagCase{"NoSignature", 2, nullptr, false},
        // The tag would carry the next header as its payload.
        CorruptTagCase{"LengthRunsIntoTheNextHeader", 1, [](uint32_t n) { return n + 96; }, false},
        CorruptTagCase{"LengthFallsShort", 1, [](uint32_t n) { return n - 8; }, false},
        // More than the chunk holds, yet within a pipeline buffer.
        CorruptTagCase{"LengthRunsPastTheChunkData", -1, [](uint32_t n) { return n + 1000; }, false},
        CorruptTagCase{"HugeLength", 1, [](uint32_t) { return 0xFFFFFF00u; }, false},
        CorruptTagCase{"OneByteOverABuffer", 1, [](uint32_t) { return 16u * 1024 - 95; }, false},
        CorruptTagCase{"WrapsIn32Bits", 1, [](uint32_t) { return 0xFFFFFFA8u; }, false},
        // Read over for no copy: a huge length must not ask for that much
        // memory, and is the same damage.
        CorruptTagCase{"HugeLengthOfATagNoCopyNeeds", 0, [](uint32_t) { return 0xFFFFFF00u; }, true}),
    [](const ::testing::TestParamInfo<CorruptTagCase>& i) { return std::string(i.param.name); });

TEST_F(CopyTest, ADeduplicatedChunkWithSeveralArchiveFilesFailsAndEndsTheStream) {
  Generate(Small(1));
  DataMoverSimulator::Instance().SetTypeFlags(kSrcCopy, 0x20);
  Queue(ListOf(chunks, {2}, {}, 0x14));

  // Not a read error the data reader classified: no going on.
  EXPECT_EQ(Run({2}), kFailed);

  EXPECT_TRUE(Reported(3, 0, "Multiple source archive files found for a deduplicated source chunk."));
  EXPECT_TRUE(Held(2).empty());
  EXPECT_EQ(DataMoverSimulator::Instance().CallCount(kDMOpRead), 0u);
}

TEST_F(CopyTest, ADeduplicatedSourceSeeksToTheFirstByteACopyNeeds) {
  SampleDataOptions o = Small(2);
  o.archFilesPerChunk = 1;
  o.archFileSpansChunks = false;
  o.tagsPerArchFile = 8;
  Generate(o);
  DataMoverSimulator::Instance().SetTypeFlags(kSrcCopy, 0x20);
  const SampleArchFilePart& part = chunks[0].parts[0];
  const std::vector<Tag> tags =
      ReadTags(ZRChunkStore::ChunkDataPath(MountPath(kSrcCopy), chunks[0].volumeId, chunks[0].chunkId), chunks[0].parts);
  const int64_t start = tags[5].afOffset;
  std::map<std::pair<uint64_t, uint32_t>, int64_t> readStart{{{2, part.archFileId}, start}};
  Queue(ListOf(chunks, {2}, readStart, 0x14));

  ASSERT_EQ(Run({2}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2, readStart));
  EXPECT_EQ(DataMoverSimulator::Instance().CallCount(kDMOpSeek), 2u);  // one per new archive file
  EXPECT_EQ(DataMoverSimulator::Instance().KindsMade(), std::vector<std::string>{"DataMoverSingleInstancer"});
}

// A read failure on a deduplicated source whose corrupted chunks may be
// copied: with one destination the data reader passes over the bad bytes and
// the walk goes on from the next header; with two it may not, and the chunk
// fails as bad data on the media (the stream then goes on without it).
struct PassOverCase {
  const char* name;
  int failingRead;  // 2 + 2k: the payload of tag k; 1 + 2k: its header
  std::vector<uint64_t> dests;
  int lostTag;  // the tag the copy lacks; -1: none
  bool chunkCopied;
};

void PrintTo(const PassOverCase& c, std::ostream* os) { *os << c.name; }

class CorruptedDedupData : public CopyTest, public ::testing::WithParamInterface<PassOverCase> {};

TEST_P(CorruptedDedupData, IsPassedOverOnlyForASingleDestination) {
  const PassOverCase& c = GetParam();
  SampleDataOptions o = Small(1);
  o.archFilesPerChunk = 1;
  o.archFileSpansChunks = false;
  o.tagsPerArchFile = 6;
  o.edgeSizes = false;  // every tag has a payload: the number of each read is known
  Generate(o);
  ZRPlatformInfo::SetOverride("RovarUreru", "EnableAuxCopyCorruptedChunk", uint64_t(1));
  DataMoverSimulator::Instance().SetTypeFlags(kSrcCopy, 0x20);
  DataMoverSimulator::Instance().SetCorruptionSkippable(true);
  DataMoverSimulator::Instance().FailAt(kDMOpRead, c.failingRead, kMMS2ErrBadDataOnMedia);
  Queue(ListOf(chunks, c.dests, {}, 0x14));

  EXPECT_EQ(Run(c.dests), kCompleted);

  for (uint64_t copy : c.dests) {
    std::vector<Tag> want = Expected(chunks, copy);
    if (!c.chunkCopied) {
      EXPECT_TRUE(IsPrefix(Held(copy), want)) << "copy " << copy;
      EXPECT_LT(Held(copy).size(), want.size()) << "copy " << copy;
      continue;
    }
    if (c.lostTag >= 0) want.erase(want.begin() + c.lostTag);
    ExpectHolds(copy, want);
  }
  if (c.chunkCopied) {
    EXPECT_TRUE(ReportedErrors().empty());
  } else {
    EXPECT_TRUE(Reported(6, kMMS2ErrBadDataOnMedia, ""));
  }
  EXPECT_EQ(ZrAssert::Failures(), 0);
  // The failed read ended its sample of the media read speed: no later read
  // found one still running.
  EXPECT_EQ(CStopWatch::AbandonedSamples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CorruptedDedupData,
    ::testing::Values(PassOverCase{"PayloadOfTheSecondTag", 4, {2}, 1, true},
                      PassOverCase{"PayloadOfTheLastTag", 12, {2}, 5, true},
                      PassOverCase{"HeaderOfTheSecondTag", 3, {2}, -1, true},
                      PassOverCase{"PayloadWithTwoDestinations", 4, {2, 3}, -1, false}),
    [](const ::testing::TestParamInfo<PassOverCase>& i) { return std::string(i.param.name); });

TEST_F(CopyTest, ADestinationWithoutAReservationNeverGetsAPipeline) {
  Generate(Small(1));
  Queue(ListOf(chunks, {2, 3}));
  MakeController();
  // Copy 3's stream comes without an RC id.
  auto* req = new MediaManager::JobReplAssignStreamReq();
  using Assign = MediaManager::JobReplAssignStreamReq;
  req->setint64(Assign::kReaderId, kReader);
  req->setObjectAccessor(Stream(kSrcCopy, 1, 50), Assign::kSrcStream);
  req->appendlistobject(Stream(2, 1, 102), Assign::kDestStreams);
  req->appendlistobject(Stream(3, 1, 0), Assign::kDestStreams);
  Deliver(req);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StreamState() < 0 && std::chrono::steady_clock::now() < deadline) controller->OnIdle();
  EXPECT_EQ(StreamState(), kCompleted);
  Stop();

  ExpectHolds(2, Expected(chunks, 2));
  EXPECT_TRUE(Held(3).empty());
  EXPECT_TRUE(Reported(3, 44147, "Reservation is not valid for destination copy."));
  EXPECT_TRUE(FreedStreams().empty());  // nothing reserved, nothing to hand back
  EXPECT_EQ(PipelineSimulator::Instance().CallCount(kPLOpSetup, 3), 0u);
}

}  // namespace
}  // namespace copytest
