// The pieces under the copy path on their own: the tag header's byte format,
// the sample data, the checks a pipeline writer makes of each raw buffer, and
// the data mover's reads.
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/datamover/DataMoverBase.h"
#include "platform/jm/JMSimulator.h"
#include "platform/pipeline/ZRArchive.h"
#include "tests/replicators_copy/CopyHarness.h"

namespace copytest {
namespace {

TEST(TagHeader, FieldsAreBigEndianAtTheirOffsets) {
  _PIPE_LINE_TAG_HEADER h;
  std::memset(h.bytes, 0, sizeof(h.bytes));
  h.SetSignature();
  h.SetChunkId(0x0102030405060708ull);
  h.SetBufType(0x8D);
  h.SetDataSize(0x11223344);
  h.SetStoredSize(0);
  h.SetArchFileId(0xA1B2C3D4);
  h.SetNextHeaderOffset(200);
  h.SetCoding(7, 0x0003);
  h.SetFlags(0x42);
  h.SetCrc(0xDEADBEEF);

  EXPECT_EQ(std::memcmp(h.bytes, "TAGHD01", 8), 0);
  const unsigned char chunk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(h.bytes + 8, chunk, 8), 0);
  const unsigned char dataSize[] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::memcmp(h.bytes + 36, dataSize, 4), 0);
  const unsigned char afId[] = {0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(std::memcmp(h.bytes + 44, afId, 4), 0);
  const unsigned char next[] = {0, 0, 0, 200};
  EXPECT_EQ(std::memcmp(h.bytes + 56, next, 4), 0);
  const unsigned char coding[] = {0, 3, 0, 7};
  EXPECT_EQ(std::memcmp(h.bytes + 60, coding, 4), 0);
  const unsigned char crc[] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(std::memcmp(h.bytes + 92, crc, 4), 0);

  EXPECT_TRUE(h.HasSignature());
  EXPECT_EQ(h.ChunkId(), 0x0102030405060708ull);
  EXPECT_EQ(h.BufType(), 0x8Du);
  EXPECT_EQ(h.ArchFileId(), 0xA1B2C3D4u);
  EXPECT_EQ(h.CompressionType(), 7u);
  EXPECT_EQ(h.EncryptionType(), 3u);
  EXPECT_TRUE(h.IsEncrypted());
  EXPECT_TRUE(h.NeedsDecoding());
  EXPECT_EQ(h.Flags(), 0x42u);
}

TEST(TagHeader, PayloadLengthAndPaddedRecordSize) {
  _PIPE_LINE_TAG_HEADER h;
  std::memset(h.bytes, 0, sizeof(h.bytes));
  h.SetDataSize(5000);
  EXPECT_EQ(h.PayloadLength(), 5000u);
  h.SetStoredSize(1234);
  EXPECT_EQ(h.PayloadLength(), 1234u);  // whatever the data size says
  EXPECT_EQ(PipeLineTag::RecordSize(0), 96u);
  EXPECT_EQ(PipeLineTag::RecordSize(100), 200u);
  EXPECT_EQ(PipeLineTag::RecordSize(104), 200u);
  EXPECT_EQ(PipeLineTag::RecordSize(0xFFFFFFFFu), 0x100000060ull);  // no 32-bit wrap
  h.SetSignature();
  h.bytes[3] ^= 1;
  EXPECT_FALSE(h.HasSignature());
}

TEST(SampleData, ChunksHoldValidTagsWithEdgeSizesCompressionAndRunningOffsets) {
  char tmpl[] = "/tmp/zr-sample-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  SampleDataOptions o;
  o.numChunks = 6;
  o.tagsPerArchFile = 12;
  o.maxPayload = 80000;
  std::vector<SampleChunk> chunks;
  std::string error;
  ASSERT_EQ(SampleDataGenerator::Generate(root, o, &chunks, &error), 0) << error;

  bool zero = false, large = false, compressed = false, plain = false;
  std::map<uint32_t, int64_t> nextOffset;
  for (const SampleChunk& c : chunks) {
    ASSERT_EQ(c.parts.size(), 3u);
    std::vector<Tag> tags = ReadTags(ZRChunkStore::ChunkDataPath(root, c.volumeId, c.chunkId), c.parts);
    ASSERT_EQ(tags.size(), 36u);
    for (const SampleArchFilePart& p : c.parts) {
      EXPECT_EQ(p.physOffset, nextOffset[p.archFileId]) << "archive file " << p.archFileId;
      nextOffset[p.archFileId] += p.physSize;
    }
    for (const Tag& t : tags) {
      const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(t.header.data());
      ASSERT_TRUE(h.HasSignature());
      EXPECT_EQ(h.ChunkId(), c.chunkId);
      EXPECT_TRUE(PipeLineTag::CheckCrc(h, t.payload.data(), t.payload.size()));
      zero = zero || h.DataSize() == 0;
      large = large || h.DataSize() > 65536;
      if (h.CompressionType() == SampleDataGenerator::kCompressionZlib) {
        compressed = true;
        std::vector<unsigned char> out(h.DataSize());
        uLongf n = out.size();
        ASSERT_EQ(uncompress(out.data(), &n, t.payload.data(), t.payload.size()), Z_OK);
        EXPECT_EQ(n, h.DataSize());
      } else {
        plain = plain || h.DataSize() > 0;
        EXPECT_EQ(h.StoredSize(), 0u);
      }
    }
  }
  // The last archive file of a chunk goes on in the next one.
  EXPECT_EQ(chunks[1].parts[0].archFileId, chunks[0].parts[2].archFileId);
  EXPECT_TRUE(zero && large && compressed && plain);
  std::string cmd = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A writer with transfer started on copy 2, whose mount path is a temporary
// folder, and a helper that builds raw buffers record by record.
class WriterChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    PipelineSimulator::Instance().Reset();
    MMSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    char tmpl[] = "/tmp/zr-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ZRChunkStore::Instance().SetCopyMountPath(2, root);
    PipelineSimulator::Instance().SetRawBufferSize(4096);
    writer.reset(new ZRArchive(nullptr, true, "ma1"));
    SetupCopyPipeArgs_t args;
    args.m_ullDestCopyId = 2;
    ASSERT_EQ(writer->setupCopyPipeline(&args, nullptr), 0);
    ASSERT_EQ(writer->StartRawDataTransferOverPipeLine(false), 0);
  }
  void TearDown() override {
    writer.reset();
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
  }

