// Sample data tells of each chunk once its file is written, in the order of
// the chunks it returns, so that a caller can say how a long generation
// stands.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/platform/TempDir.h"

namespace {

TEST(SampleDataWritten, EachChunkIsToldOnceItsFileIsThere) {
  TempDir dir;
  SampleDataOptions o;
  o.numChunks = 5;
  o.maxPayload = 4096;
  std::vector<SampleChunk> told;
  std::vector<bool> onDisk;
  std::vector<SampleChunk> chunks;
  std::string error;
  ASSERT_EQ(0, SampleDataGenerator::Generate(dir.path(), o, &chunks, &error, [&](const SampleChunk& c) {
              told.push_back(c);
              const std::string data = ZRChunkStore::ChunkDataPath(dir.path(), c.volumeId, c.chunkId);
              std::error_code ec;
              onDisk.push_back(std::filesystem::file_size(data, ec) == static_cast<uintmax_t>(c.physSize));
              return true;
            })) << error;
  ASSERT_EQ(chunks.size(), told.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].chunkId, told[i].chunkId);
    EXPECT_EQ(chunks[i].physSize, told[i].physSize);
    EXPECT_TRUE(onDisk[i]) << "chunk " << told[i].chunkId;
  }
}

}  // namespace
