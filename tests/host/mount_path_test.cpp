// The host program's mount paths: a relative one stays inside the work
// folder, and the host empties only folders it made itself.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder holding the work folder "work" and, beside it, a folder
// "data" of a user's own files that no run may touch.
class MountPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-host-mp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_base = tmpl;
    m_work = m_base + "/work";
    fs::create_directories(m_work);
    fs::create_directories(m_base + "/data/V_1/CHUNK_1");
    std::ofstream(m_base + "/data/notes.txt") << "mine";
    std::ofstream(m_base + "/data/V_1/CHUNK_1/CHUNK_DATA") << "also mine";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  // A media refresh of generated data from "src" to the copy at `destination`.
  std::string Scenario(const std::string& destination) {
    const std::string path = m_base + "/scenario.json";
    std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, "timeoutSeconds": 240,
      "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": ")"
                        << destination << R"("}],
      "job": {"id": 9, "type": 127},
      "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
      "data": {"generate": {"chunksPerStream": 2, "archiveFilesPerChunk": 1, "tagsPerArchiveFile": 3,
                            "maxPayload": 4096}}})";
    return path;
  }
  void ExpectUserDataIntact() {
    EXPECT_EQ("mine", ReadText(m_base + "/data/notes.txt"));
    EXPECT_EQ("also mine", ReadText(m_base + "/data/V_1/CHUNK_1/CHUNK_DATA"));
  }

  std::string m_base, m_work;
};

struct RefusedCase {
  const char* name;
  const char* mountPath;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedMountPaths : public MountPathTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedMountPaths, AreABadScenarioAndTouchNothing) {
  const RefusedCase& c = GetParam();
  // Inside the work folder: a link that leads to the user's folder, and a
  // folder the host did not make that holds a file.
  fs::create_directory_symlink(m_base + "/data", m_work + "/link");
  fs::create_directories(m_work + "/theirs");
  std::ofstream(m_work + "/theirs/notes.txt") << "theirs too";
  std::ofstream(m_work + "/theirs/keep.txt") << "theirs";

  HostRun r = RunHost(Scenario(c.mountPath), m_work);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("SubmitJob")) << r.output;
  ExpectUserDataIntact();
  EXPECT_EQ("theirs", ReadText(m_work + "/theirs/keep.txt"));
  EXPECT_EQ("theirs too", ReadText(m_work + "/theirs/notes.txt"));
  EXPECT_TRUE(fs::is_symlink(m_work + "/link"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMountPaths,
    ::testing::Values(RefusedCase{"ParentFolder", "../data", "not a folder inside the work folder"},
                      RefusedCase{"ClimbingThroughAFolder", "x/../../data", "not a folder inside the work folder"},
                      RefusedCase{"TheWorkFolderItself", ".", "not a folder inside the work folder"},
                      RefusedCase{"LinkLeadingOut", "link", "leads out of the work folder"},
                      RefusedCase{"FolderTheHostDidNotMake", "theirs",
                                  "holds files that zr-ods-host did not make (the first by name: keep.txt); empty it"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A copy whose mount path is the folder of the existing data's source, or
// lies inside it, would empty the run's input (the source's
// folder was made by an earlier run, so it carries the marker).
class SharedMountPaths : public MountPathTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SharedMountPaths, AreABadScenarioAndTheSourceKeepsItsData) {
  ASSERT_EQ(0, RunHost(Scenario("dst"), m_work).exitCode);
  ASSERT_TRUE(fs::exists(m_work + "/src/.zr-ods-host"));
  size_t chunks = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(m_work + "/src"))
    chunks += e.path().filename() == "CHUNK_DATA" ? 1 : 0;
  ASSERT_GT(chunks, 0u);
  fs::create_directory_symlink(m_work + "/src", m_work + "/alias");
  std::string destination = GetParam();
  if (destination == "ABSOLUTE") destination = m_work + "/src";
  const std::string path = m_base + "/existing.json";
  std::ofstream(path) << R"({"mediaServers": ["ma"], "timeScale": 20, "timeoutSeconds": 240,
      "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": "other"}, {"id": 3, "mountPath": ")"
                      << destination << R"("}],
      "job": {"id": 10, "type": 104},
      "streams": [{"reader": 1, "source": 1, "destinations": [2, 3]}],
      "data": {"existing": {"chunksPerList": 2}}})";

  HostRun r = RunHost(path, m_work);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("share a folder")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("SubmitJob")) << r.output;
  size_t left = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(m_work + "/src"))
    left += e.path().filename() == "CHUNK_DATA" ? 1 : 0;
  EXPECT_EQ(chunks, left);
}

INSTANTIATE_TEST_SUITE_P(Aliases, SharedMountPaths, ::testing::Values("src", "./src/", "src/inner", "ABSOLUTE", "alias"));

// A folder the host made is emptied before the next run; an absolute mount
// path is used as it is and keeps what it held.
TEST_F(MountPathTest, FoldersTheHostMadeAreEmptiedAndAbsoluteOnesAreKept) {
  HostRun first = RunHost(Scenario("dst"), m_work);
  ASSERT_EQ(0, first.exitCode) << first.output;
  ASSERT_TRUE(fs::exists(m_work + "/dst/.zr-ods-host"));
  fs::create_directories(m_work + "/dst/V_999/CHUNK_1");
  std::ofstream(m_work + "/dst/V_999/CHUNK_1/CHUNK_DATA") << "left by the first run";

  HostRun second = RunHost(Scenario("dst"), m_work);
  ASSERT_EQ(0, second.exitCode) << second.output;
  EXPECT_FALSE(fs::exists(m_work + "/dst/V_999")) << second.output;
  EXPECT_TRUE(fs::exists(m_work + "/dst/.zr-ods-host"));

  HostRun absolute = RunHost(Scenario(m_base + "/data"), m_work);
  ASSERT_EQ(0, absolute.exitCode) << absolute.output;
  ExpectUserDataIntact();
  EXPECT_FALSE(fs::exists(m_base + "/data/.zr-ods-host"));
}

}  // namespace
