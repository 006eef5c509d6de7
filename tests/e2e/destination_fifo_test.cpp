// A FIFO where a destination chunk's CHUNK_DATA goes: the writer opens it
// without waiting and refuses it, so the write fails with its reason as any
// failed write does, the destination is given up and the job ends, in one
// process and as the host runs it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/TagWalk.h"
#include "tests/e2e/WholeJob.h"
#include "tests/host/HostProcess.h"

namespace e2e {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the first chunk a copy stores goes: its volume 10000 + copy id and
// the first chunk id handed out (ZRChunkStore's defaults).
std::string FirstStoredChunkData(const std::string& mountPath, uint64_t copy) {
  return ZRChunkStore::ChunkDataPath(mountPath, 10000 + copy, 900000);
}

bool IsFifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST_F(WholeCopyJobTest, AFifoWhereADestinationChunkGoesFailsThatDestinationAndTheJobEnds) {
  const std::string fifo = FirstStoredChunkData(MountPath(2), 2);
  std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  Prepare({{1, "ma-one", {2}, 4}});
  Launch(104);
  ASSERT_TRUE(RunToIdle()) << "the job did not end";

  EXPECT_EQ(std::vector<int64_t>{2}, PhaseResults());
  EXPECT_NE(7, StreamCompletes()[int64_t(DestRc(1, 2))]);
  bool named = false;
  for (const std::string& f : PipelineSimulator::Instance().Faults())
    named = named || Has(f, "copy 2: the destination chunk could not be written: " + fifo + ": not a regular file");
  EXPECT_TRUE(named) << "no fault names the FIFO and why";
  EXPECT_TRUE(IsFifo(fifo)) << "what stood there is left as it was";
  EXPECT_EQ(0u, PipelineSimulator::Instance().WritersLive());
}

// The host run of a media refresh to an absolute destination folder that
// holds the FIFO: a summary and exit status 1 (a failed job), not a job that
// never ends (status 3 at timeoutSeconds, or no end at all).
TEST(HostDestinationFifoTest, AHostRunWhoseDestinationChunkIsAFifoEndsAsAFailedJob) {
  char tmpl[] = "/tmp/zr-e2e-host-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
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
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job failed")) << r.output;
  EXPECT_TRUE(Has(r.output, "-> copy 2")) << r.output;
  EXPECT_TRUE(Has(r.output, "failed 1")) << r.output;
  EXPECT_FALSE(Has(r.output, "timeoutSeconds")) << r.output;
  EXPECT_TRUE(IsFifo(fifo));
  std::error_code ec;
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(base, ec);
}

}  // namespace
}  // namespace e2e
