// The generated deduplicated store, checked from the outside: the system's
// own index file class opens the indexes, a tag walker written here reads
// the containers, and every primary the database names must be on disk with
// the checksum the database stores, and every damage where it was asked for.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <cstring>
#include <set>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/cipher/ZrStandInCipher.h"
#include "platform/crc/KaCRC.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/platform/MemoryCap.h"
#include "tests/platform/TempDir.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A file that cannot be opened gives an empty result and no error, so a caller that compares
// contents checks the file's presence or size first, or compares with text that is not empty.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// WalkBlock returns the first failure it meets, so the order of its checks decides the verdict
// when a block has more than one fault. A block is good when a last tag ends exactly at the
// block's end.
enum class BlockVerdict { kGood, kBadSignature, kBadCrc, kUndecodable, kBadLength, kNoLastTag };

// Walks the tags of one block as a reader of the store would.
BlockVerdict WalkBlock(const unsigned char* p, size_t size) {
  size_t off = 0;
  while (off < size) {
    // The header must fit in what is left before it is loaded, otherwise the load would read past
    // the block.
    if (size - off < _PIPE_LINE_TAG_HEADER::kSize) return BlockVerdict::kBadLength;
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(p + off);
    // Eight bytes are compared with a seven-character text, so the terminating zero is part of the
    // signature.
    if (std::memcmp(h.bytes, "TAGHD01", 8) != 0) return BlockVerdict::kBadSignature;
    const uint32_t len = h.PayloadLength();
    // The check above guarantees that this subtraction does not wrap. For a block of 200 bytes, a
    // tag at offset 0 may carry at most 200 less the header size.
    if (size - off - _PIPE_LINE_TAG_HEADER::kSize < len) return BlockVerdict::kBadLength;
    const unsigned char* payload = p + off + _PIPE_LINE_TAG_HEADER::kSize;
    // The CRC covers the payload as stored, so it is checked before decryption and decompression.
    // A tag without the flag goes on unchecked, and its payload is judged by the decoding steps
    // alone.
    if ((h.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) != 0 && !PipeLineTag::CheckCrc(h, payload, len))
      return BlockVerdict::kBadCrc;
    // Decryption works in place, so it is done on a copy; the caller's bytes belong to a cached
    // container file that other blocks are read from too.
    Bytes data(payload, payload + len);
    if (h.IsEncrypted()) {
      uint64_t key = 0;
      // The key is found by the archive file id in the tag, and the chunk id goes into the cipher
      // with it. Without a registered key the payload cannot be judged, which counts as
      // undecodable.
      if (!ZrCipherKeyStore::Instance().GetKey(h.ArchFileId(), &key)) return BlockVerdict::kUndecodable;
      ZrStandInCipher::Apply(key, h.ChunkId(), data.data(), data.data(), data.size());
    }
    if (h.CompressionType() != _PIPE_LINE_TAG_HEADER::kCompressionNone) {
      Bytes plain(h.DataSize());
      // On entry n is the room in the output, on return the number of bytes produced. A stream
      // that inflates to more than DataSize makes uncompress fail, one that inflates to less
      // leaves n different, and both are undecodable.
      uLongf n = plain.size();
      if (uncompress(plain.data(), &n, data.data(), static_cast<uLong>(data.size())) != Z_OK || n != h.DataSize())
        return BlockVerdict::kUndecodable;
    } else if (data.size() != h.DataSize()) {
      return BlockVerdict::kBadLength;
    }
    off += _PIPE_LINE_TAG_HEADER::kSize + len;
    // The last tag closes the block, so bytes after it make the length wrong: a last tag that ends
    // at 180 in a block of 200 gives kBadLength.
    if (h.BufType() == _PIPE_LINE_TAG_HEADER::kBufTypePrimaryLast) return off == size ? BlockVerdict::kGood
                                                                                       : BlockVerdict::kBadLength;
  }
  // Reached when the tags use up the block without one marked as last. An empty block ends here
  // too, since the loop does not run.
  return BlockVerdict::kNoLastTag;
}

// One index entry together with what was found at the place it names. The verdict keeps its
// default kGood when the container is missing, so containerPresent has to be looked at before it.
struct DiskBlock {
  SSfileContainerIndexEntry entry;
  bool containerPresent = false;
  bool containerHeaderGood = false;
  BlockVerdict verdict = BlockVerdict::kGood;
};

