// The host program runs the example scenarios end to end as a separate
// process; the copies it leaves in its work folder are checked with the
// independent tag reader.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/e2e/TagWalk.h"
#include "tests/host/HostProcess.h"
#include "tests/host/StartedHost.h"

namespace e2e {
namespace {

class HostRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-e2e-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_work = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + m_work + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_work;
  }
  static std::string Example(const std::string& name) { return std::string(ZR_SOURCE_DIR) + "/examples/" + name; }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // `text` with `from` replaced once by `to` (empty when `from` is not there).
  static std::string Edit(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return "";
    return text.replace(at, from.size(), to);
  }
  // True when the run's logs tell that the job manager ended the job: its
  // `streams` readers and its database controller quit.
  static bool JobEnded(const std::string& work, int streams) {
    int readers = 0, controllers = 0;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(work + "/logs", ec)) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        readers += Has(line, "Posting End Stream msg to Repl queue and setting the quit flag.") ? 1 : 0;
        controllers += Has(line, "Dedup chunks controller msg processor loop exited. Code [0], Quit [1]") ? 1 : 0;
      }
    }
    return readers >= streams && controllers >= 1;
  }
  // A run of `scenario` whose reads of a mount path's settings wait on the
  // named lock ZRMAMntPathRegLock, held here (in a lock folder of the run's
  // own) until JobEnded: what a stream does with the mount path then comes
  // after the job manager's end, however busy the machine is.
  HostRun RunHostHeldUntilEnded(const std::string& scenario, const std::string& work, int streams) {
    const std::string locks = m_work + "/locks";
    std::filesystem::create_directories(locks);
    std::filesystem::permissions(locks, std::filesystem::perms::owner_all);
    const int fd = ::open((locks + "/ZRMAMntPathRegLock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return {-1, "cannot take the mount-path lock"};
    earlier_run::Start how;
    how.setUp = [locks] { return ::setenv("ZR_LOCK_DIR", locks.c_str(), 1) == 0; };
    earlier_run::Started run =
        earlier_run::StartHost({"run", scenario, "--work", work, "--lib", ZR_SYSTEM_LIBRARY}, how);
    // Bounded only so that a run that never ends the job fails the test.
    for (int i = 0; i < 2400 && !JobEnded(work, streams); ++i) ::usleep(100000);
    ::close(fd);
    const int code = run.Finish();
    return {code, run.output};
  }
  // Bytes as the host prints them ("584.4 KiB").
  static std::string Printed(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    while (n >= 1024.0 && u < 3) n /= 1024.0, ++u;
    char text[64];
    std::snprintf(text, sizeof(text), u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return text;
  }
  // Writes the example `name` with `setting` added first in its top object
  // to `file` in the work folder; returns its path.
  std::string WithSetting(const std::string& name, const std::string& setting, const std::string& file) {
    std::string text = ReadFile(Example(name));
    text.insert(text.find('{') + 1, "\n  " + setting);
    const std::string path = m_work + "/" + file;
    std::ofstream(path) << text;
    return path;
  }
  static int64_t FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<int64_t>(in.tellg()) : -1;
  }

  std::string m_work;
};

struct ExampleCase {
  const char* name;
  const char* file;
  const char* source;
  std::vector<const char*> destinations;  // mount paths in the work folder
};
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

class HostExamples : public HostRunTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(HostExamples, RunToSuccessAndEveryDestinationHoldsTheSource) {
  const ExampleCase& c = GetParam();
  HostRun r = RunHost(Example(c.file), m_work);
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "accepted (status 0)")) << r.output;
  EXPECT_TRUE(Has(r.output, "Progress   : chunks read")) << r.output;
  // A destination packs the source chunks it receives into chunks of its own.
  EXPECT_TRUE(Has(r.output, "source chunks copied whole, ")) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  EXPECT_FALSE(Has(r.output, "stream failed")) << r.output;
  EXPECT_TRUE(Has(r.output, "Phase      : SUCCESS (phase status 1 sent to the job manager)")) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job succeeded")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  for (const char* d : c.destinations)
    EXPECT_EQ("", CompareCopies(m_work + "/" + c.source, m_work + "/" + d)) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HostExamples,
    ::testing::Values(ExampleCase{"AuxiliaryCopy", "auxcopy.json", "mp-primary", {"mp-secondary", "mp-offsite"}},
                      ExampleCase{"MediaRefresh", "mediarefresh.json", "mp-aging", {"mp-fresh"}}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

// The auxiliary-copy example with a destination whose pipeline fails: the
// job runs to its end, reports the failed stream and phase, and the host
// exits non-zero.
TEST_F(HostRunTest, AFailingDestinationFailsThePhaseAndTheHostExitsNonZero) {
  const std::string path = WithSetting(
      "auxcopy.json", R"("faults": [ { "area": "pipeline", "op": "writeRawBuffer", "copy": 3, "call": 3 } ],)", "failing.json");

  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Phase      : FAILED (phase status 2 sent to the job manager)")) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job failed")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  EXPECT_EQ("", CompareCopies(m_work + "/run/mp-primary", m_work + "/run/mp-secondary"));

  // Either stream's first chunk may meet the third write: the line of the
  // stream that failed names that chunk with its error, and the five chunks
  // the stream then did not send to the copy.
  std::smatch m;
  const std::regex failed(
      "  -> copy 3 \\(Offsite\\): chunks copied 0 of 6, failed 1, not copied 5, stream failed\n"
      "     chunk ([12])0001 failed: class 3, code 0, \"Failed to write the data to the pipeline\\. ?\"\n"
      "     not copied after chunk [12]0001 failed there: ([12])0002 [12]0003 [12]0004 [12]0005 [12]0006\n");
  ASSERT_TRUE(std::regex_search(r.output, m, failed)) << r.output;
  const int stream = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]) << r.output;
  // Offsite holds the other stream's six chunks whole: its line counts their
  // bytes, not the part the failed chunk left in its chunks.
  int64_t whole = 0;
  const int other = 3 - stream;
  for (int c = 1; c <= 6; ++c)
    whole += FileSize(m_work + "/run/mp-primary/V_10" + std::to_string(other) + "/CHUNK_" + std::to_string(other) +
                      "000" + std::to_string(c) + "/CHUNK_DATA");
  EXPECT_TRUE(Has(r.output, "Copy 3     : Offsite holds 6 of 12 source chunks copied whole, " + Printed(whole) +
                                " of source data, in "))
      << Printed(whole) << "\n" << r.output;
  EXPECT_TRUE(Has(r.output, "Copy 2     : Secondary holds 12 of 12 source chunks copied whole, ")) << r.output;
}

// A chunk that fails at the source (the data mover cannot open it) is named
// with its error and not counted as read; the chunks the stream then did not
// copy are named with why, each with its own, and a destination that holds
// nothing still has its line.
TEST_F(HostRunTest, AChunkThatFailsAtTheSourceIsNamedAndNotCountedAsRead) {
  struct Case {
    const char* setting;  // added to the media-refresh example
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("faults": [ { "area": "datamover", "op": "OpenChunk", "call": 3 } ],)",
       {"  chunk 10003 failed at the source: class 17, code 2100, \"[2100] Failed to read from the media\"\n",
        "  -> copy 2 (Fresh): chunks copied 2 of 5, failed 0, not copied 3, stream failed\n",
        "     not copied from chunk 10003 on, which failed at the source: 10003 10004 10005\n",
        "Total      : chunks read 2/5, "}},
      {R"("faults": [ { "area": "datamover", "op": "OpenChunk", "call": 1 } ],)",
       {"Stream     : 1: STREAM_COMPLETED_FAILURE, chunks read 0/5, 0 B\n",
        "  chunk 10001 failed at the source: class 17, code 2100, \"[2100] Failed to read from the media\"\n",
        "     not copied from chunk 10001 on, which failed at the source: 10001 10002 10003 10004 10005\n",
        "Copy 2     : Fresh holds 0 of 5 source chunks copied whole, 0 B of source data, in 0 chunks of its own\n"}},
      // Bad data on the media: the stream goes on past the chunk, and the
      // next one stays incomplete, as its first archive file began in it:
      // each chunk is named with its own reason.
      {R"("faults": [ { "area": "datamover", "op": "OpenChunk", "call": 2, "errorCode": 2150 } ],)",
       {"  chunk 10002 failed at the source: class 6, code 2150, \"[2150] A file of the chunk is missing\"\n",
        "  -> copy 2 (Fresh): chunks copied 3 of 5, failed 0, not copied 2, stream completed\n",
        "     not copied: 10002 (failed at the source); 10003 (its archive file 1003 began in chunk 10002, which failed "
        "at the source)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string work = m_work + "/run";
    HostRun r = RunHost(WithSetting("mediarefresh.json", c.setting, "source.json"), work);
    EXPECT_EQ(1, r.exitCode) << r.output;
    for (const std::string& w : c.want) EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
    // The chunks read are the ones before the failed chunk, with their bytes.
    if (Has(c.setting, "\"call\": 3")) {
      const int64_t read = FileSize(work + "/mp-aging/V_101/CHUNK_10001/CHUNK_DATA") +
                           FileSize(work + "/mp-aging/V_101/CHUNK_10002/CHUNK_DATA");
      EXPECT_TRUE(Has(r.output, "Stream     : 1: STREAM_COMPLETED_FAILURE, chunks read 2/5, " + Printed(read) + "\n"))
          << Printed(read) << "\n" << r.output;
    }
  }
}

// Existing data holding tags larger than the copy's raw buffer (generated
// data cannot: such a scenario is refused) fails its first chunk at the
// source as corrupt, and the stream copies nothing after it.
TEST_F(HostRunTest, AnExistingTagLargerThanTheRawBufferFailsItsChunkAtTheSource) {
  ASSERT_EQ(0, RunHost(Example("mediarefresh.json"), m_work + "/first").exitCode);
  const std::string path = m_work + "/existing.json";
  std::ofstream(path) << R"({"mediaServers": ["ma-a", "ma-b"], "timeScale": 20, "rawBufferSize": 40000,
    "copies": [{"id": 1, "mountPath": "mp-aging"},
               {"id": 2, "name": "Fresh", "mountPath": "again", "mediaServer": "ma-b"}],
    "job": {"id": 77, "type": 127},
    "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
    "data": {"existing": {"chunksPerList": 2}}})";
  HostRun r = RunHost(path, m_work + "/first");
  EXPECT_EQ(1, r.exitCode) << r.output;
  for (const char* w :
       {"Stream     : 1: STREAM_COMPLETED_FAILURE, chunks read 0/5, 0 B\n",
        "  chunk 10001 failed at the source: class 6, code 0, \"Corrupt tag header found in the chunk data.\"\n",
        "     not copied from chunk 10001 on, which failed at the source: 10001 10002 10003 10004 10005\n",
        "Copy 2     : Fresh holds 0 of 5 source chunks copied whole, 0 B of source data, in ",
        "Total      : chunks read 0/5, 0 B in "})
    EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// The largest tags a raw buffer holds copy: the tag of maxPayload bytes
