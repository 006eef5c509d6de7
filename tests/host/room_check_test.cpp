// The check of room counts each write against the file system it lands on:
// a copy's data on the disk of the copy's folder, not on the work folder's.
// Each case puts one folder on a small tmpfs of its own (made as root,
// unmounted and removed again however the case ends) and the rest on the
// scratch folder's disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/host/ChunkFolders.h"
#include "tests/host/EarlierRun.h"
#include "tests/host/StartedHost.h"

namespace {

using earlier_run::Changes;
using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::ListTree;
namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A synthetic full's objects count as restored only where the chunk they
// were written to stands whole in `dest`, the new backup's copy folder: each
// stream writes its objects into one chunk of its own, so all of a stream's
// objects are restored where that chunk is whole and none where it is not,
// and the Restored, Stream, Total and Result lines all say so. The number of
// whole chunks is returned.
size_t ExpectRestoredAsTheDiskHoldsIt(const std::string& output, const std::string& dest) {
  size_t whole = 0;
  std::error_code ec;
  for (const auto& volume : fs::directory_iterator(dest, ec))
    if (volume.is_directory()) whole += earlier_run::ReadChunkFolders(volume.path().string()).whole.size();
  const std::regex streamLine("Stream     : (\\d+): .*, objects restored (\\d+) of (\\d+)");
  const std::regex restoredLine("Restored   : stream (\\d+): archive file \\d+: (\\d+) of \\d+ objects?");
  std::map<std::string, size_t> byStream, byArchiveFile;  // the Stream lines', and the Restored lines' sum
  size_t restored = 0, listed = 0, complete = 0;
  for (const std::string& line : earlier_run::LinesOf(output)) {
    std::smatch m;
    if (std::regex_match(line, m, restoredLine)) byArchiveFile[m[1]] += std::stoul(m[2]);
    if (!std::regex_match(line, m, streamLine)) continue;
    const size_t of = std::stoul(m[2]), in = std::stoul(m[3]);
    EXPECT_TRUE(of == 0 || of == in) << line << "\n" << output;
    byStream[m[1]] = of;
    restored += of;
    listed += in;
    complete += of == in ? 1 : 0;
  }
  EXPECT_EQ(2u, byStream.size()) << output;
  EXPECT_EQ(whole, complete) << output;
  for (auto& b : byStream) byArchiveFile.emplace(b.first, 0);
  EXPECT_EQ(byStream, byArchiveFile) << output;
  EXPECT_TRUE(Has(output, "Total      : objects restored " + std::to_string(restored) + " of " +
                              std::to_string(listed) + " in "))
      << output;
  if (restored < listed) {
    EXPECT_TRUE(std::regex_search(output, std::regex("\nResult     : job failed: .*[: ]" +
                                                     std::to_string(listed - restored) + " of " +
                                                     std::to_string(listed) + " objects not restored\n")))
        << output;
  }
  return whole;
}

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

  // The small disk made `bytes` large (whole pages, rounded up), empty of what earlier
  // steps left on it.
  void Remount(double bytes) {
    for (const auto& e : fs::directory_iterator(m_small)) fs::remove_all(e.path());
    const unsigned long long pages = static_cast<unsigned long long>((bytes + 4095) / 4096);
    const std::string size = "size=" + std::to_string(pages * 4096);
    ASSERT_EQ(0, ::mount("tmpfs", m_small.c_str(), "tmpfs", MS_REMOUNT, size.c_str())) << std::strerror(errno);
  }
  // The bytes the small disk holds, as its free space counts them.
  double Used() const {
    struct statvfs st;
    EXPECT_EQ(0, ::statvfs(m_small.c_str(), &st));
    return double(st.f_blocks - st.f_bfree) * double(st.f_frsize);
  }
  double Free() const {
    struct statvfs st;
    EXPECT_EQ(0, ::statvfs(m_small.c_str(), &st));
    return double(st.f_bavail) * double(st.f_frsize);
  }