  // Writes records of the given payload sizes into `buffer` the way a worker
  // must, and returns the used length.
  static uint32_t Fill(char* buffer, const std::vector<uint32_t>& sizes) {
    uint32_t off = 0;
    uint32_t last = UINT32_MAX;
    for (uint32_t size : sizes) {
      std::vector<unsigned char> data(size, 0x5A);
      std::vector<unsigned char> tag;
      SampleDataGenerator::AppendTag(&tag, 1, 100, data.data(), size, false, 0);
      std::memcpy(buffer + off, tag.data(), tag.size());
      std::memset(buffer + off + tag.size(), 0, PipeLineTag::RecordSize(size) - tag.size());
      if (last != UINT32_MAX)
        _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(buffer) + last + 56, off);
      last = off;
      off += static_cast<uint32_t>(PipeLineTag::RecordSize(size));
    }
    return off;
  }

  std::string root;
  std::unique_ptr<ZRArchive> writer;
};

TEST_F(WriterChecks, AcceptsAWellFormedBufferAndStoresItsTags) {
  AllocRawBufferRet_t ret;
  char* b = writer->allocateRawBuffer(nullptr, &ret);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ret.m_uSize, 4096u);
  WriteRawBufferArgs_t args;
  args.m_uUsedLength = Fill(b, {100, 0, 7, 1000});
  EXPECT_EQ(writer->writeRawBuffer(&args, nullptr), 0);
  ClosePipelineArgs_t close;
  EXPECT_EQ(writer->closePipeline(&close, nullptr), 0);
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  const std::vector<MMStoredChunk> stored = MMSimulator::Instance().StoredChunks(2);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].physSize, 4 * 96 + 100 + 0 + 7 + 1000);
  EXPECT_EQ(ReadTags(ChunkFiles(root).at(0)).size(), 4u);
}