// (with its 96-byte header, padded to 8, exactly the buffer) is in the
// source and reaches the destination whole. One byte more is refused before
// anything is written (tests/host/bad_scenario_test.cpp).
TEST_F(HostRunTest, TheLargestTagsTheRawBufferHoldsAreCopied) {
  struct Case {
    const char* name;
    uint32_t maxPayload;
    uint32_t rawBufferSize;  // 0: the pipeline's, 512 KiB
    uint32_t compressedPercent;
    uint32_t tags;
    uint32_t seed;  // one whose data holds a tag of maxPayload bytes
  };
  const Case cases[] = {
      {"LargestTagTheSystemDecodes", 1048480, 1048576, 50, 30, 2},
      {"DefaultRawBuffer", 524192, 0, 50, 30, 2},
      {"PlainTagsInASmallBuffer", 4096, 4192, 0, 60, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = m_work + "/" + c.name;
    const std::string path = m_work + "/" + c.name + ".json";
    std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, "rawBufferSize": )" << c.rawBufferSize << R"(,
      "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": "dst"}],
      "job": {"id": 9, "type": 127},
      "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
      "data": {"generate": {"chunksPerStream": 1, "archiveFilesPerChunk": 1, "seed": )" << c.seed << R"(,
                            "tagsPerArchiveFile": )" << c.tags << R"(, "maxPayload": )" << c.maxPayload
                        << R"(, "compressedPercent": )" << c.compressedPercent << "}}}";
    HostRun r = RunHost(path, work);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "holds 1 of 1 source chunk copied whole")) << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
    std::vector<StoredTag> source;
    std::string error;
    ASSERT_TRUE(ReadCopy(work + "/src", &source, &error)) << error;
    size_t largest = 0;
    for (const StoredTag& t : source) largest = std::max(largest, t.bytes.size());
    EXPECT_EQ(96u + c.maxPayload, largest) << "the data holds no tag of maxPayload bytes: pick another seed";
    EXPECT_EQ("", CompareCopies(work + "/src", work + "/dst"));
  }
}

// A destination whose file system fills up mid-job: the room check counts
// the bytes a copy writes, so the tmpfs here runs out of inodes instead
// (seven: its root, the destination's folder, record and volume folder, then
// the chunk folders and files of the two streams: one chunk and the next
// folder fit, or two folders and one file). The summary names the full file
// system beside the worker's own "Failed to write" error. Needs root for the
// mount.
TEST_F(HostRunTest, ADestinationOnAFullFileSystemIsNamedFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_EQ(0, RunHost(Example("auxcopy.json"), m_work + "/first").exitCode);
  const std::string full = m_work + "/full";
  ASSERT_EQ(0, ::mkdir(full.c_str(), 0700));
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64m,nr_inodes=7") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  const std::string path = m_work + "/existing.json";
  std::ofstream(path) << R"({"mediaServers": ["ma-a", "ma-b"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": "mp-primary"},
               {"id": 2, "name": "Full", "mountPath": ")" << full << R"(/dst", "mediaServer": "ma-b"}],
    "job": {"id": 77, "type": 127},
    "streams": [{"reader": 1, "source": 1, "destinations": [2]}, {"reader": 2, "source": 1, "destinations": [2]}],
    "data": {"existing": {"chunksPerList": 2}}})";
  HostRun r = RunHost(path, m_work + "/first");
  // Each chunk folder was added to the record as it was made: the full file
  // system, which leaves no room to write the record anew, takes none of
  // them from the work folder, nor is the user told it did.
  std::string record;
  {
    std::ifstream in(full + "/dst/.zr-ods-host-output");
    record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t folders = 0;
  std::error_code ec;
  for (const auto& volume : std::filesystem::directory_iterator(full + "/dst", ec))
    if (volume.is_directory())
      for (const auto& chunk : std::filesystem::directory_iterator(volume.path(), ec)) {
        ++folders;
        const std::string entry = volume.path().filename().string() + "/" + chunk.path().filename().string();
        EXPECT_TRUE(Has(record, "\n" + entry + "\n")) << entry << " not in\n" << record;
      }
  ::umount2(full.c_str(), MNT_DETACH);
  EXPECT_LT(0u, folders);
  EXPECT_FALSE(Has(r.output, "are not recorded")) << r.output;
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "failed: class 3, code 0, \"Failed to write the data to the pipeline. \"")) << r.output;
  // The file that found no inode left is the next chunk's file (under its
  // part name while it is written), or its folder while the run's mark
  // still took one.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\n  not stored: the destination chunk could not be written: " + full +
                                                     "/dst/V_[0-9]+/CHUNK_[0-9]+(/CHUNK_DATA(\\.part)?)?: No space "
                                                     "left on "
                                                     "device \\(the file system of " + full + "/dst is full\\)\n")))
      << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A store job whose file system fills up mid-job names it: the database in