  // Runs `scenario` in `work` held as its service starts, shrinks the small
  // disk to what it holds then and `spare` pages more, and lets the run go
  // on; the run's exit status, `*shrunk` whether the disk could be shrunk.
  int RunOnDiskShrunkAtStart(const std::string& scenario, const std::string& work, long long spare,
                             earlier_run::Started* run, bool* shrunk) {
    const std::string release = m_base + "/release";
    fs::remove(release);
    earlier_run::Start how;
    how.setUp = [&release] { return ::setenv("ZR_HOLD_SERVICE_START", release.c_str(), 1) == 0; };
    *run = earlier_run::StartHost({"run", scenario, "--work", work, "--lib", earlier_run::kLib}, how);
    const bool held = run->WaitFor("zr-platform: initialize is held until " + release + " exists\n");
    EXPECT_TRUE(held) << run->output;
    const std::string size = "size=" + std::to_string((static_cast<long long>(Used() / 4096) + spare) * 4096);
    *shrunk = held && ::mount("tmpfs", m_small.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
    std::ofstream(release) << "go\n";
    return run->Finish();
  }

  std::string m_small;
  bool m_mounted = false;
};

// The first number of `text` after `after`, a size as the refusal gives it
// ("27.0 MiB", "4194321 bytes"), in bytes; negative when there is none.
double SizeAfter(const std::string& text, const std::string& after) {
  const size_t at = text.find(after);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const double n = std::strtod(text.c_str() + at + after.size(), &end);
  const std::string unit(end, std::min<size_t>(6, text.c_str() + text.size() - end));
  if (unit.rfind(" MiB", 0) == 0) return n * 1024 * 1024;
  if (unit.rfind(" GiB", 0) == 0) return n * 1024 * 1024 * 1024;
  if (unit.rfind(" bytes", 0) == 0) return n;
  return -1;
}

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
  EXPECT_TRUE(Has(r.output, "; into the work folder's sidb and the work folder's logs), and the work folder " + m_small + "/work has "))
      << r.output;
  EXPECT_EQ("", Changes(before, ListTree(m_base))) << r.output;
}

// A store far beyond the room, whose mount path the run empties, is refused
// before the plan looks at where each of its chunks goes (a look at each of
// many chunks, which it announces): that look can find nothing the run
// removes, so the room is checked first.
TEST_F(RoomCheckTest, AStoreFarBeyondTheRoomIsRefusedBeforeItsChunksAreLookedAt) {
  const std::string scenario = m_base + "/store.json";
  std::ofstream(scenario) << Edited(Example("ddbverf-phase3.json"),
                                    {{"/data/dedupStore/chunksPerVolume", "1000"},
                                     {"/data/dedupStore/damage", ""}})
                                 .dump(2);
  const HostRun r = RunHost(scenario, m_small + "/work", 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "data.dedupStore: ")) << r.output;
  EXPECT_FALSE(Has(r.output, "Planning   : store 31: checking where its ")) << r.output;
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

// What generation writes follows from its seed, and so do the copies the job
// writes of it: the check counts them as they come, not every tag at its
// largest. For each example that generates data, with every copy on the
// small disk: a run on a large one shows what the run leaves there; on a
// disk of that much and 5% and 64 KiB more (and a damaged chunk's room) the
// run goes ahead and ends as it did; on one a page smaller than it, the run
// is refused before anything is written.
TEST_F(RoomCheckTest, GeneratedDataIsCountedAsItsSeedWritesIt) {
  for (const char* example : {"auxcopy.json", "mediarefresh.json", "offlinesnap.json", "synthfull.json",
                              "verification.json", "verification-nas.json"}) {
    SCOPED_TRACE(example);
    const std::string name = std::string(example).substr(0, std::string(example).find('.'));
    nlohmann::json doc = Example(example);
    for (size_t i = 0; i < doc["copies"].size(); ++i)
      doc["copies"][i]["mountPath"] = m_small + "/" + name + "-c" + std::to_string(i + 1);
    const std::string scenario = m_base + "/" + name + ".json";
    std::ofstream(scenario) << doc.dump(2);
    Remount(64 << 20);
    const HostRun large = RunHost(scenario, m_base + "/work-" + name + "-large", 120);
    ASSERT_NE(2, large.exitCode) << large.output;
    const double written = Used();
    ASSERT_LT(0, written) << large.output;
    // A damaged chunk is written anew beside itself before it is renamed
    // over it: the run needs room for the largest such one more.
    double damaged = 0;
    if (doc["data"].contains("damage"))
      for (const auto& e : fs::recursive_directory_iterator(m_small))
        if (e.path().filename() == "CHUNK_DATA") damaged = std::max(damaged, double(e.file_size()));
    Remount(written * 1.05 + (64 << 10) + damaged);
    const HostRun fits = RunHost(scenario, m_base + "/work-" + name + "-fits", 120);
    EXPECT_EQ(large.exitCode, fits.exitCode) << "written " << written << "\n" << fits.output;
    EXPECT_FALSE(Has(fits.output, "No space left")) << fits.output;
    Remount(written - 4096);
    const std::map<std::string, std::string> before = ListTree(m_small);
    const HostRun small = RunHost(scenario, m_base + "/work-" + name + "-small", 120);
    EXPECT_EQ(2, small.exitCode) << "written " << written << "\n" << small.output;
    EXPECT_TRUE(Has(small.output, "the scenario writes up to ")) << small.output;
    EXPECT_EQ("", Changes(before, ListTree(m_small))) << small.output;
    EXPECT_FALSE(Has(large.output + fits.output + small.output, "Sanitizer"));
  }
}