struct BadBuffer {
  const char* name;
  std::function<uint32_t(char* b, uint32_t used)> spoil;  // returns the used length to write
};
void PrintTo(const BadBuffer& c, std::ostream* os) { *os << c.name; }

class BadBuffers : public WriterChecks, public ::testing::WithParamInterface<BadBuffer> {};

TEST_P(BadBuffers, AreRefusedAndLogged) {
  AllocRawBufferRet_t ret;
  char* b = writer->allocateRawBuffer(nullptr, &ret);
  ASSERT_NE(b, nullptr);
  const uint32_t used = Fill(b, {100, 20, 300});
  WriteRawBufferArgs_t args;
  args.m_uUsedLength = GetParam().spoil(b, used);
  EXPECT_NE(writer->writeRawBuffer(&args, nullptr), 0);
  EXPECT_EQ(PipelineSimulator::Instance().Faults().size(), 1u);
  EXPECT_EQ(writer->freeBuffer(nullptr, nullptr), 0);  // the writer kept it
  EXPECT_TRUE(MMSimulator::Instance().StoredChunks(2).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBuffers,
    ::testing::Values(
        BadBuffer{"UsedLengthPastTheBuffer", [](char*, uint32_t) { return 4104u; }},
        BadBuffer{"UsedLengthNotAMultipleOf8", [](char*, uint32_t u) { return u - 4; }},
        BadBuffer{"UsedLengthShortOfTheLastRecord", [](char*, uint32_t u) { return u - 8; }},
        BadBuffer{"BadSignature",
                  [](char* b, uint32_t u) {
                    b[200] = 'X';
                    return u;
                  }},
        BadBuffer{"ChainSkipsARecord",
                  [](char* b, uint32_t u) {
                    _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(b) + 56, 320);
                    return u;
                  }},
        BadBuffer{"LastRecordNamesANext",
                  [](char* b, uint32_t u) {
                    _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(b) + 320 + 56, u);
                    return u;
                  }},
        BadBuffer{"UnalignedNextHeader",
                  [](char* b, uint32_t u) {
                    _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(b) + 56, 196);
                    return u;
                  }},
        BadBuffer{"PayloadPastTheUsedLength",
                  [](char* b, uint32_t u) {
                    _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(b) + 320 + 36, 5000);
                    return u;
                  }}),
    [](const ::testing::TestParamInfo<BadBuffer>& i) { return std::string(i.param.name); });

TEST_F(WriterChecks, HandsOutOneBufferAtATime) {
  AllocRawBufferRet_t ret;
  ASSERT_NE(writer->allocateRawBuffer(nullptr, &ret), nullptr);
  EXPECT_EQ(writer->allocateRawBuffer(nullptr, &ret), nullptr);
  EXPECT_EQ(PipelineSimulator::Instance().Faults().size(), 1u);
  EXPECT_EQ(writer->freeBuffer(nullptr, nullptr), 0);
  EXPECT_NE(writer->allocateRawBuffer(nullptr, &ret), nullptr);
}

