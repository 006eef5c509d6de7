// A generator that cannot make a chunk's folder says which folder and why
// (the system's words for the error), so that a person can tell a full file
// system, or one out of inodes, from a file standing where a folder goes.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sample/SampleData.h"
#include "platform/sidb/SIDBSimulator.h"
#include "tests/platform/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A generator writing its first chunk, volume 1 chunk 1, under a mount
// path: the text of its failure (empty when it wrote).
struct Generator {
  const char* name;
  std::function<std::string(const std::string& dir, const std::string& mountPath)> generate;
};

const Generator kGenerators[] = {
    {"sample data",
     [](const std::string&, const std::string& mountPath) {
       SampleDataOptions o;
       o.numChunks = 1;
       o.maxPayload = 4096;
       std::string error;
       return SampleDataGenerator::Generate(mountPath, o, nullptr, &error) == 0 ? std::string() : error;
     }},
    {"deduplicated store",
     [](const std::string& dir, const std::string& mountPath) {
       SIDBSimulator::Instance().SetStorePath(6, dir + "/store6.db");
       DedupStoreOptions o;
       o.storeId = 6;
       o.chunksPerVolume = 1;
       DedupStore store;
       std::string error;
       return DedupStoreGenerator::Generate(mountPath, o, &store, &error) == 0 ? std::string() : error;
     }},
};

// A regular file where the chunk's volume folder goes.
TEST(ChunkFolderFailure, AFileInTheWayIsNamedAsTheCause) {
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.name);
    TempDir dir;
    fs::create_directories(dir.file("mp"));
    dir.write("mp/V_1", "a person's file");
    const std::string error = g.generate(dir.path(), dir.file("mp"));
    EXPECT_EQ("cannot make " + dir.file("mp/V_1/CHUNK_1") + ": Not a directory", error);
    std::ifstream in(dir.file("mp/V_1"));
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("a person's file", kept);
  }
}

// A file system with room for its root and one folder more: the volume's
// folder is made, the chunk's is not.
TEST(ChunkFolderFailure, AFileSystemOutOfInodesIsNamedAsTheCause) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs a mount namespace of its own";
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.name);
    TempDir dir;
    const std::string mountPath = dir.file("mp");
    fs::create_directories(mountPath);
    ASSERT_EQ(0, ::mount("tmpfs", mountPath.c_str(), "tmpfs", 0, "nr_inodes=2,size=1m")) << std::strerror(errno);
    const std::string error = g.generate(dir.path(), mountPath);
    ::umount2(mountPath.c_str(), MNT_DETACH);
    EXPECT_EQ("cannot make " + mountPath + "/V_1/CHUNK_1: No space left on device", error);
  }
}

}  // namespace