// A refusal never rounds a shortfall away: where what the run writes and the
// room there read alike in MiB, both are told in bytes, the one more than
// the other.
TEST_F(RoomCheckTest, AShortfallThatRoundsAwayIsToldInBytes) {
  const std::string disk = m_base + "/disk";
  const std::string scenario = Scenario({disk + "/c1", disk + "/c2", m_small + "/c3"});
  Remount(3 << 19);
  const HostRun first = RunHost(scenario, m_base + "/work", 120);
  ASSERT_EQ(2, first.exitCode) << first.output;
  const double said = SizeAfter(first.output, "the scenario writes up to ");
  ASSERT_LT(0, said) << first.output;
  // The least room that reads as what the run writes, rounded as it is told.
  Remount(said - 0.05 * 1024 * 1024 + 4096);
  const double room = Free();
  const HostRun r = RunHost(scenario, m_base + "/work", 120);
  ASSERT_EQ(2, r.exitCode) << "room " << room << "\n" << r.output;
  const double need = SizeAfter(r.output, "the scenario writes up to ");
  const double free = SizeAfter(r.output, m_small + "/c3 has ");
  EXPECT_TRUE(Has(r.output, " bytes (")) << r.output;
  EXPECT_EQ(room, free) << r.output;
  EXPECT_LT(free, need) << r.output;
}

// A rerun beside its own earlier output, on a disk of its own: what the run
// writes before its job (the sample data) must fit beside the earlier
// output, which the run keeps until its job is submitted; the copies the job
// writes take the room that output leaves. With the output a little over
// half the disk the rerun goes ahead; with it over four fifths of it the
// rerun is refused, saying that the earlier output it keeps leaves too
// little room and how to make room, and following that advice runs.
TEST_F(RoomCheckTest, ARerunBesideItsOwnOutputCountsWhatItRemovesBeforeItsJob) {
  const std::string scenario = m_base + "/auxcopy.json";
  std::ofstream(scenario) << Example("auxcopy.json").dump(2);
  const std::string work = m_small + "/work";
  Remount(64 << 20);
  const HostRun first = RunHost(scenario, work, 120);
  ASSERT_EQ(0, first.exitCode) << first.output;
  // The copies' folders; the logs grow with every run, and are left out.
  double output = 0;
  for (const char* mp : {"/mp-primary", "/mp-secondary", "/mp-offsite"})
    for (const auto& e : fs::recursive_directory_iterator(work + mp))
      if (e.is_regular_file()) output += double((e.file_size() + 4095) / 4096 * 4096);
  struct Case {
    const char* what;
    double share;  // of the disk the earlier output fills
    bool refused;
  };
  for (const Case& c : {Case{"over half", 0.55, false}, Case{"over four fifths", 0.85, true}}) {
    SCOPED_TRACE(c.what);
    Remount(64 << 20);
    ASSERT_EQ(0, RunHost(scenario, work, 120).exitCode);
    const double held = Used();
    // Made smaller than it holds is refused: the disk is made anew.
    std::string copy = m_base + "/held";
    fs::remove_all(copy);
    fs::copy(m_small, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Remount(output / c.share + (held - output));
    fs::copy(copy, m_small, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::map<std::string, std::string> before = ListTree(m_small);
    const HostRun r = RunHost(scenario, work, 120);
    EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
    if (!c.refused) {
      EXPECT_EQ(0, r.exitCode) << r.output;
      continue;
    }
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "before its job (")) << r.output;
    EXPECT_TRUE(Has(r.output, "what the run keeps there until the service accepts its job (to put it back should "
                              "the run stop before) leaves too little room: this work folder's earlier output in " +
                              work + "/mp-primary (copies[0].mountPath)"))
        << r.output;
    EXPECT_TRUE(Has(r.output, "remove that earlier output by hand first")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(m_small))) << r.output;
    // As the refusal advises.
    for (const char* mp : {"/mp-primary", "/mp-secondary", "/mp-offsite"}) fs::remove_all(work + mp);
    const HostRun advised = RunHost(scenario, work, 120);
    EXPECT_EQ(0, advised.exitCode) << advised.output;
  }
}