// A long copy costs neither an allocation per buffer nor a log entry kept per
// buffer: the writer hands out its one buffer again, the simulator keeps the
// latest calls only but counts them all, and every tag is still stored.
TEST_F(WriterChecks, ManyBuffersReuseOneBufferAndKeepTheLogBounded) {
  const size_t buffers = PipelineSimulator::kLogLimit / 2 + 10;
  char* first = nullptr;
  for (size_t i = 0; i < buffers; ++i) {
    AllocRawBufferRet_t ret;
    char* b = writer->allocateRawBuffer(nullptr, &ret);
    ASSERT_NE(b, nullptr);
    if (first == nullptr) first = b;
    EXPECT_EQ(b, first) << "buffer " << i;
    WriteRawBufferArgs_t args;
    args.m_uUsedLength = Fill(b, {100});
    ASSERT_EQ(writer->writeRawBuffer(&args, nullptr), 0);
  }
  // A new size is honoured at the next buffer.
  PipelineSimulator::Instance().SetRawBufferSize(8192);
  AllocRawBufferRet_t ret;
  ASSERT_NE(writer->allocateRawBuffer(nullptr, &ret), nullptr);
  EXPECT_EQ(ret.m_uSize, 8192u);
  EXPECT_EQ(writer->freeBuffer(nullptr, nullptr), 0);
  ClosePipelineArgs_t close;
  EXPECT_EQ(writer->closePipeline(&close, nullptr), 0);

  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_EQ(PipelineSimulator::Instance().Calls().size(), PipelineSimulator::kLogLimit);
  EXPECT_EQ(PipelineSimulator::Instance().CallCount(kPLOpWrite, 2), buffers);
  EXPECT_EQ(PipelineSimulator::Instance().Calls().back().op, kPLOpClose);
  int64_t stored = 0;
  for (const MMStoredChunk& c : MMSimulator::Instance().StoredChunks(2)) stored += c.physSize;
  EXPECT_EQ(stored, static_cast<int64_t>(buffers) * (96 + 100));
}

// The pipeline belongs to its job: once the job manager asked the job to
// quit, the chunk being written is not finished however the worker then ends
// it (the stop of transfer, a commit, closing the pipeline, deleting the
// writer): it keeps its part name and the media manager never hears of it.
// A chunk committed before the quit stays whole; without a quit, every way
// of ending a chunk finishes it.
TEST_F(WriterChecks, AChunkEndedAfterItsJobWasAskedToQuitKeepsItsPartName) {
  enum End { kStop, kCommit, kClose, kDelete };
  struct Case {
    const char* name;
    End end;
    bool quit;
  };
  const int64_t kJob = 4242;
  for (const Case& c : {Case{"stop", kStop, false}, Case{"commit", kCommit, false}, Case{"close", kClose, false},
                        Case{"delete", kDelete, false}, Case{"stop after quit", kStop, true},
                        Case{"commit after quit", kCommit, true}, Case{"close after quit", kClose, true},
                        Case{"delete after quit", kDelete, true}}) {
    SCOPED_TRACE(c.name);
    JMSimulator::Instance().Reset();
    MMSimulator::Instance().Reset();
    std::filesystem::remove_all(root + "/V_10002");
    writer.reset(new ZRArchive(nullptr, true, "ma1"));
    SetupCopyPipeArgs_t setup;
    setup.m_ullDestCopyId = 2;
    setup.m_ullJobId = kJob;
    ASSERT_EQ(writer->setupCopyPipeline(&setup, nullptr), 0);
    ASSERT_EQ(writer->StartRawDataTransferOverPipeLine(false), 0);
    // One chunk committed before any quit, then the chunk the case ends.
    for (int chunk = 0; chunk < 2; ++chunk) {
      AllocRawBufferRet_t ret;
      char* b = writer->allocateRawBuffer(nullptr, &ret);
      ASSERT_NE(b, nullptr);
      WriteRawBufferArgs_t args;
      args.m_uUsedLength = Fill(b, {100, 7});
      ASSERT_EQ(writer->writeRawBuffer(&args, nullptr), 0);
      if (chunk == 0) {
        ASSERT_EQ(writer->CommitData(), 0);
      }
    }
    // Another job's quit is not this pipeline's.
    JMSimulator::Instance().SetQuitFlag(kJob + 1, true);
    if (c.quit) JMSimulator::Instance().SetQuitFlag(kJob, true);
    ClosePipelineArgs_t close;
    switch (c.end) {
      case kStop: EXPECT_EQ(writer->StopRawDataTransferOverPipeLine(), 0); break;
      case kCommit: EXPECT_EQ(writer->CommitData(), 0); break;
      case kClose: EXPECT_EQ(writer->closePipeline(&close, nullptr), 0); break;
      case kDelete: writer.reset(); break;
    }
    writer.reset();
    const std::vector<std::string> files = ChunkFiles(root);
    ASSERT_EQ(files.size(), 2u);
    const std::vector<MMStoredChunk> stored = MMSimulator::Instance().StoredChunks(2);
    ASSERT_EQ(stored.size(), c.quit ? 1u : 2u);
    for (size_t i = 0; i < files.size(); ++i) {
      const bool whole = i == 0 || !c.quit;
      SCOPED_TRACE(files[i]);
      EXPECT_EQ(whole, std::filesystem::exists(files[i]));
      EXPECT_EQ(!whole, std::filesystem::exists(files[i] + ".part"));
      EXPECT_EQ(ReadTags(whole ? files[i] : files[i] + ".part").size(), 2u) << "what was written stays";
    }
    EXPECT_EQ("CHUNK_" + std::to_string(stored[0].chunkId),
              std::filesystem::path(files[0]).parent_path().filename().string());
  }
  JMSimulator::Instance().Reset();
}

