// The chunk folders of a volume folder as the disk has them, each read
// against its name: a chunk folder holds either CHUNK_DATA (a whole chunk,
// whose tags read one after the other to the end of the file) or
// CHUNK_DATA.part (a chunk left part-made), never both nor neither. Whatever
// breaks that fails the calling test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/TagWalk.h"

namespace earlier_run {

struct ChunkFolders {
  std::set<uint64_t> whole;     // the ids of the chunk folders with CHUNK_DATA
  std::set<uint64_t> partMade;  // those with CHUNK_DATA.part
};

// The chunk folders (CHUNK_<id>) in the volume folder `volume`; none where
// it is missing.
inline ChunkFolders ReadChunkFolders(const std::string& volume) {
  ChunkFolders folders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(volume, ec)) {
    const std::string folder = e.path().string();
    const uint64_t id = std::stoull(e.path().filename().string().substr(6));
    const bool hasData = std::filesystem::exists(folder + "/CHUNK_DATA");
    const bool hasPart = std::filesystem::exists(folder + "/CHUNK_DATA.part");
    EXPECT_NE(hasData, hasPart) << folder;
    if (hasData) folders.whole.insert(id);
    if (hasPart) folders.partMade.insert(id);
    if (!hasData) continue;
    std::vector<e2e::StoredTag> tags;
    std::string error;
    EXPECT_TRUE(e2e::ReadTags(folder + "/CHUNK_DATA", &tags, &error)) << error;
    EXPECT_FALSE(tags.empty()) << folder;
  }
  return folders;
}

}  // namespace earlier_run