// The chunks a stopped run left part-made in a destination go before the
// job writes there: their room counts for the copy. A destination on the
// small disk holding this work folder's earlier chunks and a large part-made
// one takes the run's copy in the room the part-made chunk leaves.
TEST_F(RoomCheckTest, PartMadeChunksCountAsRoomForTheCopies) {
  const std::string disk = m_base + "/disk";
  const std::string dest = m_small + "/c3";
  const std::string scenario = Scenario({disk + "/c1", disk + "/c2", dest});
  Remount(64 << 20);
  const HostRun first = RunHost(scenario, m_base + "/work", 120);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const double copy = Used();
  // As a stopped run leaves it: its part file, recorded as this work
  // folder's.
  const std::string part = dest + "/V_10003/CHUNK_800000";
  fs::create_directories(part);
  std::ofstream(part + "/CHUNK_DATA.part") << std::string(static_cast<size_t>(copy * 0.9), 'x');
  std::ofstream(dest + "/.zr-ods-host-output", std::ios::app) << "V_10003/CHUNK_800000\n";
  const double held = Used();
  ASSERT_EQ(0, ::mount("tmpfs", m_small.c_str(), "tmpfs", MS_REMOUNT,
                       ("size=" + std::to_string(static_cast<long long>((held + copy * 0.2) / 4096 + 1) * 4096))
                           .c_str()))
      << std::strerror(errno);
  ASSERT_GT(copy, Free());
  const HostRun r = RunHost(scenario, m_base + "/work", 120);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Removed    : 1 chunk the earlier run left part-made in " + dest + "\n"))
      << r.output;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A kept store's database is changed in place, so the run keeps a copy of
// it in the work folder until its job is submitted: a work folder with less
// room than that database is refused before anything is written, naming the
// copy, rather than failing on a full disk halfway.
TEST_F(RoomCheckTest, TheCopyOfAKeptStoresDatabaseCountsAgainstTheWorkFolder) {
  const std::string work = m_small + "/work";
  const nlohmann::json first = Edited(Example("kept-store-1-reconstruction.json"),
                                      {{"/copies/0/mountPath", nlohmann::json(m_base + "/disk/store").dump()},
                                       {"/data/dedupStore/chunksPerVolume", "20"},
                                       {"/data/dedupStore/blocksPerContainer", "50"}});
  const std::string scenario = m_base + "/kept.json";
  std::ofstream(scenario) << first.dump(2);
  Remount(64 << 20);
  const HostRun made = RunHost(scenario, work, 120);
  ASSERT_NE(2, made.exitCode) << made.output;
  double database = 0;
  for (const auto& e : fs::directory_iterator(work + "/sidb"))
    if (e.is_regular_file()) database += double(e.file_size());
  ASSERT_LT(256 << 10, database) << made.output;
  const double held = Used();
  ASSERT_EQ(0, ::mount("tmpfs", m_small.c_str(), "tmpfs", MS_REMOUNT,
                       ("size=" + std::to_string(static_cast<long long>((held + database / 2) / 4096 + 1) * 4096))
                           .c_str()))
      << std::strerror(errno);
  const std::map<std::string, std::string> before = ListTree(m_small);
  const HostRun r = RunHost(scenario, work, 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "a copy of the kept store's database, kept until the service accepts its job; the job's logs: "))
      << r.output;
  EXPECT_TRUE(Has(r.output, "; into the work folder and the work folder's logs), and the work folder " + work + " has "))
      << r.output;
  EXPECT_FALSE(Has(r.output, "No space left")) << r.output;
  EXPECT_EQ("", Changes(before, ListTree(m_small))) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}


