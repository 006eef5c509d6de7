// A FIFO where a destination chunk's CHUNK_DATA would go stands in a chunk
// folder that is there already: someone else's, which the writer never
// enters, let alone opens the FIFO in it (one made there after the writer made
// its folder would be refused at once: the file is opened without waiting and
// only as a regular file). The chunk goes beside it under another id, the job
// completes and the FIFO stays as it was, in one process and as the host runs
// it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/TagWalk.h"
#include "tests/e2e/WholeJob.h"
#include "tests/host/HostProcess.h"

namespace e2e {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the first chunk a copy stores would go: its volume 10000 + copy id
// and the first chunk id handed out (ZRChunkStore's defaults).
std::string FirstStoredChunkData(const std::string& mountPath, uint64_t copy) {
  return ZRChunkStore::ChunkDataPath(mountPath, 10000 + copy, 900000);
}

bool IsFifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST_F(WholeCopyJobTest, AFifoWhereADestinationChunkWouldGoIsLeftAloneAndTheChunkGoesBesideIt) {
  const std::string fifo = FirstStoredChunkData(MountPath(2), 2);
  std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  Prepare({{1, "ma-one", {2}, 4}});
  Launch(104);
  ASSERT_TRUE(RunToIdle()) << "the job did not end";

  EXPECT_EQ(std::vector<int64_t>{1}, PhaseResults());
  EXPECT_EQ(7, StreamCompletes()[int64_t(DestRc(1, 2))]);
  EXPECT_TRUE(PipelineSimulator::Instance().Faults().empty());
  EXPECT_TRUE(IsFifo(fifo)) << "what stood there is left as it was";
  const std::vector<MMStoredChunk> stored = MMSimulator::Instance().StoredChunks(2);
  EXPECT_FALSE(stored.empty());
  for (const MMStoredChunk& c : stored) {
    EXPECT_NE(900000u, c.chunkId);
    EXPECT_TRUE(std::filesystem::is_regular_file(ZRChunkStore::ChunkDataPath(MountPath(2), c.volumeId, c.chunkId)));
  }
  EXPECT_EQ(0u, PipelineSimulator::Instance().WritersLive());
}

// The host run of a media refresh to an absolute destination folder that
// holds the FIFO: the job succeeds, and its summary counts no chunk held
// before the run (a folder whose data is no file is no chunk).
TEST(HostDestinationFifoTest, AHostRunWhoseDestinationHoldsAFifoInAChunkFolderCopiesBesideIt) {
  char tmpl[] = "/tmp/zr-e2e-host-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  // Removed however the test ends, an assertion that returns early included.
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{base};
  const std::string dst = base + "/dst";
  const std::string fifo = FirstStoredChunkData(dst, 2);
  std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  const std::string scenario = base + "/scenario.json";
  std::ofstream(scenario) << R"({"mediaServers": ["ma"], "timeScale": 20, "timeoutSeconds": 600,
      "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": ")"
                          << dst << R"("}],
      "job": {"id": 9, "type": 127},
      "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
      "data": {"generate": {"chunksPerStream": 2, "archiveFilesPerChunk": 1, "tagsPerArchiveFile": 3,
                            "maxPayload": 4096}}})";
  const HostRun r = RunHost(scenario, base + "/work", 200);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job succeeded")) << r.output;
  EXPECT_TRUE(Has(r.output, "-> copy 2 (copy2): chunks copied 2 of 2, failed 0")) << r.output;
  EXPECT_TRUE(Has(r.output, "chunk of its own\n")) << r.output;
  EXPECT_FALSE(Has(r.output, "beside")) << r.output;
  EXPECT_TRUE(IsFifo(fifo));
}

}  // namespace
}  // namespace e2e