// Sample chunks in a temporary mount path of copy 1, and a data mover on it.
class DataMover : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-dm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    ZRChunkStore::Instance().Reset();
    ZRChunkStore::Instance().SetCopyMountPath(1, m_root);
    DMInitParams init;
    init.m_uCopyId = 1;
    ASSERT_EQ(dm.Initialize(&init, 0), 0);
  }
  void TearDown() override {
    int status = -1;
    EXPECT_EQ(dm.CloseArchiveFiles(&status), 0);
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }

  void Generate(const SampleDataOptions& o) {
    std::string error;
    ASSERT_EQ(SampleDataGenerator::Generate(m_root, o, &chunks, &error), 0) << error;
  }
  std::string DataPath(const SampleChunk& c) const { return ZRChunkStore::ChunkDataPath(m_root, c.volumeId, c.chunkId); }
  void Open(const SampleChunk& c) {
    DmAuxCopyOpenChunkArgs args;
    args.m_ullChunkId = c.chunkId;
    args.m_ullVolumeId = c.volumeId;
    std::list<AuxCopyDataInfo> list;
    for (const SampleArchFilePart& p : c.parts) {
      AuxCopyDataInfo info;
      info.m_ullArchFileId = p.archFileId;
      info.m_llPhysOffset = p.physOffset;
      info.m_llPhysSize = p.physSize;
      list.push_back(info);
    }
    ASSERT_EQ(dm.OpenChunkForAuxCopy(&args, &list), 0);
  }

  DataMoverBase dm;
  std::vector<SampleChunk> chunks;

 private:
  std::string m_root;
};

TEST_F(DataMover, ReadsArchiveFilePartsWithTheirOffsetsAndCanHandAHeaderBack) {
  SampleDataOptions o;
  o.numChunks = 2;
  o.tagsPerArchFile = 2;
  o.maxPayload = 500;
  ASSERT_NO_FATAL_FAILURE(Generate(o));
  const SampleChunk& c = chunks[1];  // its first part continues an archive file
  ASSERT_NO_FATAL_FAILURE(Open(c));
  const std::vector<Tag> tags = ReadTags(DataPath(c), c.parts);
  char header[96];
  std::vector<char> payload(1024);
  bool eoc = false;
  long long offset = -1;
  for (size_t i = 0; i < tags.size(); ++i) {
    DmReadParams rp;
    rp.requestedSize = 96;
    rp.header = true;
    ASSERT_EQ(dm.Read(header, &rp, &eoc, &offset), 0);
    ASSERT_EQ(rp.physicalBytesRead, 96u);
    EXPECT_EQ(offset, tags[i].afOffset) << i;
    EXPECT_EQ(std::memcmp(header, tags[i].header.data(), 96), 0) << i;
    if (i == 2) {  // hand it back once: the same header comes again
      ASSERT_EQ(dm.UndoHeaderRead(header), 0);
      ASSERT_EQ(dm.Read(header, &rp, &eoc, &offset), 0);
      EXPECT_EQ(offset, tags[i].afOffset);
      EXPECT_EQ(std::memcmp(header, tags[i].header.data(), 96), 0);
    }
    DmReadParams pp;
    pp.requestedSize = static_cast<uint32_t>(tags[i].payload.size());
    if (pp.requestedSize != 0) {
      ASSERT_EQ(dm.Read(payload.data(), &pp, &eoc, &offset), 0);
      ASSERT_EQ(pp.physicalBytesRead, tags[i].payload.size());
      EXPECT_EQ(std::memcmp(payload.data(), tags[i].payload.data(), tags[i].payload.size()), 0) << i;
    }
  }
  EXPECT_FALSE(eoc);
  DmReadParams rp;
  rp.requestedSize = 96;
  ASSERT_EQ(dm.Read(header, &rp, &eoc, &offset), 0);
  EXPECT_EQ(rp.physicalBytesRead, 0u);
  EXPECT_TRUE(eoc);
  EXPECT_TRUE(dm.IsEndOfChunkReached());
}