// A disk that fills while the job writes a chunk on it: the chunk whose
// data could not all be written keeps its part name, so every CHUNK_DATA on
// the disk is whole (its tags read to its end), and the next run, with room
// again, removes the part-made chunks before its job. The run is held as its
// service starts, after its plan counted the room, and the disk is shrunk
// then to little more than it holds.
TEST_F(RoomCheckTest, AChunkWhoseDiskFilledNeverTakesItsWholeName) {
  const std::string dest = m_small + "/dest";
  const std::string scenario = Scenario({"mp-primary", dest});
  Remount(64 << 20);
  earlier_run::Started run;
  bool shrunk = false;
  const int code = RunOnDiskShrunkAtStart(scenario, m_base + "/work", 16, &run, &shrunk);
  ASSERT_TRUE(shrunk) << std::strerror(errno);
  EXPECT_EQ(1, code) << run.output;
  EXPECT_TRUE(Has(run.output, "No space left on device")) << run.output;
  EXPECT_FALSE(Has(run.output, "Sanitizer")) << run.output;

  // Each chunk folder's name matches its bytes; the part-made ones, by id.
  const auto partMade = [&dest] {
    std::set<std::string> parts;
    std::error_code ec;
    for (const auto& volume : fs::directory_iterator(dest, ec)) {
      if (!volume.is_directory()) continue;
      for (uint64_t id : earlier_run::ReadChunkFolders(volume.path().string()).partMade)
        parts.insert(volume.path().string() + "/CHUNK_" + std::to_string(id));
    }
    return parts;
  };
  const std::set<std::string> parts = partMade();
  EXPECT_FALSE(parts.empty()) << run.output;

  ASSERT_EQ(0, ::mount("tmpfs", m_small.c_str(), "tmpfs", MS_REMOUNT, "size=64m")) << std::strerror(errno);
  const HostRun next = RunHost(scenario, m_base + "/work", 120);
  EXPECT_EQ(0, next.exitCode) << next.output;
  EXPECT_TRUE(Has(next.output, "Removed    : " + std::to_string(parts.size()) +
                                   (parts.size() == 1 ? " chunk" : " chunks") +
                                   " the earlier run left part-made in " + dest + "\n"))
      << next.output;
  for (const std::string& folder : parts) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(partMade().empty());
}