// the work folder's sidb, or the container files a compaction writes in the
// store's mount path. A first run generates the store (kept); the folder is
// then moved onto a tmpfs with `marginKiB` free before the second run, which
// writes more than that. Needs root for the mount. One test per case: each
// runs the host twice over a store, which takes long under the sanitizers.
class StoreOnAFullFileSystem : public HostRunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreOnAFullFileSystem, NamesItFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A phase-1 store of 40 chunks, whose verification records outgrow 40 KiB.
  const std::string verfStore = R"("data": {"dedupStore": {"copy": 1, "seed": 3, "volumes": [1, 2], "chunksPerVolume": 20,
      "containersPerChunk": 3, "blocksPerContainer": 40, "keep": true}})";
  // A store with blocks no backup refers to: its chunks are compactable.
  const std::string idleStore = R"("data": {"dedupStore": {"copy": 1, "seed": 3, "volumes": [1, 2], "chunksPerVolume": 4,
      "containersPerChunk": 3, "blocksPerContainer": 5, "keep": true, "damage": [
      {"kind": "idleBlock", "chunk": 1, "container": 1, "block": 1}, {"kind": "idleBlock", "chunk": 3, "container": 2, "block": 0},
      {"kind": "idleBlock", "chunk": 6, "container": 3, "block": 2}]}})";
  const std::string verf = R"({"mediaServers": ["ma"], "timeScale": 20,
      "copies": [{"id": 1, "name": "Dedup", "mountPath": "mp-dedup", "mediaServer": "ma"}],
      "streams": [{"reader": 1, "source": 1, "mediaServer": "ma"}, {"reader": 2, "source": 1, "mediaServer": "ma"}],
      "jobManager": {"answerWhileRunning": 2, "answerWhenDone": 4, "answerWhenDataLeft": 12},)";
  const std::string recon = R"({"mediaServers": ["ma"], "timeScale": 1,
      "copies": [{"id": 1, "name": "Primary", "mountPath": "mp-dedup", "mediaServer": "ma"}],
      "job": {"id": 3101, "type": 131, "token": "3101:1:1", "storeId": 5},
      "streams": [{"reader": 1, "source": 1}, {"reader": 2, "source": 1}],
      "data": {"dedupStore": {"copy": 1, "seed": 3, "mountPathId": 1, "volumes": [11, 12, 13, 14], "chunksPerVolume": 3,
                              "containersPerChunk": 2, "blocksPerContainer": 20, "keep": true}},
      "reconstruction": {"database": "lost", "chunkHeaderSize": 512, "volumesPerList": 1},
      "registry": {"DDBReconAddRecBatchSize": 16}})";
  const auto job = [](const char* token, int flags) {
    return std::string(R"("job": {"id": 2001, "type": 106, "storagePolicy": {"id": 7, "name": "SP"}, "storeId": 31, "token": ")") +
           token + R"(", "flags": )" + std::to_string(flags) + "},";
  };
  struct Case {
    const char* name;
    std::string first;   // generates the store
    std::string second;  // runs on the full file system
    const char* folder;  // in the work folder, moved onto the tmpfs
    int marginKiB;
    const char* file;    // what the summary names not written (a pattern)
  };
  const Case cases[] = {
      {"Phase1Database", verf + job("2001:1:0", 0) + verfStore + "}", verf + job("2001:1:0", 0) + verfStore + "}", "sidb",
       40, "the database WORK/sidb/store_31\\.db"},
      {"Phase4Database", verf + job("2001:1:0", 8) + idleStore + "}", verf + job("2001:4:0", 8) + idleStore + "}", "sidb",
       40, "the database WORK/sidb/store_31\\.db"},
      {"Phase4Containers", verf + job("2001:1:0", 8) + idleStore + "}", verf + job("2001:4:0", 8) + idleStore + "}",
       "mp-dedup", 4, "WORK/mp-dedup/V_[0-9]+/CHUNK_[0-9]+/SFILE_CONTAINER_[0-9]+\\.compact2"},
      {"ReconstructionDatabase", recon, recon, "sidb", 40, "the database WORK/sidb/store_5\\.db"},
  };
  const Case* found = std::find_if(std::begin(cases), std::end(cases),
                                   [](const Case& c) { return std::string(c.name) == GetParam(); });
  ASSERT_NE(std::end(cases), found) << GetParam();
  const Case& c = *found;
  const std::string work = m_work + "/" + c.name;
  const std::string first = work + "-first.json", second = work + "-second.json";
  std::ofstream(first) << c.first;
  std::ofstream(second) << c.second;
  HostRun r = RunHost(first, work);
  ASSERT_NE(2, r.exitCode) << r.output;
  const std::string folder = work + "/" + c.folder;
  const std::string aside = work + "-" + c.folder;
  ASSERT_EQ(0, std::system(("mv '" + folder + "' '" + aside + "' && mkdir '" + folder + "'").c_str()));
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct statvfs fs;
  const bool copied = std::system(("cp -a '" + aside + "/.' '" + folder + "/'").c_str()) == 0 &&
                      ::statvfs(folder.c_str(), &fs) == 0;
  const unsigned long long usedKiB = copied ? (fs.f_blocks - fs.f_bfree) * fs.f_frsize / 1024 : 0;
  const std::string size = "size=" + std::to_string(usedKiB + c.marginKiB) + "k";
  const bool shrunk = copied && ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
  if (shrunk) r = RunHost(second, work);
  // A container copy the full file system cut short is removed: none stays
  // to hold its room.
  std::vector<std::string> partWritten;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder, ec))
    if (f.path().filename().string().find(".compact2") != std::string::npos) partWritten.push_back(f.path());
  ::umount2(folder.c_str(), MNT_DETACH);
  EXPECT_TRUE(partWritten.empty()) << (partWritten.empty() ? "" : partWritten.front()) << "\n" << r.output;
  ASSERT_TRUE(shrunk) << "cannot fill a tmpfs of " << size;
  EXPECT_EQ(1, r.exitCode) << r.output;
  const std::string file = std::regex_replace(c.file, std::regex("WORK"), work);
  const std::string full = std::regex_replace(folder, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nNot written: " + file + ": No space left on device \\(the file "
                                                     "system of " + full + " is full\\)\n")))
      << r.output;
  // A compaction that could write nothing says so, not that the store
  // had nothing compacted.
  EXPECT_FALSE(Has(r.output, "the store counts 0 chunks compacted")) << r.output;
  if (Has(r.output, "Status     : 2, ")) {
    EXPECT_TRUE(Has(r.output, "writes of the compaction failed")) << r.output;
  }
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreOnAFullFileSystem,
                         ::testing::Values("Phase1Database", "Phase4Database", "Phase4Containers",
                                           "ReconstructionDatabase"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A fault whose call the job never reaches is named: the run proves nothing
// of the failure it was to inject. One that fired is not.
TEST_F(HostRunTest, AFaultThatNeverFiredIsNamed) {
  HostRun r = RunHost(WithSetting("mediarefresh.json",
                                  R"("faults": [{"area": "mediamanager", "op": "getNextChunksForReplicateReader", "call": 9},
                                                {"area": "pipeline", "op": "writeRawBuffer", "copy": 2, "call": 100000},
                                                {"area": "datamover", "op": "OpenChunk", "call": 6}],)",
                                  "unfired.json"),
                      m_work + "/run");
  EXPECT_EQ(0, r.exitCode) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("\nFaults     : mediamanager getNextChunksForReplicateReader "
                                                        "call 9 never fired \\(([0-9]+) calls? made\\)\n")))
      << r.output;
  EXPECT_LT(std::stoi(m[1]), 9);
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\nFaults     : pipeline writeRawBuffer \\(copy 2\\) call 100000 "
                                                     "never fired \\([0-9]+ calls? made\\)\n")))
      << r.output;
  EXPECT_TRUE(Has(r.output, "\nFaults     : datamover OpenChunk call 6 never fired (5 calls made)\n")) << r.output;
  // The same fault at a call the job makes fires, and is not named.
  r = RunHost(WithSetting("mediarefresh.json", R"("faults": [{"area": "datamover", "op": "OpenChunk", "call": 5}],)",
                          "fired.json"),
              m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_FALSE(Has(r.output, "Faults     :")) << r.output;
}

