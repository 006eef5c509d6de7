// The check of room counts each write against the file system it lands on:
// a copy's data on the disk of the copy's folder, not on the work folder's.
// Each case puts one folder on a small tmpfs of its own (made as root,
// unmounted and removed again however the case ends) and the rest on the
// scratch folder's disk.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/host/EarlierRun.h"

namespace {

using earlier_run::Changes;
using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::ListTree;
namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RoomCheckTest : public earlier_run::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    m_small = m_base + "/small";
    fs::create_directories(m_small);
    if (::mount("tmpfs", m_small.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    m_mounted = true;
  }
  void TearDown() override {
    if (m_mounted) {
      EXPECT_EQ(0, ::umount2(m_small.c_str(), MNT_DETACH)) << std::strerror(errno);
    }
    std::error_code ec;
    fs::remove(m_small, ec);
    ScratchTest::TearDown();
  }
  // examples/auxcopy.json, two chunks a stream (each copy up to some MiB,
  // more than the tmpfs holds), with copy i (from 1) at `mountPaths[i-1]`.
  std::string Scenario(const std::vector<std::string>& mountPaths) {
    std::vector<earlier_run::Edit> edits = {{"/data/generate/chunksPerStream", "2"}};
    for (size_t i = 0; i < mountPaths.size(); ++i)
      edits.push_back({"/copies/" + std::to_string(i) + "/mountPath", nlohmann::json(mountPaths[i]).dump()});
    const std::string path = m_base + "/scenario.json";
    std::ofstream(path) << Edited(Example("auxcopy.json"), edits).dump(2);
    return path;
  }

  std::string m_small;
  bool m_mounted = false;
};

// The copies all lie on the large disk: the small work folder holds only
// the run's logs and registry, and the run goes ahead.
TEST_F(RoomCheckTest, AWorkFolderOnASmallDiskTakesCopiesElsewhere) {
  const std::string disk = m_base + "/disk";
  const HostRun r = RunHost(Scenario({disk + "/c1", disk + "/c2", disk + "/c3"}), m_small + "/work", 120);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  EXPECT_FALSE(fs::is_empty(disk + "/c3/V_10003")) << r.output;
}

// A copy whose folder lies on the small disk is refused before anything is
// written, naming that folder and the copy's key, not the work folder.
TEST_F(RoomCheckTest, ACopyOnASmallDiskIsRefusedNamingItsFolder) {
  const std::string disk = m_base + "/disk";
  const std::string scenario = Scenario({disk + "/c1", disk + "/c2", m_small + "/c3"});
  const std::map<std::string, std::string> before = ListTree(m_base);
  const HostRun r = RunHost(scenario, m_base + "/work", 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "the scenario writes up to ")) << r.output;
  EXPECT_TRUE(Has(r.output, "into copies[2].mountPath), and " + m_small + "/c3 has ")) << r.output;
  EXPECT_FALSE(Has(r.output, "the work folder")) << r.output;
  EXPECT_EQ("", Changes(before, ListTree(m_base))) << r.output;
}

// A copy's folder is counted where the run writes it, however its mount path
// is spelled: through a link onto the small disk, or climbing ("..") out of
// a folder not made yet onto it. Each is refused before anything is written.
TEST_F(RoomCheckTest, ACopyReachingTheSmallDiskByAnotherPathIsRefused) {
  const std::string disk = m_base + "/disk";
  fs::create_directories(disk);
  fs::create_directory_symlink(m_small, m_base + "/link");
  struct Case {
    const char* what;
    std::string mountPath;
  };
  const std::vector<Case> cases = {
      {"through a link", m_base + "/link/c3"},
      {"climbing out of a folder not made yet", disk + "/notyet/../../small/c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scenario = Scenario({disk + "/c1", disk + "/c2", c.mountPath});
    const std::map<std::string, std::string> before = ListTree(m_base);
    const HostRun r = RunHost(scenario, m_base + "/work", 120);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "into copies[2].mountPath), and " + c.mountPath + " has ")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(m_base))) << r.output;
  }
}

// A store's database lands in the work folder's sidb, its files on the
// store's copy: the database alone outgrows the small work folder, whose
// refusal names it and the sidb.
TEST_F(RoomCheckTest, AStoresDatabaseCountsAgainstTheWorkFolder) {
  const std::string scenario = m_base + "/store.json";
  std::ofstream(scenario) << Edited(Example("ddbverf-phase1.json"),
                                    {{"/copies/0/mountPath", nlohmann::json(m_base + "/disk/store").dump()},
                                     {"/data/dedupStore/chunksPerVolume", "20"},
                                     {"/data/dedupStore/blocksPerContainer", "50"}})
                                 .dump(2);
  const std::map<std::string, std::string> before = ListTree(m_base);
  const HostRun r = RunHost(scenario, m_small + "/work", 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "data.dedupStore: ")) << r.output;
  EXPECT_TRUE(Has(r.output, "; into the work folder's sidb), and the work folder " + m_small + "/work has "))
      << r.output;
  EXPECT_EQ("", Changes(before, ListTree(m_base))) << r.output;
}