// The job's logs are counted in the work folder beside what it writes
// there. On a disk with room for the data but not its logs, the run is
// refused before anything is written, naming them; with the room the
// refusal asks for, the run succeeds and its logs end on a whole line.
TEST_F(RoomCheckTest, TheJobsLogsAreCountedInTheWorkFolder) {
  struct Case {
    const char* example;
    double kib;  // room for the data and far from all of the logs
  };
  const std::vector<Case> cases = {{"synthfull.json", 2800}, {"mediarefresh.json", 10448}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string scenario = m_base + "/" + c.example;
    std::ofstream(scenario) << Example(c.example).dump(2);
    Remount(c.kib * 1024);
    const std::map<std::string, std::string> before = ListTree(m_base);
    const HostRun refused = RunHost(scenario, m_small + "/work", 120);
    EXPECT_EQ(2, refused.exitCode) << refused.output;
    EXPECT_TRUE(Has(refused.output, "the work folder's logs")) << refused.output;
    EXPECT_EQ("", Changes(before, ListTree(m_base))) << refused.output;
    const double need = SizeAfter(refused.output, "the scenario writes up to ");
    ASSERT_GT(need, 0) << refused.output;
    // The figure is rounded to a tenth of a MiB.
    Remount(need + 0.05 * 1024 * 1024 + 16384);
    const HostRun r = RunHost(scenario, m_small + "/work", 120);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_FALSE(Has(r.output, "Not written")) << r.output;
    std::error_code ec;
    for (const auto& log : fs::directory_iterator(m_small + "/work/logs", ec)) {
      std::ifstream in(log.path(), std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(all.empty()) << log.path();
      EXPECT_EQ('\n', all.back()) << log.path();
    }
  }
}

// The bound of the job's logs holds whatever the job's shape: a run on a
// disk that holds only its work folder (the copies lie elsewhere) writes
// there what a disk of that much and no less holds, and on a disk a page
// smaller than that it is refused in its plan, naming the logs, and changes
// nothing; never accepted to fail once its log can no longer be written.
TEST_F(RoomCheckTest, TheLogsBoundHoldsWhateverTheJobsShape) {
  const std::string disk = m_base + "/disk";
  // examples/auxcopy.json of `streams` streams, each from copy 1 to
  // `destinations` copies, of `chunks` chunks of `parts` archive files of
  // `tags` tags each, at most 16 bytes a tag: the data is small beside its
  // log lines. The copies' mount paths and names are `pad` long or more.
  const auto copy = [&](int streams, int destinations, int chunks, int parts, int tags, size_t pad) {
    nlohmann::json doc = Example("auxcopy.json");
    doc["mediaServers"] = {"ma-alpha"};
    doc["copies"] = nlohmann::json::array();
    for (int i = 1; i <= destinations + 1; ++i) {
      std::string folder = disk;
      while (folder.size() < disk.size() + pad) folder += "/" + std::string(60, 'f');
      doc["copies"].push_back({{"id", i},
                               {"name", "C" + std::to_string(i) + std::string(pad, 'n')},
                               {"mountPath", folder + "/c" + std::to_string(i)},
                               {"drivePoolType", 0},
                               {"mediaServer", "ma-alpha"}});
    }
    nlohmann::json to = nlohmann::json::array();
    for (int d = 2; d <= destinations + 1; ++d) to.push_back(d);
    doc["streams"] = nlohmann::json::array();
    for (int r = 1; r <= streams; ++r)
      doc["streams"].push_back({{"reader", r}, {"source", 1}, {"destinations", to}, {"mediaServer", "ma-alpha"}});
    doc["data"]["generate"]["chunksPerStream"] = chunks;
    doc["data"]["generate"]["archiveFilesPerChunk"] = parts;
    doc["data"]["generate"]["tagsPerArchiveFile"] = tags;
    doc["data"]["generate"]["maxPayload"] = 16;
    doc["data"]["generate"]["chunksPerList"] = 10;
    return doc;
  };
  // examples/verification.json of one stream of `chunks` chunks, every one
  // of them damaged.
  const auto verification = [&](int chunks) {
    nlohmann::json doc = Example("verification.json");
    doc["copies"][0]["mountPath"] = disk + "/verified";
    doc["streams"] = {doc["streams"][0]};
    doc["data"]["generate"]["chunksPerStream"] = chunks;
    doc["data"]["generate"]["maxPayload"] = 256;
    doc["data"]["damage"] = nlohmann::json::array();
    for (int c = 1; c <= chunks; ++c)
      doc["data"]["damage"].push_back({{"reader", 1}, {"chunk", c}, {"kind", c % 2 == 0 ? "truncated" : "compressed"}});
    return doc;
  };
  struct Case {
    const char* what;
    nlohmann::json scenario;
    int exitCode;  // of the run with room
  };
  const std::vector<Case> cases = {
      {"many destinations", copy(1, 12, 30, 1, 1, 0), 0},
      {"many streams", copy(30, 1, 1, 1, 1, 0), 0},
      {"many chunks, archive files and tags", copy(1, 1, 200, 2, 2, 0), 0},
      {"long paths and names", copy(4, 3, 10, 2, 1, 200), 0},
      {"a verification of many bad chunks", verification(60), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(disk);
    const std::string scenario = m_base + "/shape.json";
    std::ofstream(scenario) << c.scenario.dump(2);
    Remount(64 << 20);
    const HostRun large = RunHost(scenario, m_small + "/work", 300);
    ASSERT_EQ(c.exitCode, large.exitCode) << large.output;
    EXPECT_FALSE(Has(large.output, "Not written")) << large.output;
    const double written = Used();
    Remount(written - 4096);
    fs::remove_all(disk);
    const std::map<std::string, std::string> before = ListTree(m_base);
    const HostRun small = RunHost(scenario, m_small + "/work", 300);
    EXPECT_EQ(2, small.exitCode) << "written " << written << "\n" << small.output;
    EXPECT_TRUE(Has(small.output, "the work folder's logs")) << small.output;
    EXPECT_FALSE(Has(small.output, "Not written")) << small.output;
    EXPECT_EQ("", Changes(before, ListTree(m_base))) << small.output;
    EXPECT_FALSE(Has(large.output + small.output, "Sanitizer"));
  }
}

// A write the platform could not make (the log, the store's database) once
// the job ran is work the job did not do: the run tells it and does not
// exit 0. The run is held as its service starts, after its plan counted the
// room, and the work folder's disk is shrunk then to little more than it
// holds.
TEST_F(RoomCheckTest, AWriteThatFailsIsNoSuccess) {
  const std::string disk = m_base + "/disk";
  struct Case {
    const char* what;
    std::string scenario;
    std::string earlier;  // run first in the work folder, with room
  };
  const std::vector<Case> cases = {
      {"a copy whose log fills the work folder's disk", Scenario({disk + "/c1", disk + "/c2", disk + "/c3"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remount(64 << 20);
    fs::remove_all(disk);
    const std::string work = m_small + "/work";
    if (!c.earlier.empty()) {
      const HostRun first = RunHost(c.earlier, work, 120);
      ASSERT_EQ(0, first.exitCode) << first.output;
    }
    earlier_run::Started run;
    bool shrunk = false;
    const int code = RunOnDiskShrunkAtStart(c.scenario, work, 2, &run, &shrunk);
    ASSERT_TRUE(shrunk) << std::strerror(errno);
    EXPECT_NE(0, code) << run.output;
    EXPECT_TRUE(Has(run.output, "Not written: ")) << run.output;
    EXPECT_TRUE(Has(run.output, "No space left on device")) << run.output;
    EXPECT_TRUE(Has(run.output, "Result     : job failed")) << run.output;
    EXPECT_TRUE(Has(run.output, "the platform could not make ")) << run.output;
    // Every line the log lost once its disk filled is a write not made: the
    // count says so, and its lines name the file once.
    const size_t at = run.output.find("the platform could not make ");
    const long long lost = at == std::string::npos ? 0 : std::atoll(run.output.c_str() + at + 28);
    EXPECT_LT(1, lost) << run.output;
    EXPECT_TRUE(Has(run.output, " writes (the Not written lines name their files)")) << run.output;
    EXPECT_FALSE(Has(run.output, "job succeeded")) << run.output;
    EXPECT_FALSE(Has(run.output, "Sanitizer")) << run.output;
  }
}

// A kept store's database is copied aside in the work folder before its job:
// a work folder with too little room for that copy beside what the run
// writes before its job refuses the run, naming the copy, before anything is
// set aside (never a copy that fails part-way on a full disk).
TEST_F(RoomCheckTest, AKeptStoresDatabaseCopyIsCountedBeforeItIsSetAside) {
  Remount(64 << 20);
  const std::string work = m_small + "/work";
  const std::string first = m_base + "/kept-1.json", second = m_base + "/kept-2.json";
  std::ofstream(first) << Example("kept-store-1-reconstruction.json").dump(2);
  std::ofstream(second) << Example("kept-store-2-verification.json").dump(2);
  const HostRun made = RunHost(first, work, 120);
  ASSERT_EQ(0, made.exitCode) << made.output;
  for (const double freeKib : {230.0, 260.0}) {
    SCOPED_TRACE(freeKib);
    const std::string fill = m_small + "/fill";
    fs::remove(fill);
    const double bytes = Free() - freeKib * 1024;
    ASSERT_GT(bytes, 0);
    {
      const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(0, ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)));
      ::close(fd);
    }
    const std::map<std::string, std::string> before = ListTree(m_small);
    const HostRun r = RunHost(second, work, 120);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "the scenario writes up to ")) << r.output;
    EXPECT_TRUE(Has(r.output, "a copy of the kept store's database")) << r.output;
    EXPECT_FALSE(Has(r.output, "No space left on device")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(m_small))) << r.output;
  }
}

