// Every writer of the platform with a FIFO where its file goes, and every
// generator with a link there: the call ends at once (each runs in a child
// that an alarm ends if it blocks), fails with a text naming the file and
// "not a regular file", and leaves what stood there, and what a link leads
// to, as it was. A generator that fails part-way leaves the earlier file
// whole under its name.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/CFileInterface.h"
#include "platform/fs/CNorritFS.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/remote/ZRBaseRemoteFile.h"
#include "platform/sample/ChunkMetaDataGenerator.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sample/SampleDamage.h"
#include "platform/sample/SampleData.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sis/CLinkReader.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/sys/MDLock.h"
#include "platform/sys/ZrFileNames.h"
#include "tests/platform/InChild.h"
#include "tests/platform/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A writer: the file it writes under the test's folder, and the call, which
// gives the text of its failure (empty when it wrote).
struct Writer {
  const char* name;
  std::string target;
  std::function<std::string(const std::string& dir)> write;
  bool generator;  // writes whole files under a new name: a link there is refused too
};

std::string Because(const std::string& path, int err) { return path + ": " + ZrOpenFailureText(err); }

std::string GenerateStore(const std::string& dir, DedupStore* store) {
  SIDBSimulator::Instance().SetStorePath(5, dir + "/store5.db");
  DedupStoreOptions o;
  o.storeId = 5;
  o.volumeIds = {1};
  o.chunksPerVolume = 1;
  o.firstChunkId = 1;
  std::string error;
  return DedupStoreGenerator::Generate(dir + "/mp", o, store, &error) == 0 ? std::string() : error;
}

std::string SampleChunks(const std::string& mountPath) {
  SampleDataOptions o;
  o.numChunks = 1;
  std::string error;
  return SampleDataGenerator::Generate(mountPath, o, nullptr, &error) == 0 ? std::string() : error;
}

const char kChunkData[] = "mp/V_1/CHUNK_1/CHUNK_DATA";
const char kStore[] = "/zr-writer-test-store";

// The lock file of kStore in the lock folder: named by the path's hash.
std::string StoreLockFile() {
  char name[64];
  std::snprintf(name, sizeof(name), "locks/norrit_%016zx.lck", std::hash<std::string>()(kStore));
  return name;
}

std::vector<Writer> Writers() {
  return {
      {"SampleData", kChunkData, [](const std::string& dir) { return SampleChunks(dir + "/mp"); }, true},
      {"SampleDamage", kChunkData,
       [](const std::string& dir) {
         std::string error;
         return SampleDamage::Apply(dir + "/mp", 1, 1, "signature", &error) == 0 ? std::string() : error;
       },
       true},
      {"StoreContainer", "mp/V_1/CHUNK_1/SFILE_CONTAINER_001",
       [](const std::string& dir) { return GenerateStore(dir, nullptr); }, true},
      {"StoreIndex", "mp/V_1/CHUNK_1/SFILE_CONTAINER.idx",
       [](const std::string& dir) { return GenerateStore(dir, nullptr); }, true},
      {"ChunkMetaData", "mp/V_1/CHUNK_1/CHUNK_META_DATA_1",
       [](const std::string& dir) {
         DedupStore store;
         std::string error = GenerateStore(dir, &store);
         if (error.empty()) ChunkMetaDataGenerator::Write(store, ChunkMetaDataOptions(), &error);
         return error;
       },
       true},
      {"LinkWriter", "meta",
       [](const std::string& dir) {
         const int err = WriteChunkMetaDataFile(dir + "/meta", 1, kChunkMetaHeaderFields, {});
         return err == 0 ? std::string() : Because(dir + "/meta", err);
       },
       true},
      {"IndexWriter", "index",
       [](const std::string& dir) {
         return SFileIndexCodec::Write(dir + "/index", {}, true) ? std::string() : Because(dir + "/index", errno);
       },
       true},
      {"NamedLock", "locks/" + ZrSafeFileName("a lock") + ".lock",
       [](const std::string& dir) {
         ::setenv("ZR_LOCK_DIR", (dir + "/locks").c_str(), 1);
         MDLock lock("a lock");
         return lock.set(0) != 0 ? std::string() : Because(dir + "/locks/" + ZrSafeFileName("a lock") + ".lock", errno);
       },
       false},
      {"StoreLock", StoreLockFile(),
       [](const std::string& dir) {
         ::setenv("ZR_LOCK_DIR", (dir + "/locks").c_str(), 1);
         CNorritLock lock(CFSInitParams(), kStore, nullptr);
         const int err = lock.TryLock();
         return err == 0 ? std::string() : Because(dir + "/" + StoreLockFile(), err);
       },
       false},
      {"CompactionLock", "chunk/COMPACT.lock",
       [](const std::string& dir) {
         CFileInterface* file = nullptr;
         const CKaError e = SingleInstancer_FS::LockChunkForCompaction(CFSInitParams(), dir + "/chunk", &file, nullptr, false);
         delete file;
         return e.IsError() ? FXErrorUtil::GetText(e) : std::string();
       },
       false},
      {"RemoteFile", "target",
       [](const std::string& dir) {
         std::unique_ptr<ZRBaseRemoteFile> remote(ZRBaseRemoteFile::GetRemoteFileInstance(0, "", "", dir, 0, 0));
         const std::string source = dir + "/source";
         std::FILE* f = std::fopen(source.c_str(), "w");
         std::fputs("0123456789", f);
         std::fclose(f);
         const std::vector<ZRRFRange> ranges = {ZRRFRange{0, 10}};
         if (remote->CopyRanges(source, dir + "/target", ranges, "", 0, nullptr, nullptr)) return std::string();
         return FXErrorUtil::GetText(remote->GetLastError());
       },
       false},
  };
}

