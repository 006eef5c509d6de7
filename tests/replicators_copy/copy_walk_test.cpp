// The copy walk end to end through a controller and its copy worker: what
// each destination holds afterwards, how raw buffers are filled and flushed,
// and which destinations get which tags.
#include <climits>

#include "tests/replicators_copy/CopyHarness.h"

namespace copytest {
namespace {

SampleDataOptions Options(uint32_t chunks, uint32_t maxPayload) {
  SampleDataOptions o;
  o.seed = 7;
  o.numChunks = chunks;
  o.archFilesPerChunk = 3;
  o.tagsPerArchFile = 6;
  o.maxPayload = maxPayload;
  o.compressedPercent = 50;
  return o;
}

TEST_F(CopyTest, ChunksSpanningManySmallBuffersReachBothDestinationsExactly) {
  Generate(Options(4, 70000));
  PipelineSimulator::Instance().SetRawBufferSize(72 * 1024);
  Queue(ListOf(chunks, {2, 3}));

  ASSERT_EQ(Run({2, 3}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2));
  ExpectHolds(3, Expected(chunks, 3));
  EXPECT_GT(WriteLengths(2).size(), 3 * chunks.size());  // many buffers per chunk
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_TRUE(ReportedErrors().empty());
  EXPECT_EQ(ZrAssert::Failures(), 0);
  EXPECT_EQ(PipelineSimulator::Instance().WritersLive(), 0u);
  EXPECT_EQ(DataMoverSimulator::Instance().Live(), 0u);
}

// A model of the buffers a destination should hand over: records packed in
// order, a buffer written only when the next record does not fit, and the
// last one at the end of each chunk.
std::vector<uint64_t> PackedBuffers(const std::vector<std::vector<uint64_t>>& recordsPerChunk, uint64_t size) {
  std::vector<uint64_t> out;
  for (const auto& records : recordsPerChunk) {
    uint64_t used = 0;
    for (uint64_t r : records) {
      if (used + r > size) {
        out.push_back(used);
        used = 0;
      }
      used += r;
    }
    if (used != 0) out.push_back(used);
  }
  return out;
}

TEST_F(CopyTest, OnlyAFullDestinationBufferIsWrittenAndZeroLengthTagsTakeNinetySixBytes) {
  SampleDataOptions o = Options(3, 9000);
  o.edgeSizes = false;
  Generate(o);
  // A zero-length tag in the middle of the first chunk's first archive file.
  {
    const std::string path = ZRChunkStore::ChunkDataPath(MountPath(kSrcCopy), chunks[0].volumeId, chunks[0].chunkId);
    std::vector<Tag> tags = ReadTags(path);
    ASSERT_GT(tags.size(), 3u);
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < tags.size(); ++i) {
      bytes.insert(bytes.end(), tags[i].header.begin(), tags[i].header.end());
      bytes.insert(bytes.end(), tags[i].payload.begin(), tags[i].payload.end());
      if (i == 1) SampleDataGenerator::AppendTag(&bytes, chunks[0].chunkId, tags[i].archFileId, nullptr, 0, false, 0);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    chunks[0].parts[0].physSize += 96;
    chunks[0].physSize += 96;
    // Later parts of that archive file move by the same amount.
    for (size_t c = 1; c < chunks.size(); ++c)
      for (SampleArchFilePart& p : chunks[c].parts)
        if (p.archFileId == chunks[0].parts[0].archFileId) p.physOffset += 96;
  }
  const uint32_t bufferSize = 16 * 1024;
  PipelineSimulator::Instance().SetRawBufferSize(bufferSize);
  // Copy 3 needs only the middle archive file of each chunk: its buffers fill
  // at other times than copy 2's. For the expectation, the others start past
  // every tag.
  MMChunkList list = ListOf(chunks, {2, 3});
  std::map<std::pair<uint64_t, uint32_t>, int64_t> readStart;
  DropCopy3From(list, {0, 2}, readStart);
  Queue(list);
  ASSERT_EQ(Run({2, 3}), kCompleted) << "see log";

  for (uint64_t copy : {uint64_t(2), uint64_t(3)}) {
    std::vector<std::vector<uint64_t>> records;
    for (const SampleChunk& c : chunks) {
      records.emplace_back();
      for (const Tag& t : Expected({c}, copy, readStart)) records.back().push_back(PipeLineTag::RecordSize(t.payload.size()));
    }
    EXPECT_EQ(WriteLengths(copy), PackedBuffers(records, bufferSize)) << "copy " << copy;
    ExpectHolds(copy, Expected(chunks, copy, readStart));
  }
  bool zeroSeen = false;
  for (const Tag& t : Held(2)) zeroSeen = zeroSeen || (t.payload.empty() && t.header.size() == 96);
  EXPECT_TRUE(zeroSeen);
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
}

TEST_F(CopyTest, ADestinationWithPartOfAnArchiveFileGetsOnlyTheRest) {
  Generate(Options(2, 20000));
  // Copy 3 already holds the first half of the first archive file's part.
  const SampleArchFilePart& part = chunks[0].parts[0];
  std::vector<Tag> tags = ReadTags(ZRChunkStore::ChunkDataPath(MountPath(kSrcCopy), chunks[0].volumeId, chunks[0].chunkId),
                                   chunks[0].parts);
  int64_t start = 0;
  for (const Tag& t : tags)
    if (t.archFileId == part.archFileId && t.afOffset > part.physOffset + part.physSize / 2) {
      start = t.afOffset;
      break;
    }
  ASSERT_GT(start, part.physOffset);
  std::map<std::pair<uint64_t, uint32_t>, int64_t> readStart{{{3, part.archFileId}, start}};
  Queue(ListOf(chunks, {2, 3}, readStart));

  ASSERT_EQ(Run({2, 3}), kCompleted);

  ExpectHolds(2, Expected(chunks, 2));
  ExpectHolds(3, Expected(chunks, 3, readStart));
  EXPECT_LT(Held(3).size(), Held(2).size());
}

TEST_F(CopyTest, ATagOfAnArchiveFileThatTargetsNoDestinationIsReadOverNotCopied) {
  Generate(Options(1, 5000));
  MMChunkList list = ListOf(chunks, {2});
  list.chunks[0].archFiles[1].targets[0].copyId = 9;  // the second archive file is for another copy
  Queue(list);

  ASSERT_EQ(Run({2}), kCompleted);

  std::vector<Tag> expected;
  for (Tag& t : Expected(chunks, 2))
    if (t.archFileId != chunks[0].parts[1].archFileId) expected.push_back(std::move(t));
  ExpectHolds(2, expected);
}

TEST_F(CopyTest, CountersReachThePipelineWithTheReadBytes) {
  Generate(Options(2, 20000));
  PipelineSimulator::Instance().SetRawBufferSize(24 * 1024);
  Queue(ListOf(chunks, {2}));

  ASSERT_EQ(Run({2}), kCompleted);

  uint64_t readBytes = 0;
  bool allocSamples = false;
  for (const _JobPerfCounter& c : PipelineSimulator::Instance().Counters(2)) {
    EXPECT_EQ(c.m_uCounterType, 13u);
    if (c.m_uCounterId == 500) readBytes = std::max<uint64_t>(readBytes, c.m_ullBytes);
    if (c.m_uCounterId == 502) allocSamples = allocSamples || c.m_uSamples > 0;
  }
  uint64_t total = 0;
  for (const SampleChunk& c : chunks) total += static_cast<uint64_t>(c.physSize);
  EXPECT_EQ(readBytes, total);
  EXPECT_TRUE(allocSamples);
}

}  // namespace
}  // namespace copytest