// A synthetic full whose new backup fills its copy's disk names that copy
// and its full disk, not the source: its stream records the failure for its
// reader, as every failure of its. The disk is shrunk as the service starts,
// after the plan counted the room. An object counts as restored only where
// the chunk it was written to stands whole: the counts of the Restored,
// Stream and Result lines agree with the disk.
TEST_F(RoomCheckTest, ASyntheticFullOnAFullDiskNamesItsDestination) {
  const std::string disk = m_base + "/disk";
  const std::string full = m_small + "/full";
  const std::string scenario = m_base + "/synthfull.json";
  std::ofstream(scenario) << Edited(Example("synthfull.json"), {{"/copies/0/mountPath", nlohmann::json(disk).dump()},
                                                                 {"/copies/1/mountPath", nlohmann::json(full).dump()}})
                                 .dump(2);
  Remount(64 << 20);
  earlier_run::Started run;
  bool shrunk = false;
  const int code = RunOnDiskShrunkAtStart(scenario, m_base + "/work", 4, &run, &shrunk);
  ASSERT_TRUE(shrunk) << std::strerror(errno);
  EXPECT_EQ(1, code) << run.output;
  EXPECT_TRUE(Has(run.output, "  not stored: the destination chunk could not be written: ")) << run.output;
  EXPECT_TRUE(Has(run.output, "No space left on device (the file system of " + full + " is full)")) << run.output;
  EXPECT_TRUE(Has(run.output, " failed writing copy 2, which could not store it: ")) << run.output;
  EXPECT_FALSE(Has(run.output, "failed at the source")) << run.output;
  EXPECT_FALSE(Has(run.output, "Sanitizer")) << run.output;
  // Each failure is told once (both streams met the full disk), and the
  // chunk it cut short is named as the disk holds it: part-made.
  std::set<std::string> notStored;
  bool partWay = false;
  const std::regex diskLine("  on disk: \\d+ chunk folders? this run wrote, .+ of CHUNK_DATA: \\d+ whole.*, [1-9]\\d* part-way \\(.+\\)");
  for (const std::string& line : earlier_run::LinesOf(run.output)) {
    if (line.rfind("  not stored: ", 0) == 0) {
      EXPECT_TRUE(notStored.insert(line).second) << line << "\n" << run.output;
    }
    partWay = partWay || std::regex_match(line, diskLine);
  }
  EXPECT_TRUE(partWay) << run.output;

  ExpectRestoredAsTheDiskHoldsIt(run.output, full);
}