// A media manager that fails a stream's request for its next chunks: the
// stream ends there, the chunks it had were copied whole, and the summary
// says so: the list failed, which chunks were left unread, and no chunk the
// copy holds whole is named failed. The lines are checked against the disk.
TEST_F(HostRunTest, AFailedChunkListNamesTheChunksLeftUnreadAndNoneAsFailed) {
  struct Case {
    int call;             // the list request that fails
    bool someCopied;      // the stream copied chunks before it
    const char* because;  // what the stream's line says of the error
  };
  const Case cases[] = {
      // The stream's first request: no chunk has been reported on yet, so
      // the error reaches no report of the stream.
      {1, false, "; no report of the stream carries the error\n"},
      {2, true, ": class 3, code 44147, \"Get next chunks failed for the stream.\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("call " + std::to_string(c.call));
    const std::string work = m_work + "/run" + std::to_string(c.call);
    HostRun r = RunHost(WithSetting("mediarefresh.json",
                                    R"("faults": [{"area": "mediamanager", "op": "getNextChunksForReplicateReader", "call": )" +
                                        std::to_string(c.call) + "}],",
                                    "list.json"),
                        work);
    EXPECT_EQ(1, r.exitCode) << r.output;
    // What the destination holds whole, tag by tag, by source chunk.
    std::map<uint64_t, std::vector<StoredTag>> source, held;
    std::vector<StoredTag> tags;
    std::string error;
    ASSERT_TRUE(ReadCopy(work + "/mp-aging", &tags, &error)) << error;
    for (StoredTag& t : tags) source[t.chunkId].push_back(t);
    tags.clear();
    ASSERT_TRUE(ReadCopy(work + "/mp-fresh", &tags, &error)) << error;
    for (StoredTag& t : tags) held[t.chunkId].push_back(t);
    std::vector<uint64_t> whole, absent;
    int64_t wholeBytes = 0;
    for (const auto& sc : source) {
      if (held[sc.first].empty()) {
        absent.push_back(sc.first);
        continue;
      }
      ASSERT_EQ(sc.second.size(), held[sc.first].size()) << "chunk " << sc.first << " is in the copy part-way";
      for (size_t i = 0; i < sc.second.size(); ++i) ASSERT_TRUE(sc.second[i].bytes == held[sc.first][i].bytes);
      whole.push_back(sc.first);
      wholeBytes += FileSize(work + "/mp-aging/V_101/CHUNK_" + std::to_string(sc.first) + "/CHUNK_DATA");
    }
    ASSERT_EQ(c.someCopied, !whole.empty());
    ASSERT_FALSE(absent.empty());
    std::string unread;
    for (uint64_t id : absent) unread += (unread.empty() ? "" : " ") + std::to_string(id);
    const std::string n = std::to_string(whole.size());
    for (const std::string& w :
         {"Stream     : 1: STREAM_COMPLETED_FAILURE, chunks read " + n + "/5, " + Printed(wholeBytes) + "\n",
          std::string("  the media manager failed the stream's request for its next chunks") + c.because,
          "  left unread: " + unread + "\n",
          "  -> copy 2 (Fresh): chunks copied " + n + " of 5, failed 0, not copied " + std::to_string(absent.size()) +
              ", stream failed\n",
          "     not copied, left unread when the media manager's chunk list failed: " + unread + "\n",
          "Copy 2     : Fresh holds " + n + " of 5 source chunks copied whole, " + Printed(wholeBytes) + " of source data",
          "Result     : job failed: the media manager's chunk list failed for stream 1, " +
              std::to_string(absent.size()) + (absent.size() == 1 ? " chunk" : " chunks") + " left unread (" + unread +
              ")\n"})
      EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
    EXPECT_FALSE(Has(r.output, "failed at the source")) << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

// A media manager that fails the coordinator's request for the job's streams:
// no stream starts, and the summary and the Result line say why, as they do
// for a failed chunk list.
TEST_F(HostRunTest, AFailedStreamListIsNamed) {
  HostRun r = RunHost(WithSetting("mediarefresh.json",
                                  R"("faults": [{"area": "mediamanager", "op": "getAllocatedStreamsByJob", "call": 1}],)",
                                  "streams.json"),
                      m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  const std::string why = "the media manager failed the job's request for its streams, 1 stream never started (1)\n";
  for (const std::string& w : {std::string("Stream     : 1: no state reported"), "Streams    : " + why,
                               std::string("Copy 2     : Fresh holds 0 of 5 source chunks copied whole"),
                               "Result     : job failed: " + why})
    EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
  EXPECT_FALSE(Has(r.output, "Faults     :")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A job manager that answers "job completed" while streams are out ends the
// job with its chunks not copied: the phase status the job sends says
// success, but the run fails, its Result line naming what each destination
// was left without, as the copies' lines count it.
TEST_F(HostRunTest, AJobManagerThatEndsTheJobEarlyFailsTheRun) {
  std::string text = ReadFile(Example("auxcopy.json"));
  const std::string running = "\"answerWhileRunning\": 2";
  ASSERT_NE(std::string::npos, text.find(running));
  text.replace(text.find(running), running.size(), "\"answerWhileRunning\": 4");
  const std::string path = m_work + "/early.json";
  std::ofstream(path) << text;
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  std::smatch secondary, offsite;
  ASSERT_TRUE(std::regex_search(r.output, secondary, std::regex("\nCopy 2     : Secondary holds ([0-9]+) of 12 ")))
      << r.output;
  ASSERT_TRUE(std::regex_search(r.output, offsite, std::regex("\nCopy 3     : Offsite holds ([0-9]+) of 12 "))) << r.output;
  std::string left;
  for (const auto& c : {std::make_pair(2, std::stoi(secondary[1])), std::make_pair(3, std::stoi(offsite[1]))})
    if (c.second < 12)
      left += (left.empty() ? "" : ", ") + std::to_string(12 - c.second) + " of 12 chunks not copied to copy " +
              std::to_string(c.first);
  ASSERT_FALSE(left.empty()) << r.output;
  const std::string result = "Result     : job failed: the job manager ended the job while streams were out (it answered 4, job completed with success), " + left + "\n";
  EXPECT_TRUE(Has(r.output, result)) << result << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// The same for a synthetic full: its streams stop with objects not
// restored, and the phase status it then sends says success.
TEST_F(HostRunTest, AJobManagerThatEndsASyntheticFullEarlyFailsTheRun) {
  std::string text = ReadFile(Example("synthfull.json"));
  const std::string answers = "\"jobManager\": { }";
  ASSERT_NE(std::string::npos, text.find(answers));
  text.replace(text.find(answers), answers.size(), "\"jobManager\": {\"answerWhileRunning\": 4}");
  const std::string scale = "\"timeScale\": 1,";
  ASSERT_NE(std::string::npos, text.find(scale));
  text.replace(text.find(scale), scale.size(), "\"timeScale\": 20,");
  const std::string path = m_work + "/early.json";
  std::ofstream(path) << text;
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  std::smatch total;
  ASSERT_TRUE(std::regex_search(r.output, total, std::regex("\nTotal      : objects restored ([0-9]+) of 144 ")))
      << r.output;
  ASSERT_LT(std::stoi(total[1]), 144) << r.output;
  // A stream the end stops fails the chunk it was restoring from: the
  // Result line names such chunks first.
  const std::string result = "\nResult     : job failed: ([0-9]+ chunks? failed \\([0-9 ]+\\); )?the job manager ended the "
                             "job while streams were out \\(it answered 4, job completed with success\\), " +
                             std::to_string(144 - std::stoi(total[1])) + " of 144 objects not restored\n";
  EXPECT_TRUE(std::regex_search(r.output, std::regex(result))) << result << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// And for an offline-snapshot copy: the primary snapshot jobs left
// without their replication.
TEST_F(HostRunTest, AJobManagerThatEndsAnOfflineSnapshotCopyEarlyFailsTheRun) {
  std::string text = ReadFile(Example("offlinesnap.json"));
  const std::string answers = "\"jobManager\": { }";
  ASSERT_NE(std::string::npos, text.find(answers));
  text.replace(text.find(answers), answers.size(), "\"jobManager\": {\"answerWhileRunning\": 4}");
  const std::string path = m_work + "/early.json";
  std::ofstream(path) << text;
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  std::smatch left;
  ASSERT_TRUE(std::regex_search(r.output, left,
                                std::regex("\nResult     : job failed: the job manager ended the job while streams "
                                           "were out \\(it answered 4, job completed with success\\), ([0-9]+) of 2 "
                                           "primary snapshot jobs not replicated\n")))
      << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// And for the store's own jobs: a phase 1 left with chunks its checksum
// pass did not revalidate, a phase 3 with orphan chunk folders not found, a
// phase 4 with compactable chunks not compacted, and a reconstruction with
// records not rebuilt; each phase status says success. The count is the
// summary's own.
TEST_F(HostRunTest, AJobManagerThatEndsAStoreJobEarlyFailsTheRun) {
  struct Case {
    const char* name;
    const char* example;
    std::vector<std::pair<std::string, std::string>> edits;
    const char* done;  // the summary's count of work done (group 1) of `total`
    int total;
    const char* left;  // what the Result line names after the count left
    bool held;         // the mount path is read only after the job ended
  };
  const Case cases[] = {
      {"phase 1", "ddbverf-phase1.json",
       {{"\"answerWhileRunning\": 2", "\"answerWhileRunning\": 4"}},
       "\nRevalidated: ([0-9]+) of 8 chunks by ", 8, " of 8 chunks not revalidated", false},
      {"reconstruction", "reconstruction.json",
       {{"\"timeScale\": 1,", "\"timeScale\": 20,"},
        {R"("damage": [
      { "kind": "missingChunkFolder", "chunk": 5 },
      { "kind": "healing", "chunk": 8 }
    ])",
         R"("damage": [])"},
        {"\"registry\":", "\"jobManager\": {\"answerWhileRunning\": 4},\n  \"registry\":"}},
       "\nDatabase   : records added [0-9]+; ([0-9]+) of the store's 480 records rebuilt ", 480,
       " of the store's 480 records not rebuilt", false},
      // A whole run finds both orphan folders; here the walk of the mount
      // path waits until the job manager ended the job.
      {"phase 3", "ddbverf-phase3.json",
       {{"\"answerWhileRunning\": 2", "\"answerWhileRunning\": 4"}, {"\"timeScale\": 1,", "\"timeScale\": 20,"}},
       "\nOrphans    : ([0-9]+) chunk folders? the media manager does not know", 2,
       " of 2 orphan chunk folders not found", true},
      // A whole run compacts chunks 1, 3 and 6.
      {"phase 4", "ddbverf-phase4.json",
       {{"\"answerWhileRunning\": 2", "\"answerWhileRunning\": 4"}},
       "\nCompaction : ([0-9]+) chunks? compacted ", 3, " of 3 compactable chunks not compacted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = ReadFile(Example(c.example));
    for (const auto& e : c.edits) {
      text = Edit(text, e.first, e.second);
      ASSERT_FALSE(text.empty()) << e.first;
    }
    const std::string path = m_work + "/early.json";
    std::ofstream(path) << text;
    const std::string work = m_work + "/" + c.example;
    HostRun r = c.held ? RunHostHeldUntilEnded(path, work, 2) : RunHost(path, work);
    EXPECT_EQ(1, r.exitCode) << r.output;
    std::smatch done;
    ASSERT_TRUE(std::regex_search(r.output, done, std::regex(c.done))) << r.output;
    const int left = c.total - std::stoi(done[1]);
    ASSERT_GT(left, 0) << r.output;
    // A reconstruction's streams may fail the chunks they were reading when
    // the job ends: the Result line then names those first, with the count.
    std::smatch result;
    if (!std::regex_search(r.output, result, std::regex("\nResult     : job failed: ([^\n]*)\n"))) {
      ADD_FAILURE() << "the run did not fail\n" << r.output;
      continue;
    }
    EXPECT_TRUE(Has(result[1], "the job manager ended the job while streams were out")) << r.output;
    EXPECT_TRUE(Has(result[1], std::to_string(left) + c.left)) << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

// The same over a store kept from earlier runs of the work folder, whose
// database holds what those runs' jobs recorded: a whole rerun renews it and
// succeeds, while a rerun the job manager ends early is judged by what its own
// job did, not by the records it found.
TEST_F(HostRunTest, AJobManagerThatEndsAKeptStoresJobEarlyIsJudgedByThatRunsWork) {
  struct Case {
    const char* name;
    const char* example;
    std::vector<std::pair<std::string, std::string>> keep;   // edits that keep the store
    std::vector<std::pair<std::string, std::string>> early;  // edits that end the job early
    const char* whole;  // the summary line of a whole run
    const char* done;   // the summary's count of work done (group 1) of `total`
    int total;
    const char* left;  // what the Result line names after the count left
    bool held;         // the mount path is read only after the job ended
  };
  const Case cases[] = {
      {"phase 1", "kept-store-2-verification.json",
       {},
       {{"\"registry\":", "\"jobManager\": {\"answerWhileRunning\": 4},\n  \"registry\":"}},
       "\nRevalidated: 12 of 12 chunks by their checksum: 12 good, 0 bad\n",
       "\nRevalidated: ([0-9]+) of 12 chunks by ", 12, " of 12 chunks not revalidated", false},
      {"phase 3", "ddbverf-phase3.json",
       {{"\"dedupStore\": {", "\"dedupStore\": { \"keep\": true,"}},
       {{"\"answerWhileRunning\": 2", "\"answerWhileRunning\": 4"}, {"\"timeScale\": 1,", "\"timeScale\": 20,"}},
       "\nOrphans    : 2 chunk folders the media manager does not know (40 41)\n",
       "\nOrphans    : ([0-9]+) chunk folders? the media manager does not know", 2,
       " of 2 orphan chunk folders not found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = ReadFile(Example(c.example));
    for (const auto& e : c.keep) {
      text = Edit(text, e.first, e.second);
      ASSERT_FALSE(text.empty()) << e.first;
    }
    const std::string kept = m_work + "/kept.json";
    std::ofstream(kept) << text;
    for (const auto& e : c.early) {
      text = Edit(text, e.first, e.second);
      ASSERT_FALSE(text.empty()) << e.first;
    }
    const std::string early = m_work + "/early.json";
    std::ofstream(early) << text;
    const std::string work = m_work + "/" + c.example;
    for (const char* run : {"first", "rerun"}) {
      HostRun r = RunHost(kept, work);
      EXPECT_EQ(0, r.exitCode) << run << "\n" << r.output;
      EXPECT_TRUE(Has(r.output, c.whole)) << run << "\n" << c.whole << r.output;
    }
    HostRun r = c.held ? RunHostHeldUntilEnded(early, work, 2) : RunHost(early, work);
    EXPECT_EQ(1, r.exitCode) << r.output;
    std::smatch done;
    ASSERT_TRUE(std::regex_search(r.output, done, std::regex(c.done))) << r.output;
    // On a busy machine the job manager may end the job before a stream
    // reports its state: the lines then count the database's records, and
    // say so, while the Result still names what this run's job left.
    const bool databases = Has(r.output, "(the database's records");
    // Each row is told apart: a row whose count holds the earlier runs'
    // work fails here, and the next row is still run.
    const int left = c.total - std::stoi(done[1]);
    if (left <= 0 && !databases) {
      ADD_FAILURE() << "the summary counts all of the work done\n" << r.output;
      continue;
    }
    std::smatch result;
    if (!std::regex_search(r.output, result, std::regex("\nResult     : job failed: ([^\n]*)\n"))) {
      ADD_FAILURE() << "the run did not fail\n" << r.output;
      continue;
    }
    const std::string ended = "the job manager ended the job while streams were out (it answered 4, job completed with success), ";
    const std::string endedRe = "the job manager ended the job while streams were out \\(it answered 4, job completed with success\\), ";
    if (databases)
      EXPECT_TRUE(std::regex_search(std::string(result[1]), std::regex(endedRe + "[1-9][0-9]*" + c.left))) << r.output;
    else
      EXPECT_TRUE(Has(result[1], ended + std::to_string(left) + c.left)) << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

// Data already on a mount path (here left by a first run in the same work
// folder, whose copy folders are its own) is listed from the chunk files
// themselves and copied again.
TEST_F(HostRunTest, ExistingDataIsCopiedFromTheChunkFilesOnTheSource) {
  ASSERT_EQ(0, RunHost(Example("mediarefresh.json"), m_work + "/first").exitCode);
  const std::string path = m_work + "/existing.json";
  std::ofstream(path) << R"({"mediaServers": ["ma-a", "ma-b"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": "mp-aging"},
               {"id": 5, "mountPath": "again", "mediaServer": "ma-b"}],
    "job": {"id": 77, "type": 104},
    "streams": [{"reader": 1, "source": 1, "destinations": [5]}],
    "data": {"existing": {"chunksPerList": 2}}})";
  HostRun r = RunHost(path, m_work + "/first");
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "chunks read 5/5")) << r.output;
  EXPECT_EQ("", CompareCopies(m_work + "/first/mp-aging", m_work + "/first/again"));
  EXPECT_EQ("", CompareCopies(m_work + "/first/mp-aging", m_work + "/first/mp-fresh"));
}

// A chunk of existing data damaged on disk (its CHUNK_DATA removed, emptied,
// cut in the middle of a tag, or with a tag written twice) is verified and copied by
// jobs over the source a first run generated: each summary line agrees with
// the disk. A chunk whose file is gone is listed, found bad as bad data on
// the media and failed at the source, and the stream goes on; a cut tag, or
// an empty file, stops the copy's stream at that chunk. A whole tag written twice is data
// like any other: its CRC holds, so the verification finds it sound and the
// copy holds it, tag by tag as the source.
TEST_F(HostRunTest, ADamagedExistingChunkIsFoundAndNeverCountedCopied) {
  struct Case {
    const char* damage;
    int verifyExit;
    std::vector<std::string> verified;  // lines of the verification
    int copyExit;
    std::vector<int> whole;  // source chunks (10001...) the copy holds whole
    std::vector<std::string> copied;  // lines of the copy
  };
  const std::string missing = "[2150] A file of the chunk is missing";
  const Case cases[] = {
      {"removed", 1,
       {"Verified   : stream 1: 5 of 5 chunks checked, 1 found bad\n",
        "  bad chunk 10003: class 6, code 2150, \"" + missing + "\"\n"},
       1, {1, 2, 4, 5},
       {"  chunk 10003 failed at the source: class 6, code 2150, \"" + missing + "\"\n",
        "  -> copy 5 (copy5): chunks copied 4 of 5, failed 0, not copied 1, stream completed\n",
        "     not copied, as they failed at the source: 10003\n", "Result     : job failed: 1 chunk failed (10003)\n"}},
      {"truncated", 1,
       {"Verified   : stream 1: 3 of 5 chunks checked, 1 found bad\n", "  bad chunk 10003: class 6"},
       1, {1, 2},
       {"  chunk 10003 failed at the source: class 6",
        "     not copied from chunk 10003 on, which failed at the source: 10003 10004 10005\n"}},
      // An empty file is a chunk cut short before its first tag.
      {"emptied", 1,
       {"Verified   : stream 1: 3 of 5 chunks checked, 1 found bad\n",
        "  bad chunk 10003: class 6, code 1208, \"Premature End of chunk is reached\"\n"},
       1, {1, 2},
       {"  chunk 10003 failed at the source: class 6, code 1208, \"Premature End of chunk is reached\"\n",
        "     not copied from chunk 10003 on, which failed at the source: 10003 10004 10005\n"}},
      {"duplicated", 0, {"Verified   : stream 1: 5 of 5 chunks checked, 0 found bad\n"}, 0, {1, 2, 3, 4, 5},
       {"  -> copy 5 (copy5): chunks copied 5 of 5, failed 0, not copied 0, stream completed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const std::string work = m_work + "/" + c.damage;
    ASSERT_EQ(0, RunHost(Example("mediarefresh.json"), work).exitCode);
    const std::string src = work + "/mp-aging/V_101";
    const std::string damaged = src + "/CHUNK_10003/CHUNK_DATA";
    std::ifstream in(damaged, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::vector<size_t> tags;  // where each tag starts
    for (size_t at = 0; at + 96 <= bytes.size();
         at += 96 + _PIPE_LINE_TAG_HEADER::Load(bytes.data() + at).PayloadLength())
      tags.push_back(at);
    ASSERT_GE(tags.size(), 3u);
    const size_t middle = tags[tags.size() / 2], after = tags[tags.size() / 2 + 1];
    if (std::string(c.damage) == "removed") {
      ASSERT_EQ(0, ::unlink(damaged.c_str()));
    } else {
      const std::string changed = std::string(c.damage) == "emptied"     ? std::string()
                                  : std::string(c.damage) == "truncated" ? bytes.substr(0, (middle + after) / 2)
                                  : bytes.substr(0, after) + bytes.substr(middle, after - middle) + bytes.substr(after);
      std::ofstream(damaged, std::ios::binary | std::ios::trunc) << changed;
    }
    // The Data line counts the bytes the chunks' files hold on disk: none
    // for a file that is gone, though the chunk is listed.
    int64_t onDisk = 0;
    for (int n = 1; n <= 5; ++n)
      onDisk += std::max<int64_t>(0, FileSize(src + "/CHUNK_1000" + std::to_string(n) + "/CHUNK_DATA"));
    const std::string data = "Data       : stream 1: 5 chunks, " + std::to_string(onDisk) + " bytes in copy 1\n";
    const std::string verify = work + "/verify.json";
    std::ofstream(verify) << R"({"mediaServers": ["ma"], "timeScale": 20, "copies": [{"id": 1, "mountPath": "mp-aging"}],
      "job": {"id": 78, "type": 106}, "streams": [{"reader": 1, "source": 1}], "data": {"existing": {}}})";
    HostRun v = RunHost(verify, work);
    EXPECT_EQ(c.verifyExit, v.exitCode) << v.output;
    for (const std::string& w : c.verified) EXPECT_TRUE(Has(v.output, w)) << w << "\n" << v.output;
    EXPECT_TRUE(Has(v.output, data)) << data << v.output;
    const std::string copy = work + "/copy.json";
    std::ofstream(copy) << R"({"mediaServers": ["ma"], "timeScale": 20,
      "copies": [{"id": 1, "mountPath": "mp-aging"}, {"id": 5, "mountPath": "again"}],
      "job": {"id": 79, "type": 104}, "streams": [{"reader": 1, "source": 1, "destinations": [5]}],
      "data": {"existing": {}}})";
    HostRun r = RunHost(copy, work);
    EXPECT_EQ(c.copyExit, r.exitCode) << r.output;
    for (const std::string& w : c.copied) EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, data)) << data << r.output;
    // The count and the bytes are those of the chunks the copy holds whole.
    int64_t whole = 0;
    for (int n : c.whole) whole += FileSize(src + "/CHUNK_1000" + std::to_string(n) + "/CHUNK_DATA");
    EXPECT_TRUE(Has(r.output, "Copy 5     : copy5 holds " + std::to_string(c.whole.size()) + " of 5 source chunks copied whole, " +
                                  Printed(whole) + " of source data, in "))
        << Printed(whole) << "\n" << r.output;
    // Every readable tag of the source is in the copy, and nothing else (the
    // tag reader takes a folder without its file for a broken chunk).
    if (std::string(c.damage) == "removed") {
      ASSERT_EQ(0, ::rmdir((src + "/CHUNK_10003").c_str()));
    }
    if (std::string(c.damage) == "removed" || std::string(c.damage) == "duplicated") {
      EXPECT_EQ("", CompareCopies(work + "/mp-aging", work + "/again"));
    }
    EXPECT_FALSE(Has(v.output + r.output, "Sanitizer"));
  }
}

// Generates, by an auxiliary copy run in `first`, a source at `src` of one
// volume of three chunks of two archive files each, the last of a chunk going
// on in the next, as a synthetic full over existing data reads it.
void GenerateRunOnSource(const std::string& work, const std::string& src) {
  const std::string copyJob = work + "/copy.json";
  std::ofstream(copyJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": ")" << src << R"("}, {"id": 2, "mountPath": "dst"}],
    "job": {"id": 71, "type": 104},
    "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
    "data": {"generate": {"chunksPerStream": 3, "archiveFilesPerChunk": 2, "tagsPerArchiveFile": 3,
                          "maxPayload": 20000}}})";
  ASSERT_EQ(0, RunHost(copyJob, work + "/first").exitCode);
}

// A chunk folder the user cannot search is a chunk all the same, as a
// media manager lists it: a verification run by a user who cannot read it
// names it bad instead of leaving it out.
TEST_F(HostRunTest, AChunkFolderItsUserCannotSearchIsListedAndFoundBad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const uid_t kOther = 65534;
  ASSERT_EQ(0, ::chmod(m_work.c_str(), 0755));
  const std::string src = m_work + "/src";
  ASSERT_NO_FATAL_FAILURE(GenerateRunOnSource(m_work, src));
  const std::string folder = src + "/V_101/CHUNK_10002";
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0));
  const std::string home = m_work + "/other";
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, ::chown(home.c_str(), kOther, kOther));
  const std::string verify = m_work + "/verify.json";
  std::ofstream(verify) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": ")" << src << R"("}],
    "job": {"id": 78, "type": 106}, "streams": [{"reader": 1, "source": 1}], "data": {"existing": {}}})";
  ASSERT_EQ(0, ::chmod(verify.c_str(), 0644));
  earlier_run::Start as;
  as.uid = kOther;
  const HostRun r = earlier_run::Host({"run", verify, "--work", home + "/w", "--lib", ZR_SYSTEM_LIBRARY}, as);
  EXPECT_EQ(1, r.exitCode) << r.output;
  for (const std::string& w : {"Existing   : cannot open " + folder + "/CHUNK_DATA: Permission denied; listed whole\n",
                               std::string("Data       : stream 1: 3 chunks, "), std::string("  bad chunk 10002: class ")})
    EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
  EXPECT_FALSE(Has(r.output, "0 found bad")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
}