// CHUNK_DATA cut a few bytes into the header behind a payload: the payload
// still comes whole, the header read comes up short and the data mover
// reports the premature end. A seek back in between reads the file's bytes
// at the new place, not those that came behind the payload.
TEST_F(DataMover, DataCutInsideTheHeaderBehindAPayloadIsAShortRead) {
  SampleDataOptions o;
  o.numChunks = 1;
  o.archFilesPerChunk = 1;
  o.tagsPerArchFile = 12;
  o.maxPayload = 4000;
  ASSERT_NO_FATAL_FAILURE(Generate(o));
  const SampleChunk& c = chunks[0];
  const std::vector<Tag> tags = ReadTags(DataPath(c), c.parts);
  // Two tags in a row with payloads longer than a header, and a third behind
  // them whose header is cut after 40 bytes.
  size_t a = 0;
  off_t cut = 0;
  while (a + 2 < tags.size() && !(tags[a].payload.size() > 96 && tags[a + 1].payload.size() > 96)) {
    cut += static_cast<off_t>(96 + tags[a].payload.size());
    ++a;
  }
  ASSERT_LT(a + 2, tags.size());
  cut += static_cast<off_t>(2 * 96 + tags[a].payload.size() + tags[a + 1].payload.size() + 40);
  ASSERT_EQ(truncate(DataPath(c).c_str(), cut), 0);
  ASSERT_NO_FATAL_FAILURE(Open(c));

  char header[96];
  std::vector<char> payload(4000);
  bool eoc = false;
  long long offset = -1;
  DmReadParams rp;
  rp.requestedSize = 96;
  rp.header = true;
  // Reads tag t whole, checking its bytes against the file.
  auto readTag = [&](size_t t) {
    ASSERT_EQ(dm.Read(header, &rp, &eoc, &offset), 0);
    ASSERT_EQ(rp.physicalBytesRead, 96u);
    EXPECT_EQ(std::memcmp(header, tags[t].header.data(), 96), 0) << t;
    DmReadParams pp;
    pp.requestedSize = static_cast<uint32_t>(tags[t].payload.size());
    ASSERT_EQ(dm.Read(payload.data(), &pp, &eoc, &offset), 0);
    ASSERT_EQ(pp.physicalBytesRead, tags[t].payload.size());
    EXPECT_EQ(std::memcmp(payload.data(), tags[t].payload.data(), tags[t].payload.size()), 0) << t;
  };
  for (size_t t = 0; t <= a; ++t) ASSERT_NO_FATAL_FAILURE(readTag(t));
  ASSERT_EQ(dm.Seek(tags[a].afOffset, 0), 0);
  ASSERT_NO_FATAL_FAILURE(readTag(a));
  ASSERT_NO_FATAL_FAILURE(readTag(a + 1));
  EXPECT_FALSE(eoc);
  ASSERT_EQ(dm.Read(header, &rp, &eoc, &offset), 0);
  EXPECT_EQ(rp.physicalBytesRead, 40u);
  EXPECT_EQ(std::memcmp(header, tags[a + 2].header.data(), 40), 0);
  EXPECT_TRUE(eoc);
  EXPECT_FALSE(dm.IsEndOfChunkReached());
}

}  // namespace