// What a chunk folder holds, read without the generator's description.
struct DiskChunk {
  // The fields build on each other: an absent index leaves indexOpens false, and an index that
  // does not open leaves blocks empty. The blocks stand in index order, which the test relies on
  // to number them.
  bool indexPresent = false;
  bool indexOpens = false;
  std::vector<DiskBlock> blocks;
};

DiskChunk ReadChunk(const std::string& folder) {
  DiskChunk out;
  const std::string indexPath = folder + "/SFILE_CONTAINER.idx";
  out.indexPresent = std::filesystem::exists(indexPath);
  if (!out.indexPresent) return out;
  CFSInitParams params;
  CSFileIndexFile idx(nullptr, &params);
  out.indexOpens = !idx.Open(indexPath, 1).IsError();
  if (!out.indexOpens) return out;
  // Several entries share a container, so its bytes are kept after the first read instead of
  // loading the file again for each block.
  std::map<uint32_t, Bytes> containers;
  for (uint64_t p = 0; p < idx.EntryCount(); ++p) {
    DiskBlock b;
    // A failed read is reported but does not stop the walk, so the remaining entries are still
    // gathered.
    EXPECT_FALSE(idx.GetEntry(static_cast<int64_t>(p), &b.entry).IsError());
    char name[64];
    // Container numbers are padded to three digits: number 2 gives /SFILE_CONTAINER_002.
    snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", b.entry.SFileNumber);
    const std::string path = folder + name;
    b.containerPresent = std::filesystem::exists(path);
    if (b.containerPresent) {
      if (containers.count(b.entry.SFileNumber) == 0) containers[b.entry.SFileNumber] = ReadAll(path);
      const Bytes& file = containers[b.entry.SFileNumber];
      // The size is tested first so that the comparison stays inside a short file. A bad header is
      // recorded without stopping the block walk below, and the two results stay separate.
      b.containerHeaderGood = file.size() >= 128 && std::memcmp(file.data(), "SFILHDR", 8) == 0;
      // An entry that reaches past the end of its container is given kBadLength without touching
      // the bytes.
      if (b.entry.DataFileOffset + b.entry.Size <= file.size())
        b.verdict = WalkBlock(file.data() + b.entry.DataFileOffset, b.entry.Size);
      else
        b.verdict = BlockVerdict::kBadLength;
    }
    out.blocks.push_back(b);
  }
  idx.Close();
  return out;
}

// The simulators are process-wide singletons, so stores, chunks and keys left by one test would be
// visible to the next. SetUp clears the four of them before each test, and the tests then set up
// what they need.
class DedupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIDBSimulator::Instance().Reset();
    MMSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    ZrCipherKeyStore::Instance().Reset();
  }
  void TearDown() override { SIDBSimulator::Instance().Reset(); }
};