// A copy whose run was stopped while it wrote holds, beside its chunks, one
// its writer left part-made: CHUNK_DATA.part and no CHUNK_DATA. The media
// manager never knew that chunk, so a job over the copy as existing data
// lists it not at all (saying so), rather than fail it as a chunk whose
// file is missing; a copy and a verification of the rest succeed.
TEST_F(HostRunTest, AChunkAStoppedWriterLeftPartMadeIsNotListedAsExistingData) {
  const std::string src = m_work + "/src";
  ASSERT_NO_FATAL_FAILURE(GenerateRunOnSource(m_work, src));
  const std::string folder = src + "/V_101/CHUNK_10002";
  std::filesystem::rename(folder + "/CHUNK_DATA", folder + "/" + ZRChunkStore::kPartDataName);
  struct Case {
    const char* name;
    const char* jobAndStreams;
    const char* done;
  };
  for (const Case& c : {Case{"copy", R"("job": {"id": 72, "type": 104},
           "streams": [{"reader": 1, "source": 1, "destinations": [2]}])",
                             "Copy 2     : Secondary holds 2 of 2 source chunks copied whole"},
                        Case{"verification", R"("job": {"id": 78, "type": 106},
           "streams": [{"reader": 1, "source": 1}])",
                             "Verified   : stream 1: 2 of 2 chunks checked, 0 found bad"}}) {
    SCOPED_TRACE(c.name);
    const std::string scenario = m_work + "/" + c.name + ".json";
    std::ofstream(scenario) << R"({"mediaServers": ["ma"], "timeScale": 20,
      "copies": [{"id": 1, "mountPath": ")" << src << R"("}, {"id": 2, "name": "Secondary", "mountPath": "dst"}],
      )" << c.jobAndStreams << R"(, "data": {"existing": {}}})";
    const HostRun r = RunHost(scenario, m_work + "/" + c.name);
    EXPECT_EQ(0, r.exitCode) << r.output;
    for (const std::string& w : {"Existing   : " + folder + " holds " + ZRChunkStore::kPartDataName +
                                     " and no CHUNK_DATA: a chunk a stopped run left part-made, never stored "
                                     "whole; left out\n",
                                 std::string("Data       : stream 1: 2 chunks, "), std::string(c.done)})
      EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