// The copies a job writes of existing data count as generated data's do,
// from the sizes the source's listing gives: a source of some 1.5 MiB,
// generated on the large disk, is copied onto the small one, made 1 MiB or 2
// MiB in turn. What outgrows it, one copy or two that fit alone but not
// together, is refused before anything is written there, naming the folder
// and the keys, for each job that writes copies; what fits runs.
TEST_F(RoomCheckTest, CopiesOfExistingDataAreCountedOnTheDiskTheyLandOn) {
  const std::string disk = m_base + "/disk";
  fs::create_directories(disk);
  {
    std::vector<earlier_run::Edit> edits = {{"/data/generate/chunksPerStream", "1"},
                                            {"/data/generate/maxPayload", "110000"}};
    for (int i = 0; i < 3; ++i)
      edits.push_back({"/copies/" + std::to_string(i) + "/mountPath",
                       nlohmann::json(disk + "/gen-c" + std::to_string(i + 1)).dump()});
    std::ofstream(m_base + "/generate.json") << Edited(Example("auxcopy.json"), edits).dump(2);
    const HostRun r = RunHost(m_base + "/generate.json", disk + "/gen-work", 120);
    ASSERT_EQ(0, r.exitCode) << r.output;
  }
  const std::string src = disk + "/gen-c1";
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.path().filename() == "CHUNK_DATA") bytes += e.file_size();
  ASSERT_LT(1u << 20, bytes) << "the source must outgrow a 1 MiB disk";
  ASSERT_GT(1800u << 10, bytes) << "the source must fit a 2 MiB disk";
  struct Case {
    const char* what;
    int type;
    const char* size;
    std::vector<bool> onSmall;  // copies 2 and 3 on the small disk
    const char* refusedKeys;    // empty: the run goes ahead
  };
  const Case cases[] = {
      {"an auxiliary copy larger than the disk", 104, "size=1m", {false, true}, "copies[2].mountPath"},
      {"two copies that fit alone, not together", 104, "size=2m", {true, true},
       "copies[1].mountPath and copies[2].mountPath"},
      {"a synthetic full's new copy", 14, "size=1m", {true}, "copies[1].mountPath"},
      {"a media refresh", 127, "size=1m", {true}, "copies[1].mountPath"},
      {"a copy that fits", 104, "size=2m", {false, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, ::mount("tmpfs", m_small.c_str(), "tmpfs", MS_REMOUNT, c.size)) << std::strerror(errno);
    nlohmann::json scenario = {{"mediaServers", {"ma"}},
                               {"timeScale", 20},
                               {"job", {{"id", 72}, {"type", c.type}}},
                               {"data", {{"existing", nlohmann::json::object()}}}};
    scenario["copies"].push_back({{"id", 1}, {"mountPath", src}});
    std::vector<int> destinations;
    for (size_t i = 0; i < c.onSmall.size(); ++i) {
      const std::string name = "/" + std::to_string(&c - cases) + "-c" + std::to_string(i + 2);
      scenario["copies"].push_back({{"id", i + 2}, {"mountPath", (c.onSmall[i] ? m_small : disk) + name}});
      destinations.push_back(static_cast<int>(i + 2));
    }
    for (int reader : {1, 2})
      scenario["streams"].push_back({{"reader", reader}, {"source", 1}, {"destinations", destinations}});
    const std::string path = m_base + "/existing.json";
    std::ofstream(path) << scenario.dump(2);
    const std::map<std::string, std::string> before = ListTree(m_small);
    const std::map<std::string, std::string> source = ListTree(src);
    const HostRun r = RunHost(path, m_base + "/work-" + std::to_string(&c - cases), 120);
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
    EXPECT_EQ("", Changes(source, ListTree(src))) << r.output;
    if (std::string(c.refusedKeys).empty()) {
      EXPECT_EQ(0, r.exitCode) << r.output;
      continue;
    }
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "the scenario writes up to ")) << r.output;
    EXPECT_TRUE(Has(r.output, "data.existing: ")) << r.output;
    EXPECT_TRUE(Has(r.output, std::string("; into ") + c.refusedKeys + "), and " + m_small + "/")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(m_small))) << r.output;
    EXPECT_FALSE(fs::exists(m_base + "/work-" + std::to_string(&c - cases))) << r.output;
  }
}

}  // namespace