// Random walks of reads of many sizes, seeks, hand-backs and chunk switches,
// over whole and cut CHUNK_DATA files: every read returns the file's own
// bytes at the data mover's position, whatever came along with an earlier
// read.
TEST_F(DataMover, RandomReadsSeeksAndUndosReturnTheFilesBytes) {
  SampleDataOptions o;
  o.numChunks = 2;
  o.archFilesPerChunk = 2;
  o.tagsPerArchFile = 20;
  o.maxPayload = 3000;
  ASSERT_NO_FATAL_FAILURE(Generate(o));
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const SampleChunk& c = chunks[round % 2];
    const std::vector<Tag> tags = ReadTags(DataPath(c), c.parts);
    std::vector<char> file;
    {
      std::ifstream in(DataPath(c), std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(static_cast<int64_t>(file.size()), c.physSize);
    // Every other round of the second chunk reads a copy cut at a random byte.
    std::string restore;
    uint64_t size = file.size();
    if (round % 4 == 3) {
      size = rng() % file.size();
      ASSERT_EQ(truncate(DataPath(c).c_str(), static_cast<off_t>(size)), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Open(c));
    std::vector<uint64_t> starts;  // file position of each tag's header
    uint64_t at = 0;
    for (const Tag& t : tags) {
      starts.push_back(at);
      at += 96 + t.payload.size();
    }
    uint64_t pos = 0, lastHeader = 0;
    bool haveHeader = false, shortRead = false;
    std::vector<char> buf(8000);
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      const unsigned op = rng() % 10;
      if (op < 7) {
        const bool header = op < 3;
        uint32_t want = header ? 96 : 1 + rng() % 7000;
        if (op == 3 || op == 4) {  // the payload of the tag whose header was read last
          if (!haveHeader) continue;
          size_t i = std::lower_bound(starts.begin(), starts.end(), lastHeader) - starts.begin();
          if (pos != lastHeader + 96 || i >= tags.size()) continue;
          want = static_cast<uint32_t>(tags[i].payload.size());
          if (want == 0) continue;
        }
        DmReadParams rp;
        rp.requestedSize = want;
        rp.header = header;
        bool eoc = false;
        long long offset = -1;
        ASSERT_EQ(dm.Read(buf.data(), &rp, &eoc, &offset), 0);
        if (shortRead || pos >= file.size()) {
          EXPECT_EQ(rp.physicalBytesRead, 0u);
          EXPECT_TRUE(eoc);
          continue;
        }
        const uint64_t expect = std::min<uint64_t>(want, std::min<uint64_t>(file.size(), size) - std::min(pos, size));
        const uint64_t full = std::min<uint64_t>(want, file.size() - pos);
        ASSERT_EQ(rp.physicalBytesRead, expect) << "at " << pos << " want " << want;
        ASSERT_EQ(std::memcmp(buf.data(), file.data() + pos, expect), 0) << "at " << pos << " want " << want;
        if (expect < full) shortRead = true;
        if (expect == 0) continue;
        if (header) {
          lastHeader = pos;
          haveHeader = true;
        }
        pos += expect;
      } else if (op < 9) {
        const size_t i = rng() % tags.size();
        ASSERT_EQ(dm.Seek(tags[i].afOffset, 0), 0);
        // A seek names an archive-file offset alone: it lands in the first
        // part that holds that offset.
        uint64_t partStart = 0;
        for (const SampleArchFilePart& p : c.parts) {
          if (tags[i].afOffset >= p.physOffset && tags[i].afOffset <= p.physOffset + p.physSize) {
            pos = partStart + static_cast<uint64_t>(tags[i].afOffset - p.physOffset);
            break;
          }
          partStart += static_cast<uint64_t>(p.physSize);
        }
        haveHeader = false;
      } else {
        const int rc = dm.UndoHeaderRead(buf.data());
        EXPECT_EQ(rc == 0, haveHeader);
        if (haveHeader) pos = lastHeader;
        haveHeader = false;
      }
    }
    if (round % 4 == 3) {
      std::ofstream out(DataPath(c), std::ios::binary | std::ios::trunc);
      out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
  }
}

}  // namespace copytest