// A copy damaged outside the host is listed as far as its tags go, each
// chunk with its file's size, and verified: the job finds and names the
// damage. Each chunk lies in a volume of its own, read by a stream of its
// own, so that one chunk's damage does not leave another unchecked. A chunk
// file that cannot be opened (a folder, a link leading nowhere) is listed
// with a line that says so, and found bad. The
// clean chunk holds the largest legal coded tags: 64 KiB of data encrypted,
// and 64 KiB of incompressible data compressed (stored larger).
TEST_F(HostRunTest, ADamagedExistingCopyIsVerifiedAndItsDamageNamed) {
  const std::string src = m_work + "/src";
  auto chunkPath = [&](int n) {
    return src + "/V_" + std::to_string(n) + "/CHUNK_" + std::to_string(n) + "/CHUNK_DATA";
  };
  std::vector<unsigned char> noise(65536);
  uint64_t x = 88172645463325252ull;
  for (unsigned char& b : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  std::vector<unsigned char> clean;
  SampleDataGenerator::AppendTag(&clean, 1, 11, noise.data(), 65536, false, 3);
  SampleDataGenerator::AppendTag(&clean, 1, 11, noise.data(), 65536, true, 0);
  SampleDataGenerator::AppendTag(&clean, 1, 11, noise.data(), 65536, true, 3);
  ASSERT_GT(_PIPE_LINE_TAG_HEADER::Load(&clean[2 * 96 + 65536]).PayloadLength(), 65536u);
  std::vector<unsigned char> cut;  // a tag cut inside its payload after a whole one
  SampleDataGenerator::AppendTag(&cut, 3, 13, noise.data(), 4000, false, 0);
  SampleDataGenerator::AppendTag(&cut, 3, 13, noise.data(), 4000, false, 0);
  cut.resize(cut.size() - 1000);
  for (int n = 1; n <= 4; ++n) ASSERT_EQ(0, std::system(("mkdir -p " + src + "/V_" + std::to_string(n) + "/CHUNK_" +
                                                         std::to_string(n)).c_str()));
  std::ofstream(chunkPath(1), std::ios::binary).write(reinterpret_cast<const char*>(clean.data()), clean.size());
  std::ofstream(chunkPath(2)) << "not a tag header";
  std::ofstream(chunkPath(3), std::ios::binary).write(reinterpret_cast<const char*>(cut.data()), cut.size());
  ASSERT_EQ(0, std::system(("mkdir -p " + chunkPath(4)).c_str()));  // cannot be read
  ASSERT_EQ(0, std::system(("mkdir -p " + src + "/V_5/CHUNK_5").c_str()));
  ASSERT_EQ(0, symlink("gone", chunkPath(5).c_str()));  // a link leading nowhere cannot be read either
  const std::string path = m_work + "/existing.json";
  std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, "copies": [{"id": 1, "mountPath": ")" << src
                      << R"("}], "job": {"id": 1, "type": 106},
    "streams": [{"reader": 1, "source": 1, "volumes": [1]}, {"reader": 2, "source": 1, "volumes": [2]},
                {"reader": 3, "source": 1, "volumes": [3]}, {"reader": 4, "source": 1, "volumes": [4]},
                {"reader": 5, "source": 1, "volumes": [5]}],
    "data": {"existing": {}}})";
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "SubmitJob")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 1 of 1 chunk checked, 0 found bad")) << r.output;
  for (int n = 4; n <= 5; ++n)
    EXPECT_TRUE(Has(r.output, "Existing   : cannot open " + chunkPath(n) + ": ")) << r.output;
  for (int n = 2; n <= 5; ++n)
    EXPECT_TRUE(Has(r.output, "Verified   : stream " + std::to_string(n) + ": 1 of 1 chunk checked, 1 found bad"))
        << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 2: class 6")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 3: class 6")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 4: class")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 5: class")) << r.output;
  EXPECT_TRUE(Has(r.output, "CHUNK_2/CHUNK_DATA: not a pipeline tag at byte 0")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stored bad : none")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A FIFO in place of a CHUNK_DATA of existing data is not data, and its
// reader would wait in open() for ever: the host refuses the scenario, naming
// the file, before it runs a job, and ends.
TEST_F(HostRunTest, AFifoInPlaceOfAnExistingChunkFileIsRefused) {
  const std::string src = m_work + "/src";
  const std::string fifo = src + "/V_1/CHUNK_2/CHUNK_DATA";
  std::vector<unsigned char> tags;
  const std::vector<unsigned char> payload(4000, 0x5a);
  SampleDataGenerator::AppendTag(&tags, 1, 11, payload.data(), payload.size(), false, 0);
  ASSERT_EQ(0, std::system(("mkdir -p " + src + "/V_1/CHUNK_1 " + src + "/V_1/CHUNK_2").c_str()));
  std::ofstream(src + "/V_1/CHUNK_1/CHUNK_DATA", std::ios::binary)
      .write(reinterpret_cast<const char*>(tags.data()), tags.size());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string path = m_work + "/fifo.json";
  std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, "copies": [{"id": 1, "mountPath": ")" << src
                      << R"("}], "job": {"id": 1, "type": 106},
    "streams": [{"reader": 1, "source": 1}], "data": {"existing": {}}})";
  HostRun r = RunHost(path, m_work + "/run", 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "data.existing: " + fifo + " is not a regular file")) << r.output;
  EXPECT_FALSE(Has(r.output, "SubmitJob")) << r.output;
}