// Generates one store with twelve damages spread over its chunks, then compares the disk, the
// database and the media manager chunk by chunk. Chunks whose index is missing or unreadable leave
// the loop early; the others go through the primaries, the checksum and the blocks in turn.
TEST_F(DedupStoreTest, EveryDatabasePrimaryIsOnDiskAndEveryDamageWhereAsked) {
  TempDir dir;
  const std::string mp = dir.file("mp");
  // SetUp has cleared the simulator, so each test that generates a store names its database file
  // before the call.
  SIDBSimulator::Instance().SetStorePath(5, dir.file("store5.db"));
  DedupStoreOptions o;
  o.seed = 11;
  o.storeId = 5;
  o.copyId = 31;
  o.mountPathId = 4;
  o.volumeIds = {1, 2, 3};
  o.chunksPerVolume = 3;  // chunks 1-3 on volume 1, 4-6 on 2, 7-9 on 3
  o.alignedIndex = true;
  typedef DedupDamageKind K;
  // After the kind come chunk, container, block and volume. Containers count from 1 and blocks
  // from 0, so {kBadSignature, 1, 2, 1, 0} is the second block of container 2 in chunk 1. Fields a
  // kind does not use hold filler, as the chunk 0 of kMissingVolumeFolder does.
  o.damage = {
      {K::kBadCrc, 1, 1, 0, 0},           {K::kBadSignature, 1, 2, 1, 0},
      {K::kUndecodablePayload, 2, 1, 2, 0}, {K::kUnknownPrimary, 2, 2, 0, 0},
      {K::kIdleBlock, 2, 3, 1, 0},        {K::kMissingContainer, 3, 2, 0, 0},
      {K::kUnreadableContainer, 3, 3, 0, 0}, {K::kMissingIndex, 4, 1, 0, 0},
      {K::kUnreadableIndex, 5, 1, 0, 0},  {K::kChecksumMismatch, 6, 1, 0, 0},
      {K::kOrphanChunkFolder, 50, 1, 0, 1}, {K::kMissingVolumeFolder, 0, 1, 0, 3},
  };
  DedupStore store;
  std::string error;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(mp, o, &store, &error)) << error;

  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(5, &code);
  ASSERT_TRUE(db);
  std::set<uint64_t> known;
  // The media manager is expected to know chunks 7 to 9 although their volume folder is removed,
  // and not to know the orphan 50.
  for (const MMStoredChunk& c : MMSimulator::Instance().StoredChunks(31)) known.insert(c.chunkId);
  EXPECT_EQ((std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), known);

  // Every chunk folder on disk.
  std::set<uint64_t> onDisk;
  for (const auto& vol : std::filesystem::directory_iterator(mp)) {
    for (const auto& ch : std::filesystem::directory_iterator(vol.path())) {
      // The first six characters are the CHUNK_ prefix, so CHUNK_50 gives 50. A folder named
      // otherwise would give a wrong number or make stoull throw.
      const uint64_t chunkId = std::stoull(ch.path().filename().string().substr(6));
      onDisk.insert(chunkId);
      SCOPED_TRACE("chunk " + std::to_string(chunkId));
      const DiskChunk disk = ReadChunk(ch.path().string());
      SIDBChunkRow row;
      // GetChunk returns 1 for a chunk it found and 0 for one it does not have, which is how the
      // orphan is told from the rest.
      const int inDb = db->GetChunk(chunkId, &row);
      if (chunkId == 50) {
        EXPECT_EQ(0, inDb) << "an orphan folder is unknown to the database";
        EXPECT_EQ(0u, known.count(50)) << "and to the media manager";
        EXPECT_TRUE(disk.indexOpens);
        continue;
      }
      ASSERT_EQ(1, inDb);
      EXPECT_EQ(4u, row.mountPathId);
      if (chunkId == 4) {
        EXPECT_FALSE(disk.indexPresent);
        continue;
      }
      if (chunkId == 5) {
        EXPECT_TRUE(disk.indexPresent);
        EXPECT_FALSE(disk.indexOpens) << "its header fails its CRC";
        continue;
      }
      ASSERT_TRUE(disk.indexOpens);
      std::vector<uint64_t> dbIds;
      ASSERT_EQ(0, db->PrimaryIdsOfChunk(chunkId, &dbIds));
      // The pointers refer into disk.blocks, so disk must stay unchanged while the map is in use.
      std::map<uint64_t, const DiskBlock*> byId;
      for (const DiskBlock& b : disk.blocks) byId[b.entry.PrimaryId] = &b;
      // Each primary of the database: on disk, in use, where its link says.
      for (uint64_t id : dbIds) {
        ASSERT_EQ(1u, byId.count(id)) << std::hex << id;
        const DiskBlock& b = *byId[id];
        // Bit 0 of the flags marks a block in use; the idle block has it cleared.
        EXPECT_EQ(1u, b.entry.Flags & 1);
        CPrimaryRecord rec;
        rec.m_ullPrimaryId = id;
        ASSERT_EQ(1, db->GetPrimary(&rec));
        EXPECT_EQ(chunkId, rec.m_ullChunkId);
        // A link holds the container in its upper 32 bits and the offset in its lower 32:
        // container 2 at offset 128 is 0x200000080.
        EXPECT_EQ((uint64_t(b.entry.SFileNumber) << 32) | b.entry.DataFileOffset, rec.m_ullLink);
      }
      // The stored checksum is that of the database's ids, except where damaged.
      uint32_t count = 0;
      uint64_t words[4];
      // The sums are worked out afresh from the ids the database lists, so a difference from the
      // row comes from the row itself. In chunk 6 the sums differ while the block count still
      // agrees, hence the separate checks.
      DedupStoreGenerator::Checksum(dbIds, &count, words);
      EXPECT_EQ(count, row.blockCount);
      const bool sumMatches = words[0] == row.sumLow && words[1] == row.sumHigh && words[2] == row.squareLow &&
                              words[3] == row.squareHigh;
      EXPECT_EQ(chunkId != 6, sumMatches);
      // Blocks: their verdicts and the damage placed in them.
      std::map<std::pair<uint32_t, uint32_t>, const DiskBlock*> byPlace;
      std::map<uint32_t, uint32_t> ordinal;
      // The counter gives each block its place within its own container, in index order from 0,
      // which is how the damage list numbers blocks. Entries in containers 1, 1, 2 become (1,0),
      // (1,1), (2,0).
      for (const DiskBlock& b : disk.blocks) byPlace[{b.entry.SFileNumber, ordinal[b.entry.SFileNumber]++}] = &b;
      for (const auto& it : byPlace) {
        const DiskBlock& b = *it.second;
        const uint32_t c = it.first.first, k = it.first.second;
        SCOPED_TRACE("container " + std::to_string(c) + " block " + std::to_string(k));
        const bool inDatabase = std::find(dbIds.begin(), dbIds.end(), b.entry.PrimaryId) != dbIds.end();
        // With the container gone there are no bytes to judge, so the remaining checks are
        // skipped.
        if (chunkId == 3 && c == 2) {
          EXPECT_FALSE(b.containerPresent);
          continue;
        }
        ASSERT_TRUE(b.containerPresent);
        if (chunkId == 3 && c == 3) {
          EXPECT_FALSE(b.containerHeaderGood);
          continue;
        }
        EXPECT_TRUE(b.containerHeaderGood);
        // Damage to a block's bytes shows in its verdict and leaves its database membership alone;
        // idle and unknown blocks are the reverse, sound on disk but not named by the database.
        BlockVerdict expected = BlockVerdict::kGood;
        if (chunkId == 1 && c == 1 && k == 0) expected = BlockVerdict::kBadCrc;
        if (chunkId == 1 && c == 2 && k == 1) expected = BlockVerdict::kBadSignature;
        if (chunkId == 2 && c == 1 && k == 2) expected = BlockVerdict::kUndecodable;
        EXPECT_EQ(static_cast<int>(expected), static_cast<int>(b.verdict));
        // Both blocks are missing from the database's ids, and the flag tells them apart: the idle
        // one is marked as not in use, the unknown one still claims to be.
        const bool idle = chunkId == 2 && c == 3 && k == 1;
        const bool unknown = chunkId == 2 && c == 2 && k == 0;
        EXPECT_EQ(idle ? 0u : 1u, b.entry.Flags & 1);
        EXPECT_EQ(!idle && !unknown, inDatabase);
      }
      // Chunk 2 is the one chunk compared here with blocks on disk that the database does not
      // name, and its row alone is expected to carry the hint.
      EXPECT_EQ(chunkId == 2 ? SDedupChunkRecordCore::kHintOrphanBlocks : 0u, row.hints);
    }
  }
  // Chunks 4 and 5 are still listed because index damage leaves the folder in place.
  EXPECT_EQ((std::set<uint64_t>{1, 2, 3, 4, 5, 6, 50}), onDisk) << "volume 3 is gone";
  SIDBChunkRow row;
  EXPECT_EQ(1, db->GetChunk(8, &row)) << "the database still knows the missing volume's chunks";
  EXPECT_EQ(3u, row.volumeId);
}