// The same where the chunk of one stream only cannot be written whole: past
// the file-size limit, which stream 1's chunk stays short of and stream 2's
// does not.
TEST_F(RoomCheckTest, ASyntheticFullPastTheFileSizeLimitCountsOnlyItsWholeChunkRestored) {
  const std::string dest = m_base + "/dest";
  const std::string scenario = m_base + "/synthfull.json";
  std::ofstream(scenario) << Edited(Example("synthfull.json"),
                                    {{"/timeScale", "100"},
                                     {"/copies/0/mountPath", nlohmann::json(m_base + "/disk").dump()},
                                     {"/copies/1/mountPath", nlohmann::json(dest).dump()}})
                                 .dump(2);
  earlier_run::Start how;
  how.fileSizeLimit = 700 << 10;
  how.limitAsAShellSetsIt = true;
  earlier_run::Started run =
      earlier_run::StartHost({"run", scenario, "--work", m_base + "/work", "--lib", earlier_run::kLib}, how);
  EXPECT_EQ(1, run.Finish()) << run.output;
  EXPECT_TRUE(Has(run.output, "File too large")) << run.output;
  EXPECT_FALSE(Has(run.output, "Sanitizer")) << run.output;
  EXPECT_EQ(1u, ExpectRestoredAsTheDiskHoldsIt(run.output, dest)) << run.output;
  // The last progress line counts restored what the Total line does, and
  // tells the objects written into the chunk cut short beside them.
  std::string last;
  for (const std::string& line : earlier_run::LinesOf(run.output))
    if (line.compare(0, 13, "Progress   : ") == 0) last = line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(last, m, std::regex("^Progress   : objects restored (\\d+)/144, (\\d+) more in chunks "
                                                    "not stored whole  \\(")))
      << run.output;
  EXPECT_TRUE(Has(run.output, "Total      : objects restored " + m[1].str() + " of 144 in ")) << run.output;
  EXPECT_GT(std::stoul(m[2].str()), 0u) << run.output;
}

}  // namespace