// Damage that only a tag's CRC shows leaves every stream reading on to its
// last chunk, yet the copy is not sound: the verification fails and names
// the chunk.
TEST_F(HostRunTest, AVerificationThatFindsAChunkBadFailsThoughEveryStreamReadOn) {
  const std::string src = m_work + "/src";
  std::vector<unsigned char> payload(4000, 0x5a);
  for (int n = 1; n <= 2; ++n) {
    const std::string dir = src + "/V_" + std::to_string(n) + "/CHUNK_" + std::to_string(n);
    ASSERT_EQ(0, std::system(("mkdir -p " + dir).c_str()));
    std::vector<unsigned char> tags;
    for (int t = 0; t < 3; ++t) SampleDataGenerator::AppendTag(&tags, n, 10 + n, payload.data(), payload.size(), false, 0);
    if (n == 2) tags[2 * 96 + payload.size() + 100] ^= 0x01;  // a payload byte of the second tag
    std::ofstream(dir + "/CHUNK_DATA", std::ios::binary).write(reinterpret_cast<const char*>(tags.data()), tags.size());
  }
  const std::string path = m_work + "/crc.json";
  std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, "copies": [{"id": 1, "mountPath": ")" << src
                      << R"("}], "job": {"id": 1, "type": 106},
    "streams": [{"reader": 1, "source": 1, "volumes": [1, 2]}], "data": {"existing": {}}})";
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 2 of 2 chunks checked, 1 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 2: class 6, code 2120")) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job failed")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

TEST_F(HostRunTest, AScenarioNamingAnUnknownCopyIsRefused) {
  const std::string path = m_work + "/bad.json";
  std::ofstream(path) << R"({"mediaServers": ["ma"], "copies": [{"id": 1, "mountPath": "a"}],
    "job": {"id": 1, "type": 104}, "streams": [{"reader": 1, "source": 1, "destinations": [9]}]})";
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "unknown copy")) << r.output;
}

// The verification example finds exactly the damage it placed: garbled
// payloads fail their CRCs as bad data on the media and their streams go on;
// the chunk cut short stops its stream, leaving a chunk unchecked.
TEST_F(HostRunTest, VerificationFindsThePlacedDamage) {
  HostRun r = RunHost(Example("verification.json"), m_work);
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job failed")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 5 of 5 chunks checked, 1 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 10003: class 6, code 2120")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 2: 4 of 5 chunks checked, 1 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 20004: class 6, code 1208, \"Premature End of chunk is reached\"")) << r.output;
  EXPECT_TRUE(Has(r.output, "  not checked: 1 chunk (20005): the stream stopped on bad chunk 20004")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 3: 5 of 5 chunks checked, 1 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 30005: class 6, code 2120")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stored bad : none")) << r.output;
  // In a verification's own terms: chunks checked, bytes read back, the rate.
  EXPECT_TRUE(Has(r.output, "chunks checked 5/5, ")) << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : chunks checked 14/15 (1 not checked), ")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A copy written by an auxiliary copy is verified from its chunk files: every
// chunk checks clean.
TEST_F(HostRunTest, ACopyMadeByAnAuxiliaryCopyVerifiesClean) {
  const std::string copyJob = m_work + "/copy.json";
  std::ofstream(copyJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": "dst"}],
    "job": {"id": 71, "type": 104},
    "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
    "data": {"generate": {"chunksPerStream": 4, "maxPayload": 60000, "encryptedEvery": 4}}})";
  ASSERT_EQ(0, RunHost(copyJob, m_work + "/first").exitCode);
  const std::string verifyJob = m_work + "/verify.json";
  std::ofstream(verifyJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 2, "mountPath": "dst"}],
    "job": {"id": 72, "type": 106},
    "streams": [{"reader": 1, "source": 2}],
    "data": {"existing": {}}})";
  // In the work folder that made the copy: a folder inside a work folder is
  // that work folder's alone.
  HostRun r = RunHost(verifyJob, m_work + "/first");
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  // The copy's writer cut its chunks where it chose; each is checked.
  EXPECT_TRUE(Has(r.output, "chunks checked 1/1")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 1 of 1 chunk checked, 0 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stored bad : none")) << r.output;
}

// The offline-snapshot example replicates each primary snapshot job once,
// with the volumes of its archive files, into the destination copy.
TEST_F(HostRunTest, OfflineSnapshotCopyReplicatesEachPrimaryJob) {
  HostRun r = RunHost(Example("offlinesnap.json"), m_work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  EXPECT_TRUE(Has(r.output, "Snapshot   : primary job 101: archive files 1001 1002 1003 -> copy 2, replicated"))
      << r.output;
  EXPECT_TRUE(Has(r.output, "Snapshot   : primary job 102: archive files 1004 1005 -> copy 2, replicated"))
      << r.output;
  // No chunk is read or copied: the snapshot engine replicates the volumes.
  EXPECT_TRUE(Has(r.output, "  -> copy 2 (Replica): stream completed")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks copied")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// NAS verification: every other chunk is validated on the NAS device, the
// others are read and checked; every chunk counts as checked.
TEST_F(HostRunTest, NasVerificationChecksEveryChunk) {
  HostRun r = RunHost(Example("verification-nas.json"), m_work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 6 of 6 chunks checked, 0 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "validated on the NAS device: 3")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stream     : 1: STREAM_COMPLETED_SUCCESS, chunks checked 6/6 (3 on the NAS device), "))
      << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : chunks checked 6/6, ")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  // No line, progress or summary, counts more chunks checked than there are:
  // a chunk validated on the device is not also counted as read back.
  const std::regex checked("chunks checked (\\d+)/(\\d+)");
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), checked); it != std::sregex_iterator(); ++it)
    EXPECT_LE(std::stoi((*it)[1]), std::stoi((*it)[2])) << it->str() << "\n" << r.output;
  // Bytes read back are those of the chunks the data mover read: the first,
  // third and fifth; the device validated the others.
  int64_t readBack = 0;
  for (int c : {1, 3, 5}) readBack += FileSize(m_work + "/mp-nas/V_101/CHUNK_1000" + std::to_string(c) + "/CHUNK_DATA");
  EXPECT_TRUE(Has(r.output, "(3 on the NAS device), " + Printed(readBack) + " read, 0 found bad")) << r.output;
}