// A container damage names its container; the block given with it does not
// matter. Damage that names no place of the store fails the generation
// instead of leaving the store undamaged.
TEST_F(DedupStoreTest, DamageLandsWhereNamedOrTheGenerationFails) {
  TempDir dir;
  typedef DedupDamageKind K;
  DedupStoreOptions o;
  o.storeId = 8;
  o.volumeIds = {1, 2};
  o.chunksPerVolume = 2;  // chunks 1-4
  o.containersPerChunk = 3;
  o.blocksPerContainer = 4;
  SIDBSimulator::Instance().SetStorePath(8, dir.file("store8.db"));
  o.damage = {{K::kMissingContainer, 1, 2, 3, 0}, {K::kUnreadableContainer, 1, 3, 2, 0}};
  DedupStore store;
  std::string error;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(dir.file("mp"), o, &store, &error)) << error;
  const std::string folder = store.Find(1)->folder;
  EXPECT_TRUE(std::filesystem::exists(folder + "/SFILE_CONTAINER_001"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/SFILE_CONTAINER_002"));
  const Bytes third = ReadAll(folder + "/SFILE_CONTAINER_003");
  // Stops the test on a file too short for the eight-byte comparison that follows.
  ASSERT_GE(third.size(), 8u);
  EXPECT_NE(0, std::memcmp(third.data(), "SFILHDR", 8));

  struct Row {
    const char* name;
    DedupDamage damage;
  };
  // Each row misses the store by one field. With three containers counted from 1 and four blocks
  // counted from 0, the number 4 is the first one past the end in both cases.
  const std::vector<Row> rows = {
      {"unknown chunk", {K::kBadCrc, 99, 1, 0, 0}},
      {"container 0", {K::kBadSignature, 1, 0, 0, 0}},
      {"container past the last", {K::kMissingContainer, 1, 4, 0, 0}},
      {"block past the last", {K::kIdleBlock, 2, 1, 4, 0}},
      {"index of an unknown chunk", {K::kMissingIndex, 0, 1, 0, 0}},
      {"orphan folder on a chunk of the store", {K::kOrphanChunkFolder, 3, 1, 0, 1}},
      {"checksum of a chunk the database does not know", {K::kChecksumMismatch, 60, 1, 0, 0}},
      {"volume the store does not have", {K::kMissingVolumeFolder, 0, 1, 0, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The added orphan is valid by itself, so the row's own damage is what must fail. It also
    // gives chunk 60 a folder in the plan without a database row, which the checksum row needs.
    o.damage = {row.damage, {K::kOrphanChunkFolder, 60, 1, 0, 2}};
    std::string why;
    EXPECT_EQ(-1, DedupStoreGenerator::Generate(dir.file(std::string("bad-") + row.name), o, nullptr, &why));
    EXPECT_FALSE(why.empty());
  }
}

// A missing volume folder takes what the generation made there and nothing
// else: a volume folder that also holds another's entries stays with them,
// and the generation fails naming it rather than report the damage placed.
TEST_F(DedupStoreTest, AMissingVolumeFolderRemovesOnlyTheStoresChunks) {
  TempDir dir;
  DedupStoreOptions o;
  o.storeId = 9;
  o.volumeIds = {1, 2};
  o.chunksPerVolume = 2;  // chunks 3 and 4 on volume 2
  o.damage = {{DedupDamageKind::kMissingVolumeFolder, 0, 1, 0, 2}};
  SIDBSimulator::Instance().SetStorePath(9, dir.file("store9.db"));
  const std::string mp = dir.file("mp");
  // This folder stands in volume 2 before the generation and is none of its chunks, so V_2 cannot
  // be removed whole.
  std::filesystem::create_directories(mp + "/V_2/CHUNK_900000");
  std::ofstream(mp + "/V_2/CHUNK_900000/CHUNK_DATA") << "a copy's chunk";
  std::string error;
  EXPECT_EQ(-1, DedupStoreGenerator::Generate(mp, o, nullptr, &error));
  EXPECT_NE(std::string::npos, error.find(mp + "/V_2")) << error;
  const Bytes kept = ReadAll(mp + "/V_2/CHUNK_900000/CHUNK_DATA");
  EXPECT_EQ("a copy's chunk", std::string(kept.begin(), kept.end()));
  EXPECT_FALSE(std::filesystem::exists(mp + "/V_2/CHUNK_3"));
  EXPECT_FALSE(std::filesystem::exists(mp + "/V_2/CHUNK_4"));
  EXPECT_TRUE(std::filesystem::exists(mp + "/V_1/CHUNK_1"));

  // Alone, the store's chunks go with their folder.
  std::filesystem::remove_all(mp + "/V_2/CHUNK_900000");
  // The second run gets a new database file, so rows left by the failed run cannot affect it.
  SIDBSimulator::Instance().Reset();
  SIDBSimulator::Instance().SetStorePath(9, dir.file("store9b.db"));
  ASSERT_EQ(0, DedupStoreGenerator::Generate(mp, o, nullptr, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(mp + "/V_2"));
}

// The data mover's index reader takes the entry count as the system's index
// file does, so both see the same blocks: an aligned index by its size, an
// unaligned one by a header count that must agree with its size.
// Eleven records of primaries in use, 10 bytes each, in container 1.
std::vector<SSfileContainerIndexEntry> ElevenEntries() {
  std::vector<SSfileContainerIndexEntry> entries(11);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ObjectNumber = i + 1;
    // The records lie end to end behind a 128-byte header: the first starts at 128, the eleventh
    // at 228.
    entries[i].DataFileOffset = 128 + 10 * i;
    entries[i].Size = 10;
    entries[i].PrimaryId = 500 + i;
    entries[i].SFileNumber = 1;
    entries[i].Flags = 1;
  }
  return entries;
}

// Each row writes a sound index, changes its bytes, and gives the file to both readers. They are
// compared with the expected count separately, so a failure shows which reader strays.
TEST_F(DedupStoreTest, ThePlatformIndexReaderCountsEntriesAsTheSystemDoes) {
  TempDir dir;
  const std::vector<SSfileContainerIndexEntry> entries = ElevenEntries();
  // Puts a new count into bytes 24 to 31, highest byte first, and then renews the CRC of the first
  // 124 bytes. Without the new CRC the header would be refused for its checksum and the count rule
  // would not be tested. A count of 12 leaves bytes 24 to 30 zero and sets byte 31 to 12.
  auto setCount = [](Bytes& b, uint64_t n) {
    for (int i = 0; i < 8; ++i) b[24 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    CKaCRC32 crc;
    crc.UpdateCRC32(b.data(), 124);
    const uint32_t c = crc.GetCRC32();
    for (int i = 0; i < 4; ++i) b[124 + i] = static_cast<unsigned char>(c >> (24 - 8 * i));
  };
  struct Row {
    const char* name;
    bool aligned;
    std::function<void(Bytes&)> change;
    int count;  // -1: not readable
  };
  // An aligned index is counted by its whole records, so a wrong header count changes nothing and
  // cutting 20 bytes loses just the last record, leaving 10. An unaligned one must have header and
  // size in agreement, except that a header count of 0 leaves the size to decide.
  const std::vector<Row> rows = {
      {"aligned as written", true, [](Bytes&) {}, 11},
      {"aligned, header counts one more", true, [&](Bytes& b) { setCount(b, 12); }, 11},
      {"aligned, header counts fewer", true, [&](Bytes& b) { setCount(b, 3); }, 11},
      {"aligned, last record torn", true, [](Bytes& b) { b.resize(b.size() - 20); }, 10},
      {"unaligned as written", false, [](Bytes&) {}, 11},
      {"unaligned, header count 0", false, [&](Bytes& b) { setCount(b, 0); }, 11},
      {"unaligned, header counts fewer", false, [&](Bytes& b) { setCount(b, 10); }, -1},
      {"unaligned, a torn record at the end", false, [](Bytes& b) { b.resize(b.size() + 20, 0); }, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("SFILE_CONTAINER.idx");
    ASSERT_TRUE(SFileIndexCodec::Write(path, entries, row.aligned));
    Bytes bytes = ReadAll(path);
    row.change(bytes);
    {
      // The inner scope closes the stream, so the changed bytes are written out before either
      // reader opens the file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    CFSInitParams params;
    CSFileIndexFile idx(nullptr, &params);
    const bool systemOpens = !idx.Open(path, 1).IsError();
    EXPECT_EQ(row.count >= 0, systemOpens);
    if (systemOpens) {
      EXPECT_EQ(static_cast<uint64_t>(row.count), idx.EntryCount());
    }
    idx.Close();
    std::vector<SSfileContainerIndexEntry> read;
    const int r = SFileIndexCodec::Read(path, &read, nullptr);
    EXPECT_EQ(row.count >= 0 ? SFileIndexCodec::kRead : SFileIndexCodec::kBad, r);
    if (row.count >= 0) {
      EXPECT_EQ(static_cast<size_t>(row.count), read.size());
    }
  }
}

// An index file grown to several GiB (a hole after its records) costs its
// reader no more than its records: in a child capped far below the file's
// size, an aligned index is bad at the first record of the hole and an
// unaligned one by its size, as the sizes and CRCs judge them.
TEST_F(DedupStoreTest, AnIndexGrownToSeveralGiBIsJudgedWithoutLoadingIt) {
  TempDir dir;
  // The child reports through its return value: 10 and 11 mean the file could not be prepared, 1
  // means the reader gave the wrong answer, 0 means both layouts were judged as expected.
  ExpectCappedChildSucceeds(uint64_t(1) << 30, dir.path(), [](const std::string& folder) -> int {
    // The size does not fit in 32 bits: cut to that width it would read as 100, less than the
    // header alone.
    const uint64_t grownSize = (uint64_t(4) << 30) + 100;  // a hole: costs no disk
    for (bool aligned : {true, false}) {
      const std::string path = folder + (aligned ? "/aligned.idx" : "/unaligned.idx");
      if (!SFileIndexCodec::Write(path, ElevenEntries(), aligned)) return CappedChildFails(10, "not written: " + path);
      if (truncate(path.c_str(), static_cast<off_t>(grownSize)) != 0) return CappedChildFails(11, "not grown: " + path);
      std::vector<SSfileContainerIndexEntry> read;
      std::string why;
      const int r = SFileIndexCodec::Read(path, &read, &why);
      // Records are counted from 0, so the eleven written are 0 to 10 and record 11 is the first
      // one in the hole. It reads as zeros and fails its CRC, which ends the aligned read there.
      const std::string want = aligned ? "index record 11 CRC mismatch" : "index file size is not whole records";
      if (r != SFileIndexCodec::kBad || why != want)
        return CappedChildFails(1, path + ": result " + std::to_string(r) + ", \"" + why + "\", not \"" + want + "\"");
    }
    return 0;
  });
}

// Runs the generator twice with the same seed and damage but different store ids, database files
// and mount paths, and expects byte-identical files under both mount paths.
TEST_F(DedupStoreTest, TheSameSeedWritesTheSameStore) {
  TempDir dir;
  std::vector<std::map<std::string, Bytes>> trees;
  for (int run = 0; run < 2; ++run) {
    SIDBSimulator::Instance().SetStorePath(10 + run, dir.file("s" + std::to_string(run) + ".db"));
    DedupStoreOptions o;
    o.seed = 99;
    o.storeId = 10 + run;
    o.alignedIndex = false;
    o.damage = {{DedupDamageKind::kIdleBlock, 1, 2, 3, 0}};
    const std::string mp = dir.file("mp" + std::to_string(run));
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(mp, o, nullptr, &error)) << error;
    std::map<std::string, Bytes> tree;
    // Paths are stored relative to the mount path; with the full path the two trees could not
    // compare equal.
    for (const auto& e : std::filesystem::recursive_directory_iterator(mp))
      if (e.is_regular_file()) tree[e.path().string().substr(mp.size())] = ReadAll(e.path().string());
    trees.push_back(tree);
  }
  EXPECT_EQ(trees[0].size(), trees[1].size());
  // Asks for at least 8 files, so two empty trees cannot pass as equal.
  EXPECT_GE(trees[0].size(), 2u * (3 + 1));
  EXPECT_TRUE(trees[0] == trees[1]);
}

// A store worked out again without writing (a kept store) is the store the
// same options wrote, and the platform learns the same of it; nothing on
// disk or in the database changes.
TEST_F(DedupStoreTest, WorkingAStoreOutAgainWritesNothingAndGivesTheSameStore) {
  TempDir dir;
  SIDBSimulator::Instance().SetStorePath(12, dir.file("s.db"));
  DedupStoreOptions o;
  o.seed = 5;
  o.storeId = 12;
  o.copyId = 3;
  o.volumeIds = {1, 2};
  o.damage = {{DedupDamageKind::kIdleBlock, 1, 2, 3, 0}, {DedupDamageKind::kMissingContainer, 3, 1, 0, 0},
              {DedupDamageKind::kOrphanChunkFolder, 40, 1, 0, 2}};
  const std::string mp = dir.file("mp");
  std::string error;
  DedupStore written, again;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(mp, o, &written, &error)) << error;
  std::map<std::string, Bytes> before;
  // The snapshot takes the whole temporary directory, so it covers the database file s.db as well
  // as the store's folders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) before[e.path().string()] = ReadAll(e.path().string());
  // Keys and chunks learned from the first run are dropped, so whatever the platform knows later
  // must come from the calls below. The database simulator keeps its store, whose file has to stay
  // as it is.
  ZrCipherKeyStore::Instance().Reset();
  MMSimulator::Instance().Reset();
  o.write = false;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(mp, o, &again, &error)) << error;
  std::map<std::string, Bytes> after;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) after[e.path().string()] = ReadAll(e.path().string());
  EXPECT_TRUE(before == after);

  ASSERT_EQ(written.chunks.size(), again.chunks.size());
  EXPECT_EQ(written.keys, again.keys);
  for (size_t i = 0; i < written.chunks.size(); ++i) {
    const DedupChunk& w = written.chunks[i];
    const DedupChunk& a = again.chunks[i];
    SCOPED_TRACE(w.chunkId);
    EXPECT_EQ(w.chunkId, a.chunkId);
    EXPECT_EQ(w.archFiles, a.archFiles);
    EXPECT_EQ(w.inDatabase, a.inDatabase);
    ASSERT_EQ(w.blocks.size(), a.blocks.size());
    for (size_t b = 0; b < w.blocks.size(); ++b) {
      EXPECT_EQ(w.blocks[b].primaryId, a.blocks[b].primaryId);
      EXPECT_EQ(w.blocks[b].offset, a.blocks[b].offset);
      EXPECT_EQ(w.blocks[b].size, a.blocks[b].size);
    }
    ASSERT_EQ(w.records.size(), a.records.size());
    for (size_t r = 0; r < w.records.size(); ++r)
      EXPECT_EQ(0, std::memcmp(&w.records[r], &a.records[r], sizeof(CPrimaryRecord)));
    EXPECT_EQ(0, std::memcmp(w.stored, a.stored, sizeof(w.stored)));
  }
  // Worked out in memory, the store told the platform nothing; announced,
  // the keys and the media manager's knowledge come back without the files,
  // each chunk once.
  EXPECT_EQ(0u, MMSimulator::Instance().StoredChunks(3).size());
  for (const auto& k : written.keys) {
    uint64_t key = 0;
    EXPECT_FALSE(ZrCipherKeyStore::Instance().GetKey(k.first, &key));
  }
  DedupStoreGenerator::Announce(o, again);
  for (const auto& k : written.keys) {
    uint64_t key = 0;
    EXPECT_TRUE(ZrCipherKeyStore::Instance().GetKey(k.first, &key));
    EXPECT_EQ(k.second, key);
  }
  EXPECT_EQ(4u, MMSimulator::Instance().StoredChunks(3).size());
}

}  // namespace

namespace {

// Where a generation puts its chunks is known before it makes them: the
// layout names every chunk of the store it writes, orphan folders among
// them, with its volume, folder and containers; and the generation tells of
// each chunk as it is made, with the bytes made so far.
TEST_F(DedupStoreTest, TheLayoutIsTheGeneratedStoresAndEachChunkIsToldAsItIsMade) {
  TempDir dir;
  SIDBSimulator::Instance().SetStorePath(13, dir.file("s.db"));
  DedupStoreOptions o;
  o.seed = 7;
  o.storeId = 13;
  o.volumeIds = {4, 2};
  o.chunksPerVolume = 3;
  o.containersPerChunk = 2;
  o.damage = {{DedupDamageKind::kOrphanChunkFolder, 40, 1, 0, 2}, {DedupDamageKind::kMissingVolumeFolder, 0, 1, 0, 4}};
  const std::string mp = dir.file("mp");
  // Called before Generate, when the mount path has no store in it yet, so the answer can come
  // from the options alone.
  std::vector<DedupChunk> layout = DedupStoreGenerator::Layout(mp, o);
  struct Told {
    size_t made, total;
    uint64_t bytes;
  };
  std::vector<Told> told;
  DedupStore store;
  std::string error;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(mp, o, &store, &error, [&told](size_t made, size_t total, uint64_t bytes) {
              told.push_back({made, total, bytes});
              return true;
            })) << error;
  // Two volumes of three chunks and one orphan make seven. The chunks of the removed volume 4
  // still count, since the store describes what was made and not what is left on disk.
  ASSERT_EQ(7u, store.chunks.size());
  ASSERT_EQ(store.chunks.size(), layout.size());
  ASSERT_EQ(store.chunks.size(), told.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < store.chunks.size(); ++i) {
    const DedupChunk& made = store.chunks[i];
    const DedupChunk& planned = layout[i];
    SCOPED_TRACE(made.chunkId);
    EXPECT_EQ(made.chunkId, planned.chunkId);
    EXPECT_EQ(made.volumeId, planned.volumeId);
    EXPECT_EQ(made.folder, planned.folder);
    EXPECT_EQ(made.containers, planned.containers);
    EXPECT_EQ(made.inDatabase, planned.inDatabase);
    // The layout stops at containers; blocks are filled in when a chunk is generated.
    EXPECT_TRUE(planned.blocks.empty());
    // The sum is kept in step with the calls: the first call must report the first chunk's
    // physical size, the second that of the first two together, and so on.
    bytes += made.physSize;
    EXPECT_EQ(i + 1, told[i].made);
    EXPECT_EQ(store.chunks.size(), told[i].total);
    EXPECT_EQ(bytes, told[i].bytes);
  }
  EXPECT_FALSE(layout.back().inDatabase) << "the orphan folder comes last";
  EXPECT_EQ(40u, layout.back().chunkId);
}

}  // namespace
