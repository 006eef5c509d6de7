// What the next run removes of a killed run's leftover is only what that
// run's journal proves its own: from a set-aside at a mount path's root, the
// entries it set aside there (a person's file put beside them stays byte for
// byte, named, and the run that would use the folder is refused); beside a
// file it wrote whole, the new file its own process began (a person's file of
// a like name stays). A removal that fails keeps the journal, so that the
// next run finishes it; and a copy of a work folder made with a killed run's
// journal (cp -a) is told that the run is the original's, never to mount a
// disk back, and touches nothing of it.
#include <signal.h>

#include "tests/host/KilledRun.h"

namespace earlier_run {
namespace {

const char kNotes[] = "a person's notes, put there after the kill";

class KilledRunLeftoverTest : public KilledRunTest {
 protected:
  void SetUp() override {
    KilledRunTest::SetUp();
    m_t = fs::canonical(m_base).string() + "/T";
    fs::create_directories(m_t);
  }
  // Skips the test where folders cannot be mounted.
  bool CanMount() {
    return ::geteuid() == 0 && OwnMountNamespace();
  }

  // examples/auxcopy.json with 25 chunks per stream and, when given, the
  // absolute source `source`, written as `name`; its path.
  std::string Scenario(const std::string& name, const std::string& source = "") {
    std::vector<Edit> edits = {{"/data/generate/chunksPerStream", "25"}};
    if (!source.empty()) edits.push_back({"/copies/0/mountPath", nlohmann::json(source).dump()});
    const std::string path = m_base + "/" + name;
    std::ofstream(path) << Edited(Example("auxcopy.json"), edits).dump(2);
    return path;
  }
  // A run in `work` of Refused(), which finishes what an earlier run left
  // there: it is refused (2), says "Recovered  : " and `recovered`, and no
  // set-aside stays in the work folder.
  void Recovers(const std::string& work, const std::string& recovered) {
    const HostRun r = Run(Refused(), work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Recovered  : " + recovered)) << r.output;
    EXPECT_FALSE(fs::exists(work + "/" + kAside)) << r.output;
  }
  // The names in the folder `folder`, sorted.
  static std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
  }
  // `tree` (ListTree's) without the entries whose names begin with `below`.
  static std::map<std::string, std::string> Without(std::map<std::string, std::string> tree, const std::string& below) {
    for (auto it = tree.begin(); it != tree.end();)
      it = it->first.rfind(below, 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
  }
};

// A killed run set aside what a mount path under another mount held, at the
// folder's root; a person put a file in that set-aside afterwards. The next
// run puts back (or, once the job was submitted, removes) what the run set
// aside there and nothing else: the file stays byte for byte beside the note
// of whose the set-aside is, a line names it and the step that frees the
// folder, and the run, which would use the folder, is refused naming it.
// Done as it says, the next run goes.
TEST_F(KilledRunLeftoverTest, APersonsFileInAKilledRunsSetAsideStaysByteForByte) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and a mount namespace of the test's own";
  struct Case {
    const char* name;
    bool relative;   // the disk is on the relative mount path mp-primary, else an absolute source on a bind mount
    bool submitted;  // the killed run's job was submitted
  };
  const Case cases[] = {
      {"relative, before its job", true, false},
      {"relative, its job submitted", true, true},
      {"absolute, before its job", false, false},
      {"absolute, its job submitted", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = m_t + "/" + std::to_string(&c - cases);
    const std::string work = at + "/W", disk = at + "/disk";
    const std::string folder = c.relative ? work + "/mp-primary" : at + "/S";
    fs::create_directories(disk);
    fs::create_directories(folder);
    ASSERT_TRUE(m_disks.Bind(disk, folder)) << std::strerror(errno);
    const std::string scenario = Scenario(std::to_string(&c - cases) + ".json", c.relative ? "" : folder);
    ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
    const auto before = Without(ListTree(folder), kAside);

    Kill(scenario, work);
    const std::string aside = folder + "/" + kAside;
    ASSERT_TRUE(fs::is_directory(aside)) << "set aside at the root of the mount path";
    if (c.submitted) Submitted(work);
    const std::string notes = aside + "/notes.txt";
    std::ofstream(notes) << kNotes;

    const HostRun r = Run(scenario, work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Recovered  : " + aside + " stays: it holds " + notes +
                                               ", which no run of this work folder set aside there; move back by hand "
                                               "what is wanted, then remove " + aside))
        << r.output;
    // The plan's refusal names it too.
    EXPECT_NE(std::string::npos, r.output.find(c.relative ? "(the first entry: " + notes + ")"
                                                          : aside + " holds " + notes + " beside the note"))
        << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Generating")) << "refused in the plan";
    EXPECT_EQ(kNotes, ReadText(notes));
    EXPECT_EQ((std::set<std::string>{"notes.txt", kMark}), Names(aside)) << "the run's own entries went";
    EXPECT_FALSE(fs::exists(work + "/" + kAside));
    if (!c.submitted) {
      EXPECT_EQ("", Changes(before, Without(ListTree(folder), kAside))) << "put back";
    }

    fs::remove_all(aside);
    const HostRun next = Run(scenario, work);
    EXPECT_EQ(0, next.exitCode) << next.output;
  }
}

// Beside each file a killed run wrote whole (its record in an absolute
// source, its mark there, registry.ini) a person left files named as the
// host names the new files of such a write, and the run's own stopped writes
// left theirs (named by its process). The recovery removes the run's own
// and leaves the person's byte for byte.
TEST_F(KilledRunLeftoverTest, APersonsFilesNamedLikeTheHostsNewFilesOutliveTheRecovery) {
  const std::string work = m_t + "/W", source = m_t + "/S";
  const std::string scenario = Scenario("temps.json", source);
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const std::vector<std::string> persons = {source + "/.zr-ods-host-output.zr-new-1-1",
                                            source + "/.zr-ods-host-unfinished.zr-new-2-2",
                                            work + "/registry.ini.zr-new-3-3"};
  for (const std::string& p : persons) std::ofstream(p) << kNotes;

  const pid_t killed = Kill(scenario, work);
  ASSERT_TRUE(fs::exists(source + "/" + kMark));
  const std::string pid = std::to_string(killed);
  const std::vector<std::string> runs = {source + "/.zr-ods-host-output.zr-new-" + pid + "-7",
                                         source + "/.zr-ods-host-unfinished.zr-new-" + pid + "-8",
                                         work + "/registry.ini.zr-new-" + pid + "-9"};
  for (const std::string& p : runs) std::ofstream(p) << "what the killed run's write had made of it";
  Recovers(work, "an earlier run here was stopped before its job and is undone");
  for (const std::string& p : persons) EXPECT_EQ(kNotes, ReadText(p)) << p;
  for (const std::string& p : runs) EXPECT_FALSE(fs::exists(p)) << p;
}

// A run killed after its job was submitted left what it set aside for the
// next run to remove; a folder is mounted on an entry of it (in the work
// folder's set-aside, or in one at the root of a source under another
// mount). The removal fails there: the run is refused naming it, and the
// journal and the folder's mark stay, so that once it is unmounted the next
// run finishes the removal and goes.
TEST_F(KilledRunLeftoverTest, ASetAsideThatCannotBeRemovedKeepsItsJournalForTheNextRun) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and a mount namespace of the test's own";
  for (const bool otherMount : {false, true}) {
    SCOPED_TRACE(otherMount ? "set aside at the source's root" : "set aside in the work folder");
    const std::string at = m_t + (otherMount ? "/other" : "/same");
    const std::string work = at + "/W", source = at + "/S", disk = at + "/disk";
    fs::create_directories(source);
    if (otherMount) {
      fs::create_directories(disk);
      ASSERT_TRUE(m_disks.Bind(disk, source)) << std::strerror(errno);
    }
    const std::string scenario = Scenario(otherMount ? "other.json" : "same.json", source);
    ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
    Kill(scenario, work);
    Submitted(work);
    const std::string aside = otherMount ? source + "/" + kAside : work + "/" + kAside;
    std::string entry;
    for (const std::string& name : Names(aside))
      if (entry.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
          fs::is_directory(aside + "/" + name))
        entry = aside + "/" + name;
    ASSERT_FALSE(entry.empty()) << "a folder set aside";
    const std::string persons = at + "/persons", mounted = entry + "/x";
    fs::create_directories(persons);
    fs::create_directories(mounted);
    std::ofstream(persons + "/notes.txt") << kNotes;
    ASSERT_TRUE(m_disks.Bind(persons, mounted)) << std::strerror(errno);
    const std::string journal = ReadText(work + "/" + kAside + "/journal");

    const HostRun busy = Run(Refused(), work);
    EXPECT_EQ(2, busy.exitCode) << busy.output;
    EXPECT_NE(std::string::npos, busy.output.find("cannot be removed yet: cannot remove " + mounted +
                                                  ": it is a mount point"))
        << busy.output;
    EXPECT_TRUE(fs::exists(work + "/" + kAside + "/journal")) << "kept for the next run";
    EXPECT_EQ(0u, ReadText(work + "/" + kAside + "/journal").rfind(journal, 0));
    // A set-aside outside the work folder is found again by its folder's mark.
    if (otherMount) {
      EXPECT_TRUE(fs::exists(source + "/" + kMark));
    }
    EXPECT_EQ(kNotes, ReadText(persons + "/notes.txt"));

    m_disks.Unmount(mounted);
    Recovers(work, "an earlier run here was stopped after its job was submitted: what it had set aside is removed");
    EXPECT_FALSE(fs::exists(source + "/" + kAside));
    EXPECT_FALSE(fs::exists(source + "/" + kMark));
    const HostRun later = Run(scenario, work);
    EXPECT_EQ(0, later.exitCode) << later.output;
  }
}

// A run that cannot remove, once its job is submitted, what it set aside (a
// file mounted on the part file of a chunk a stopped run left part-made in
// an absolute destination) keeps the journal that names it: the next run,
// once the file is unmounted, removes it and says that run was not stopped.
TEST_F(KilledRunLeftoverTest, WhatARunCannotRemoveAfterItsJobStaysNamedByItsJournal) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and a mount namespace of the test's own";
  const std::string work = m_t + "/W", dest = m_t + "/D";
  const std::string scenario = m_base + "/dest.json";
  std::ofstream(scenario) << Edited(Example("auxcopy.json"), {{"/data/generate/chunksPerStream", "2"},
                                                              {"/copies/1/mountPath", nlohmann::json(dest).dump()}})
                                 .dump(2);
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const std::string chunk = dest + "/V_10002/CHUNK_990000";
  fs::create_directories(chunk);
  std::ofstream(chunk + "/CHUNK_DATA.part") << "the tags written so far";
  std::ofstream(dest + "/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_990000\n";
  const std::string other = m_t + "/mounted.txt";
  std::ofstream(other) << kNotes;
  ASSERT_TRUE(m_disks.Bind(other, chunk + "/CHUNK_DATA.part")) << std::strerror(errno);
  const HostRun r = Run(scenario, work);
  EXPECT_NE(std::string::npos, r.output.find("what the run set aside cannot be removed yet: cannot remove ")) << r.output;
  EXPECT_TRUE(fs::exists(work + "/" + kAside + "/journal")) << r.output;
  // Wherever the set-aside moved the chunk folder to, its mount goes.
  std::string mounted;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
    if (point.rfind(m_t, 0) == 0 && point.find("/CHUNK_DATA.part") != std::string::npos) mounted = point;
  ASSERT_FALSE(mounted.empty());
  ASSERT_EQ(0, ::umount2(mounted.c_str(), MNT_DETACH)) << std::strerror(errno);
  EXPECT_EQ(kNotes, ReadText(other));

  Recovers(work, "what an earlier run here set aside, and could not remove once its job was submitted, is removed");
  const HostRun later = Run(scenario, work);
  EXPECT_EQ(0, later.exitCode) << later.output;
}

// A copy (cp -a) of a work folder whose run was killed after it set aside
// chunk folders of its absolute source: the copy keeps the id and the
// journal, but the source and what was set aside from it are the
// original's. A run in the copy is refused, told whose the run is and to
// finish it there, never to mount a disk back; nothing changes anywhere,
// and the original then puts everything back.
TEST_F(KilledRunLeftoverTest, ACopyOfAWorkFolderWithAKilledRunsJournalIsToldWhoseTheRunIs) {
  const std::string work = m_t + "/W", copy = m_t + "/W-copy", source = m_t + "/S";
  const std::string scenario = Scenario("copied.json", source);
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const auto before = ListTree(m_t);
  Kill(scenario, work);
  ASSERT_EQ(0, std::system(("cp -a " + work + " " + copy).c_str()));
  const auto standing = ListTree(m_t);

  const HostRun r = Run(Refused(), copy);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("holds the journal of a run of zr-ods-host in the work folder " + work +
                                             ", stopped before its job, copied here with that work folder"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Run zr-ods-host in " + work + " to finish that run")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("mount the disk")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Recovered")) << r.output;
  EXPECT_EQ("", Changes(standing, ListTree(m_t)));

  Recovers(work, "an earlier run here was stopped before its job and is undone: put back");
  EXPECT_EQ("", Changes(Without(before, "W"), Without(ListTree(m_t), "W"))) << "the source as before the killed run";
}

}  // namespace
}  // namespace earlier_run