// A stream that stops on a chunk cut short leaves the chunks after it
// unchecked; the summary counts them, names them and says why. Damage that
// only garbles a tag lets the stream read on, and nothing is left unchecked.
TEST_F(HostRunTest, AVerificationSaysWhichChunksAStreamLeftUncheckedAndWhy) {
  struct Case {
    const char* damage;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({ "reader": 1, "chunk": 2, "kind": "truncated" })",
       {"Stream     : 1: STREAM_COMPLETED_FAILURE, chunks checked 2/5, ",
        ", 1 found bad, 3 not checked\n",
        "Total      : chunks checked 2/5 (3 not checked), ",
        "  not checked: 3 chunks (10003 10004 10005): the stream stopped on bad chunk 10002\n"}},
      {R"({ "reader": 1, "chunk": 4, "kind": "truncated" })",
       {"chunks checked 4/5, ", ", 1 found bad, 1 not checked\n",
        "  not checked: 1 chunk (10005): the stream stopped on bad chunk 10004\n"}},
      {R"({ "reader": 1, "chunk": 2, "kind": "compressed" })",
       {"Stream     : 1: STREAM_COMPLETED_SUCCESS, chunks checked 5/5, ", "Total      : chunks checked 5/5, "}},
  };
  const std::string example = ReadFile(Example("verification.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    std::string text = Edit(example, R"({ "reader": 2, "source": 1, "mediaServer": "ma-alpha" },
    { "reader": 3, "source": 1, "mediaServer": "ma-alpha" })", "");
    const size_t from = text.find("\"damage\": [");
    ASSERT_NE(std::string::npos, from);
    text.replace(from, text.find(']', from) + 1 - from, std::string("\"damage\": [ ") + c.damage + " ]");
    text = Edit(text, R"({ "reader": 1, "source": 1, "mediaServer": "ma-alpha" },)",
                R"({ "reader": 1, "source": 1, "mediaServer": "ma-alpha" })");
    ASSERT_FALSE(text.empty());
    const std::string path = m_work + "/unchecked.json";
    std::ofstream(path) << text;
    HostRun r = RunHost(path, m_work + "/run");
    EXPECT_EQ(1, r.exitCode) << r.output;
    for (const std::string& w : c.want) EXPECT_TRUE(Has(r.output, w)) << w << "\n" << r.output;
    if (std::string(c.damage).find("truncated") == std::string::npos) {
      EXPECT_FALSE(Has(r.output, "not checked")) << r.output;
    }
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

// A chunk cut short holds fewer bytes than it was generated with: the data
// the host reports and the bytes read back are those it holds on disk.
TEST_F(HostRunTest, AChunkCutShortCountsTheBytesItHolds) {
  std::string text = ReadFile(Example("verification.json"));
  text = Edit(text, R"({ "reader": 1, "source": 1, "mediaServer": "ma-alpha" },
    { "reader": 2, "source": 1, "mediaServer": "ma-alpha" },
    { "reader": 3, "source": 1, "mediaServer": "ma-alpha" })",
              R"({ "reader": 1, "source": 1, "mediaServer": "ma-alpha" })");
  ASSERT_FALSE(text.empty());
  const size_t from = text.find("\"damage\": [");
  ASSERT_NE(std::string::npos, from);
  text.replace(from, text.find(']', from) + 1 - from, R"("damage": [ { "reader": 1, "chunk": 1, "kind": "truncated" } ])");
  const std::string path = m_work + "/cut.json";
  std::ofstream(path) << text;
  const std::string work = m_work + "/run";
  HostRun r = RunHost(path, work);
  EXPECT_EQ(1, r.exitCode) << r.output;
  int64_t all = 0;
  for (int c = 1; c <= 5; ++c) all += FileSize(work + "/mp-primary/V_101/CHUNK_1000" + std::to_string(c) + "/CHUNK_DATA");
  const int64_t cut = FileSize(work + "/mp-primary/V_101/CHUNK_10001/CHUNK_DATA");
  EXPECT_TRUE(Has(r.output, "Data       : stream 1: 5 chunks, " + std::to_string(all) + " bytes in copy 1\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stream     : 1: STREAM_COMPLETED_FAILURE, chunks checked 1/5, " + Printed(cut) + " read, "))
      << Printed(cut) << "\n" << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A stream whose chunk statuses the media manager could not take is failed
// although every chunk checked good: the summary says why.
TEST_F(HostRunTest, AVerificationSaysWhenAStreamsReportCouldNotBeMade) {
  HostRun r = RunHost(WithSetting("verification-nas.json",
                                  R"("faults": [ { "area": "mediamanager", "op": "reportPerReaderStatus", "call": 1 } ],)",
                                  "unreported.json"),
                      m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Stream     : 1: STREAM_COMPLETED_FAILURE, chunks checked 6/6")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 6 of 6 chunks checked, 0 found bad\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  its chunks' statuses could not be reported to the media manager, which failed the stream\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// The synthetic-full example restores every object of the generated index;
// the new backup's copy holds every tag of the source, read back on its own.
TEST_F(HostRunTest, SynthFullRestoresEveryIndexedObject) {
  HostRun r = RunHost(Example("synthfull.json"), m_work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Restored   : stream 1: archive file 1001: 12 of 12 objects")) << r.output;
  EXPECT_TRUE(Has(r.output, "Restored   : stream 2: archive file 2006: 12 of 12 objects")) << r.output;
  // Objects are restored through the index, not read as chunks.
  EXPECT_TRUE(Has(r.output, "Stream     : 1: STREAM_COMPLETED_SUCCESS, objects restored 72 of 72")) << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : objects restored 144 of 144 in ")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks copied")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  EXPECT_EQ("", CompareCopies(m_work + "/mp-primary", m_work + "/mp-synthfull"));
}

// A synthetic full over existing data whose archive files run on into the
// next chunk, as an auxiliary copy's source holds them: every archive file is
// restored once, whether each chunk comes in a list of its own or two share
// one.
class SynthFullOverExistingData : public HostRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(SynthFullOverExistingData, RestoresEveryObjectOnce) {
  const std::string src = m_work + "/src";
  ASSERT_NO_FATAL_FAILURE(GenerateRunOnSource(m_work, src));
  const std::string synthJob = m_work + "/synth.json";
  std::ofstream(synthJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": ")" << src << R"("}, {"id": 2, "mountPath": "full"}],
    "job": {"id": 72, "type": 14},
    "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
    "data": {"existing": {"chunksPerList": )" << GetParam() << "}}}";
  HostRun r = RunHost(synthJob, m_work + "/second");
  EXPECT_EQ(0, r.exitCode) << r.output;
  // Three chunks of two archive files each, the last of a chunk going on in
  // the next: four archive files, two of them in two chunks.
  const std::regex line("Restored   : stream 1: archive file (\\d+): (\\d+) of (\\d+) objects");
  int archFiles = 0;
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it) {
    ++archFiles;
    EXPECT_EQ((*it)[2], (*it)[3]) << it->str();
  }
  EXPECT_EQ(4, archFiles) << r.output;
  EXPECT_TRUE(Has(r.output, "Restored   : stream 1: archive file 1002: 6 of 6 objects")) << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : objects restored 18 of 18 in ")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  EXPECT_EQ("", CompareCopies(src, m_work + "/second/full"));
}

INSTANTIATE_TEST_SUITE_P(ChunksPerList, SynthFullOverExistingData, ::testing::Values(1, 2));

// A synthetic full restores through the index the backup left, made here
// from the source's tags: a chunk whose tags cannot be walked (its file gone,
// emptied, or cut inside a tag header) names objects no index can hold, and
// the plan refuses it, naming the chunk, before anything is written.
TEST_F(HostRunTest, ASynthFullOverAnUnreadableExistingChunkIsRefusedInThePlan) {
  const std::string src = m_work + "/src";
  ASSERT_NO_FATAL_FAILURE(GenerateRunOnSource(m_work, src));
  const std::string chunk = src + "/V_101/CHUNK_10002";
  const std::string data = chunk + "/CHUNK_DATA";
  struct Case {
    const char* damage;
    const char* why;
  };
  const std::string whole = ReadFile(data);
  ASSERT_GT(whole.size(), 96u);
  // Where the chunk's second tag starts (its payload's length: the stored
  // size, else the data size): a header broken there leaves the file's size
  // and the tag before it as they were.
  const unsigned char* first = reinterpret_cast<const unsigned char*>(whole.data());
  const size_t second = 96 + (Be32(first + 40) != 0 ? Be32(first + 40) : Be32(first + 36));
  ASSERT_LT(second + 96, whole.size());
  const Case cases[] = {
      {"emptied", "holds no whole tag header at byte 0"},
      {"cut in a header", "holds no whole tag header at byte "},
      {"a header zeroed", "holds no tag header at byte "},
      {"removed", "cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const std::string damage = c.damage;
    if (damage == "emptied") {
      ASSERT_EQ(0, ::truncate(data.c_str(), 0));
    } else if (damage == "cut in a header") {
      std::ofstream(data, std::ios::binary | std::ios::trunc) << std::string(50, 'x');
    } else if (damage == "a header zeroed") {
      std::string bytes = whole;
      bytes.replace(second, 96, std::string(96, '\0'));
      std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes;
    } else {
      ASSERT_EQ(0, ::unlink(data.c_str()));
    }
    const std::string work = m_work + "/synth-" + std::to_string(&c - cases);
    const std::string synthJob = m_work + "/synth.json";
    std::ofstream(synthJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
      "copies": [{"id": 1, "mountPath": ")" << src << R"("}, {"id": 2, "mountPath": "full"}],
      "job": {"id": 72, "type": 14},
      "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
      "data": {"existing": {}}})";
    HostRun r = RunHost(synthJob, work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "zr-ods-host: data.existing: " + data + " " + c.why +
                                  (damage == "a header zeroed" ? std::to_string(second) : "")))
        << r.output;
    EXPECT_TRUE(Has(r.output, ": a synthetic full restores the objects the backup's index names, which the host "
                              "makes from the source's tags"))
        << r.output;
    EXPECT_FALSE(Has(r.output, "Initialize")) << r.output;
    EXPECT_FALSE(std::filesystem::exists(work + "/full")) << r.output;
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

// A chunk id stands once in a source: a volume folder copied under another
// number holds the same chunk ids, which would be read, restored and counted
// twice ("objects restored 576 of 288"). A synthetic full and a copy over
// such a source are refused in the plan, naming both chunk folders, before
// anything is written; so is a synthetic full over the copied volume with its
// chunks renumbered, or over a second copy of the source, which hold the same
// archive files.
TEST_F(HostRunTest, AVolumeCopiedUnderAnotherNumberIsRefused) {
  const std::string src = m_work + "/src";
  ASSERT_NO_FATAL_FAILURE(GenerateRunOnSource(m_work, src));
  const std::string again = m_work + "/again";
  std::filesystem::copy(src, again, std::filesystem::copy_options::recursive);
  std::filesystem::copy(src + "/V_101", src + "/V_103", std::filesystem::copy_options::recursive);
  const std::string copies = R"("copies": [{"id": 1, "mountPath": ")" + src + R"("}, {"id": 2, "mountPath": "full"},
                                           {"id": 3, "mountPath": ")" + again + R"("}])";
  const std::string twoVolumes = R"("streams": [{"reader": 1, "source": 1, "destinations": [2], "volumes": [101]},
                                                {"reader": 2, "source": 1, "destinations": [2], "volumes": [103]}])";
  const std::string sameIds = "data.existing: " + src + "/V_101/CHUNK_10001 and " + src +
                              "/V_103/CHUNK_10001 hold the same chunk id 10001: ";
  struct Case {
    const char* what;
    int type;
    bool renumbered;
    std::string streams;
    std::string refusal;
  };
  const Case cases[] = {
      {"a synthetic full", 14, false, twoVolumes, sameIds},
      {"an auxiliary copy", 104, false, twoVolumes, sameIds},
      {"a synthetic full over renumbered chunks", 14, true, twoVolumes,
       "data.existing: " + src + "/V_101/CHUNK_10001 and " + src +
           "/V_103/CHUNK_30001 hold archive file 1001 in two volumes: "},
      {"a synthetic full over two copies of the source", 14, true,
       R"("streams": [{"reader": 1, "source": 1, "destinations": [2], "volumes": [101]},
                      {"reader": 2, "source": 3, "destinations": [2]}])",
       "data.existing: " + src + "/V_101/CHUNK_10001 and " + again +
           "/V_101/CHUNK_10001 hold archive file 1001 in two volumes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.renumbered)
      for (const char* id : {"1", "2", "3"})
        if (std::filesystem::exists(src + "/V_103/CHUNK_1000" + std::string(id)))
          std::filesystem::rename(src + "/V_103/CHUNK_1000" + std::string(id), src + "/V_103/CHUNK_3000" + id);
    const std::string work = m_work + "/twice-" + std::to_string(&c - cases);
    const std::string path = m_work + "/twice.json";
    std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, )" << copies << R"(,
      "job": {"id": 72, "type": )" << c.type << "}, " << c.streams << R"(, "data": {"existing": {}}})";
    const std::string before = ReadFile(src + "/V_101/CHUNK_10001/CHUNK_DATA");
    HostRun r = RunHost(path, work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "zr-ods-host: " + c.refusal)) << r.output;
    EXPECT_FALSE(Has(r.output, "Initialize")) << r.output;
    EXPECT_FALSE(std::filesystem::exists(work)) << r.output;
    EXPECT_EQ(before, ReadFile(src + "/V_101/CHUNK_10001/CHUNK_DATA"));
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  }
}

}  // namespace
}  // namespace e2e