bool IsFifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The child's verdict on a writer's text: 0 refused naming the file and why,
// 1 written, 2 another failure (printed).
int Verdict(const std::string& text, const std::string& path) {
  if (text.empty()) return 1;
  if (text.find(path) != std::string::npos && text.find("not a regular file") != std::string::npos) return 0;
  std::fprintf(stderr, "failure text: %s\n", text.c_str());
  return 2;
}

TEST(WriterFifoTest, EveryWriterRefusesAFifoWhereItsFileGoesAtOnceNamingIt) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.target);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644));
    EXPECT_EQ(0, InChild(0, [&] { return Verdict(w.write(dir.path()), path); }, 30));
    EXPECT_TRUE(IsFifo(path)) << "what stood there is left";
  }
}

TEST(WriterFifoTest, AGeneratorRefusesALinkWhereItsFileGoesAndLeavesWhatItLeadsTo) {
  for (const Writer& w : Writers()) {
    if (!w.generator) continue;
    SCOPED_TRACE(w.name);
    TempDir dir;
    // What the link leads to: a chunk of sample data, so that damage placing
    // finds tags to damage in it.
    ASSERT_EQ("", SampleChunks(dir.file("outside")));
    const std::string outside = dir.file("outside/V_1/CHUNK_1/CHUNK_DATA");
    std::string before;
    ASSERT_TRUE(ZrReadRegularFile(outside, &before));
    const std::string path = dir.file(w.target);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(0, ::symlink(outside.c_str(), path.c_str()));
    EXPECT_EQ(0, InChild(0, [&] { return Verdict(w.write(dir.path()), path); }, 30));
    std::string after;
    ASSERT_TRUE(ZrReadRegularFile(outside, &after));
    EXPECT_TRUE(before == after) << "the file the link leads to was rewritten";
  }
}

// A generation that cannot finish a file (here: the process may write no
// file larger than 4 KiB) fails naming it, and the chunk holds what it held
// before, with nothing beside it.
TEST(WriterFifoTest, AGenerationThatFailsPartWayLeavesTheEarlierFileWhole) {
  TempDir dir;
  ASSERT_EQ("", SampleChunks(dir.file("mp")));
  const std::string path = dir.file(kChunkData);
  std::string before;
  ASSERT_TRUE(ZrReadRegularFile(path, &before));
  ASSERT_GT(before.size(), 4096u);
  EXPECT_EQ(0, InChild(0, [&] {
              ::signal(SIGXFSZ, SIG_IGN);
              const rlimit small = {4096, 4096};
              if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
              SampleDataOptions o;
              o.numChunks = 1;
              o.seed = 2;
              std::string error;
              if (SampleDataGenerator::Generate(dir.file("mp"), o, nullptr, &error) == 0) return 1;
              return error.find("cannot write " + path + ": ") == 0 ? 0 : 2;
            }));
  std::string after;
  ASSERT_TRUE(ZrReadRegularFile(path, &after));
  EXPECT_TRUE(before == after) << "CHUNK_DATA was left half written";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"CHUNK_DATA"}, names);
}

}  // namespace
