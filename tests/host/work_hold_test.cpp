// One run per work folder, and a run that fails or is killed before its job
// is submitted leaves the work folder as it was. Failures are injected as a
// real disk gives them: a file-size limit (RLIMIT_FSIZE) that makes a write
// of the sample data or the store fail part-way, with SIGXFSZ ignored (the
// write fails with EFBIG) or left to kill the run.
#include <fcntl.h>
#include <sys/file.h>

#include <functional>
#include <thread>

#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

class WorkHoldTest : public HostRunTest {};

// A second run on a held work folder is refused at once and changes
// nothing; the run that holds it goes on to succeed.
TEST_F(WorkHoldTest, SecondRunOnAHeldWorkFolderIsRefusedAndChangesNothing) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  // Held by another process (as a run holds it): nothing changes.
  {
    const int fd = ::open(m_work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, LOCK_EX));
    const auto before = Listing();
    const HostRun r = Host(Args(scenario));
    ::close(fd);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("--work " + m_work + ": another run of zr-ods-host holds")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Scenario")) << r.output;
    EXPECT_EQ("", Changes(before, Listing()));
  }
  // Two runs: the second starts while the first runs its job. The first is
  // stopped there, so that it still runs however long the second takes to
  // come to the hold on a busy machine.
  const std::string slow = WriteScenario(Edited(Example("auxcopy.json"), {{"/timeScale", "0.2"}}), "slow.json");
  Started first = StartHost(Args(slow));
  ASSERT_TRUE(first.WaitFor("Launch")) << first.output;
  ::kill(first.pid, SIGSTOP);
  const HostRun second = Host(Args(scenario));
  ::kill(first.pid, SIGCONT);
  EXPECT_EQ(2, second.exitCode) << second.output;
  EXPECT_NE(std::string::npos, second.output.find("another run of zr-ods-host holds this work folder")) << second.output;
  EXPECT_EQ(0, first.Finish()) << first.output;
  EXPECT_FALSE(fs::exists(m_work + "/.zr-ods-host-aside"));
}

// A run killed before its job was submitted leaves what it set aside; the
// next run in the folder puts it back first (seen here through a run refused
// by its plan, which comes after), and a run after that works. A run killed
// after the submission leaves nothing to put back, and never stops the next.
TEST_F(WorkHoldTest, AKilledRunNeverStopsTheNextAndIsUndoneWhenItDiedBeforeItsJob) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  nlohmann::json badDoc = Example("auxcopy.json");
  badDoc["copies"][0]["mountPath"] = "logs";
  const std::string refused = WriteScenario(badDoc, "refused.json");
  ClearLogs();
  for (const char* example : {"auxcopy.json", "ddbverf-phase3.json", "ddbverf-all-phases.json"}) {
    SCOPED_TRACE(example);
    const std::string killed = WriteScenario(Example(example), "killed.json");
    const auto before = Listing();
    Start limit;
    limit.fileSizeLimit = kLimit;
    limit.killedByLimit = true;
    const HostRun k = Host(Args(killed), limit);
    // A phase killed ends the phases with status 1; the command's own
    // process puts back what the phase set aside.
    ASSERT_EQ(std::string(example) == "ddbverf-all-phases.json" ? 1 : 128 + SIGXFSZ, k.exitCode) << k.output;
    ASSERT_EQ(std::string::npos, k.output.find("SubmitJob")) << k.output;
    const HostRun r = Host(Args(refused));
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath")) << r.output;
    EXPECT_EQ("", Changes(before, Listing()));
  }
  const HostRun next = Host(Args(scenario));
  EXPECT_EQ(0, next.exitCode) << next.output;
  // Killed in its job, after the submission.
  const std::string slow = WriteScenario(Edited(Example("auxcopy.json"), {{"/timeScale", "0.2"}}), "slow.json");
  Started first = StartHost(Args(slow));
  ASSERT_TRUE(first.WaitFor("Launch")) << first.output;
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, first.Finish());
  EXPECT_FALSE(fs::exists(m_work + "/.zr-ods-host-aside"));
  const HostRun after = Host(Args(scenario));
  EXPECT_EQ(0, after.exitCode) << after.output;
}

// A write that fails after the plan (the disk's file-size limit) leaves the
// work folder as it was, byte for byte, and nothing new outside it; the
// refusal names the key the failing path belongs to. As root and as a user
// other than root.
TEST_F(WorkHoldTest, AWriteThatFailsAfterThePlanLeavesEverythingAsItWas) {
  struct Case {
    const char* example;
    std::vector<Edit> edits;
    const char* key;
  };
  const std::string abs = m_base + "/outside/abs-primary";
  const std::vector<Case> cases = {
      {"auxcopy.json", {}, "data.generate (copies[0].mountPath"},
      {"ddbverf-phase3.json", {}, "data.dedupStore (copies[0].mountPath"},
      // Absolute mount paths: one that holds a user's file, one to be made.
      {"auxcopy.json", {{"/copies/0/mountPath", "\"" + m_base + "/outside\""}}, "data.generate (copies[0].mountPath"},
      {"auxcopy.json", {{"/copies/0/mountPath", "\"" + abs + "/new/mp\""}}, "data.generate (copies[0].mountPath"},
      // A ".." after a link: the run writes where the link leads (deep/mp),
      // not into outside/mp, which holds a store of another's.
      {"auxcopy.json", {{"/copies/0/mountPath", "\"" + m_base + "/outside/lnk/../mp\""}},
       "data.generate (copies[0].mountPath"},
  };
  fs::create_directories(m_base + "/outside/deep/sub");
  ASSERT_EQ(0, ::symlink("deep/sub", (m_base + "/outside/lnk").c_str()));
  fs::create_directories(m_base + "/outside/mp/V_7/CHUNK_1");
  std::ofstream(m_base + "/outside/mp/V_7/CHUNK_1/CHUNK_DATA") << "another's store";
  ClearLogs();
  for (uid_t uid : kUsers) {
    GiveTo(uid);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.example) + " as user " + std::to_string(uid));
      const std::string scenario = WriteScenario(Edited(Example(c.example), c.edits));
      const auto before = Listing();
      Start limit;
      limit.uid = uid;
      limit.fileSizeLimit = kLimit;
      const HostRun r = Host(Args(scenario), limit);
      EXPECT_EQ(2, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(c.key)) << r.output;
      EXPECT_EQ("", Changes(before, Listing())) << r.output;
    }
  }
}

// A run killed before its job, writing into an absolute mount path that is a
// folder other programs write into too (here m_base/outside): what those
// programs made there meanwhile, even inside a volume folder the run made,
// is not the run's, and the next run's rollback leaves it; what the run
// wrote there goes. As root and as a user other than root.
TEST_F(WorkHoldTest, RollbackInASharedMountPathRemovesOnlyWhatTheRunMade) {
  const std::string outside = m_base + "/outside";
  const std::string killed = WriteScenario(
      Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"" + outside + "\""}}), "killed.json");
  nlohmann::json badDoc = Example("auxcopy.json");
  badDoc["copies"][0]["mountPath"] = "logs";
  const std::string refused = WriteScenario(badDoc, "refused.json");
  const std::vector<std::string> theirs = {"other.txt", "photos/a.jpg", "V_101/theirs.txt", "V_abc/x"};
  ClearLogs();
  for (uid_t uid : kUsers) {
    SCOPED_TRACE("as user " + std::to_string(uid));
    GiveTo(uid);
    const auto before = Listing();
    Start limit;
    limit.uid = uid;
    limit.fileSizeLimit = kLimit;
    limit.killedByLimit = true;
    const HostRun k = Host(Args(killed), limit);
    ASSERT_EQ(128 + SIGXFSZ, k.exitCode) << k.output;
    ASSERT_TRUE(fs::exists(outside + "/V_101")) << k.output;
    for (const std::string& t : theirs) {
      fs::create_directories(fs::path(outside + "/" + t).parent_path());
      std::ofstream(outside + "/" + t) << "another program's";
    }
    Start as;
    as.uid = uid;
    const HostRun r = Host(Args(refused), as);
    EXPECT_EQ(2, r.exitCode) << r.output;
    for (const std::string& t : theirs) {
      EXPECT_TRUE(fs::exists(outside + "/" + t)) << t << "\n" << r.output;
      fs::remove(outside + "/" + t);
    }
    for (const char* folder : {"photos", "V_101", "V_abc"}) fs::remove(outside + "/" + folder);
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
  }
}

// A leftover aside folder the host cannot take as one its own run left (a
// link, another user's, a journal that is a link or holds a record the host
// never writes) is refused, naming it, and nothing it names is touched.
TEST_F(WorkHoldTest, ALeftoverAsideFolderNotThisUsersRunsIsRefusedAndNotActedOn) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string aside = m_work + "/.zr-ods-host-aside";
  const std::string victim = m_base + "/outside";
  const auto journal = [](const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& f : fields) text += f + std::string(1, '\0');
    return text;
  };
  struct Case {
    const char* name;
    std::string journal;        // written as the leftover's journal
    bool otherOwner = false;    // the folder and journal belong to another user
    bool folderLink = false;    // the aside folder is a link to `victim`
    bool journalLink = false;   // the journal is a link to a file of `victim`
    const char* says;           // what the refusal says, when checked
  };
  const std::vector<Case> cases = {
      // Refused by the work folder's check or by the recovery, in words of its own.
      {"another user's", journal({"made", victim, victim}), true, false, false, nullptr},
      {"a link", "", false, true, false, nullptr},
      {"journal a link", "", false, false, true, nullptr},
      {"unknown record", journal({"erase", victim, ""}), false, false, false, "is not one zr-ods-host writes"},
      {"moved from outside", journal({"move", victim, aside + "/.."}), false, false, false,
       "is not one zr-ods-host writes"},
      {"bad size", journal({"size", victim + "/notes.txt", "abc"}), false, false, false,
       "is not one zr-ods-host writes"},
  };
  for (uid_t uid : kUsers) {
    GiveTo(uid);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " as user " + std::to_string(uid));
      if (c.otherOwner && ::geteuid() != 0) continue;  // giving a file to another user needs root
      if (c.folderLink) {
        ASSERT_EQ(0, ::symlink(victim.c_str(), aside.c_str()));
      } else {
        fs::create_directory(aside);
        fs::permissions(aside, fs::perms::owner_all);
        if (c.journalLink) {
          ASSERT_EQ(0, ::symlink((victim + "/notes.txt").c_str(), (aside + "/journal").c_str()));
        } else {
          std::ofstream(aside + "/journal") << c.journal;
          fs::permissions(aside + "/journal", fs::perms::owner_read | fs::perms::owner_write);
        }
        const uid_t owner = c.otherOwner ? (uid == 0 ? 65534 : 0) : (uid == 0 ? ::geteuid() : uid);
        ASSERT_EQ(0, ::lchown(aside.c_str(), owner, owner));
        ASSERT_EQ(0, ::lchown((aside + "/journal").c_str(), owner, owner));
      }
      const auto before = Listing();
      Start as;
      as.uid = uid;
      const HostRun r = Host(Args(scenario), as);
      EXPECT_EQ(2, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(aside)) << r.output;
      if (c.says != nullptr) {
        EXPECT_NE(std::string::npos, r.output.find(c.says)) << r.output;
      }
      EXPECT_EQ("", Changes(before, Listing())) << r.output;
      std::error_code ec;
      fs::remove_all(aside, ec);
    }
  }
}

// A mount path on another file system than the work folder's sets what the
// run replaces there aside in a folder of its own in it. When a folder of
// that name already stands there (another run's, holding what that run set
// aside), the run fails before its job and leaves that folder as it was.
TEST_F(WorkHoldTest, AnAsideFolderAnotherRunMadeInAMountPathIsNeverRemoved) {
  char tmpl[] = "/dev/shm/zr-host-aside-XXXXXX";
  struct stat shm, base;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(m_base.c_str(), &base) != 0 || shm.st_dev == base.st_dev ||
      ::mkdtemp(tmpl) == nullptr)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string other = tmpl;
  const std::string scenario = WriteScenario(
      Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"" + other + "/src\""}}));
  const HostRun first = Host(Args(scenario));
  ASSERT_EQ(0, first.exitCode) << first.output;
  fs::create_directory(other + "/src/.zr-ods-host-aside");
  std::ofstream(other + "/src/.zr-ods-host-aside/1") << "another run's";
  const auto before = Listing();
  const auto beforeOther = ListTree(other);
  const HostRun r = Host(Args(scenario));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath")) << r.output;
  EXPECT_EQ("", Changes(beforeOther, ListTree(other))) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  std::error_code ec;
  fs::remove_all(other, ec);
}

// A recovery that cannot finish (a person's file stands in a mount path the
// killed run set aside whole and made afresh) puts back what it can and is
// tried again by the next run once that file is moved away. The second try
// must not remove what the first one put back: the work folder ends as it was
// before the killed run, registry file included.
TEST_F(WorkHoldTest, ARecoveryTriedAgainKeepsWhatItsFirstTryPutBack) {
  const std::string killed = WriteScenario(Example("auxcopy.json"), "killed.json");
  nlohmann::json badDoc = Example("auxcopy.json");
  badDoc["copies"][0]["mountPath"] = "logs";
  const std::string refused = WriteScenario(badDoc, "refused.json");
  ClearLogs();
  const auto before = Listing();
  Start limit;
  limit.fileSizeLimit = kLimit;
  limit.killedByLimit = true;
  const HostRun k = Host(Args(killed), limit);
  ASSERT_EQ(128 + SIGXFSZ, k.exitCode) << k.output;
  const std::string persons = m_work + "/mp-primary/person.txt";
  std::ofstream(persons) << "a person's file";
  const HostRun first = Host(Args(refused));
  EXPECT_EQ(2, first.exitCode) << first.output;
  EXPECT_NE(std::string::npos, first.output.find("holds entries zr-ods-host did not make (the first: " + persons + ")"))
      << first.output;
  EXPECT_TRUE(fs::exists(persons));
  fs::remove(persons);
  const HostRun second = Host(Args(refused));
  EXPECT_EQ(2, second.exitCode) << second.output;
  EXPECT_NE(std::string::npos, second.output.find("copies[0].mountPath")) << second.output;
  EXPECT_EQ("", Changes(before, Listing())) << second.output;
}

// A recovery that cannot put an entry back into a folder outside the work
// folder (on its file system, so set aside in the work folder) puts nothing
// back and says what stands where the folder was: nothing, or a folder
// without the run's mark. Once the folder is back as it was, the next run
// puts everything back.
TEST_F(WorkHoldTest, ARecoveryThatCannotPutAnEntryBackSaysWhatStandsInItsFolder) {
  const std::string outside = m_base + "/outside";
  const std::string scenario = WriteScenario(
      Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"" + outside + "\""}}), "outside.json");
  const std::string refused = WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}),
                                            "refused.json");
  const HostRun first = Host(Args(scenario));
  ASSERT_EQ(0, first.exitCode) << first.output;
  ClearLogs();
  const auto before = Listing();
  Start limit;
  limit.fileSizeLimit = kLimit;
  limit.killedByLimit = true;
  const HostRun k = Host(Args(scenario), limit);
  ASSERT_EQ(128 + SIGXFSZ, k.exitCode) << k.output;
  const std::string mark = outside + "/.zr-ods-host-unfinished";
  const std::string markText = ReadText(mark);
  ASSERT_FALSE(markText.empty());
  const std::string moved = m_base + "/moved";
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"nothing stands there", [&] { fs::rename(outside, moved); }, [&] { fs::rename(moved, outside); },
       "no folder stands there"},
      {"a folder without the run's mark", [&] { fs::remove(mark); }, [&] { std::ofstream(mark) << markText; },
       "it does not hold the mark .zr-ods-host-unfinished the run wrote there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto standing = Listing();
    const HostRun r = Host(Args(refused));
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("cannot be undone: " + outside + " is not where the killed run left it (" + c.said))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("; what it set aside stays in ")) << r.output;
    EXPECT_EQ("", Changes(standing, Listing())) << r.output;
    c.undo();
  }
  const HostRun r = Host(Args(refused));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
}

// A mount path inside another work folder, named by its absolute path: while
// a run of that work folder was killed before its job and has it set aside,
// a run from here that would write it is refused and changes nothing (else
// the killed run's recovery takes what this run wrote there for its own).
TEST_F(WorkHoldTest, AMountPathInsideAnotherWorkFolderLeftToBePutBackIsRefused) {
  const std::string killed = WriteScenario(Example("auxcopy.json"), "killed.json");
  ClearLogs();
  Start limit;
  limit.fileSizeLimit = kLimit;
  limit.killedByLimit = true;
  const HostRun k = Host(Args(killed), limit);
  ASSERT_EQ(128 + SIGXFSZ, k.exitCode) << k.output;
  ASSERT_TRUE(fs::exists(m_work + "/.zr-ods-host-aside"));
  const std::string intoIt = WriteScenario(
      Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"" + m_work + "/mp-primary\""}}), "into.json");
  const auto before = Listing();
  const HostRun r = Host({"run", intoIt, "--work", m_base + "/other", "--lib", kLib});
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
}

// A work folder the run made is removed again when the run fails before its
// job; one another run holds is never removed by the run it refuses.
TEST_F(WorkHoldTest, AWorkFolderTheRunMadeGoesWhenTheRunFails) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string fresh = m_base + "/fresh";
  ClearLogs();
  Start limit;
  limit.fileSizeLimit = kLimit;
  const auto before = Listing();
  const HostRun r = Host({"run", scenario, "--work", fresh, "--lib", kLib}, limit);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_EQ("", Changes(before, Listing()));
}

// A work folder a run killed before its job had made goes at the next run in
// it that is refused, however that run names it (through a link, "dir/."),
// as it does when named as the killed run named it.
TEST_F(WorkHoldTest, AWorkFolderAKilledRunMadeGoesAtTheNextRunHoweverItIsNamed) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string refused = WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}),
                                            "refused.json");
  const std::string fresh = m_base + "/fresh";
  const std::string link = m_base + "/link";
  fs::create_symlink(fresh, link);
  ClearLogs();
  for (const std::string& named : {fresh, link, link + "/.", fresh + "/."}) {
    SCOPED_TRACE(named);
    Start limit;
    limit.fileSizeLimit = kLimit;
    limit.killedByLimit = true;
    const HostRun killed = Host({"run", scenario, "--work", fresh, "--lib", kLib}, limit);
    ASSERT_EQ(128 + SIGXFSZ, killed.exitCode) << killed.output;
    ASSERT_TRUE(fs::exists(fresh + "/.zr-ods-host-aside"));
    const HostRun r = Host({"run", refused, "--work", named, "--lib", kLib});
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_FALSE(fs::exists(fresh)) << r.output;
    fs::remove_all(fresh);
  }
}

// A work folder from before work folders kept ids gets its id at a run that
// submits a job, not at one without: a run refused by its plan, one whose
// write fails after its plan, and one killed before its job (once the next
// run has put it back) leave no id in the folder, which is as it was byte for
// byte. A run that submitted its job leaves the id, and later runs keep it.
TEST_F(WorkHoldTest, ARunWithoutAJobLeavesNoIdInAFolderThatHadNone) {
  const std::string id = m_work + "/.zr-ods-host-id";
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string refused = WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}),
                                            "refused.json");
  ClearLogs();
  ASSERT_TRUE(fs::remove(id));
  const auto before = Listing();
  const HostRun planRefused = Host(Args(refused));
  EXPECT_EQ(2, planRefused.exitCode) << planRefused.output;
  EXPECT_EQ("", Changes(before, Listing())) << planRefused.output;
  Start limit;
  limit.fileSizeLimit = kLimit;
  const HostRun failed = Host(Args(scenario), limit);
  EXPECT_EQ(2, failed.exitCode) << failed.output;
  EXPECT_EQ("", Changes(before, Listing())) << failed.output;
  limit.killedByLimit = true;
  const HostRun killed = Host(Args(scenario), limit);
  ASSERT_EQ(128 + SIGXFSZ, killed.exitCode) << killed.output;
  // The killed run's journal names the id it made: it stays for the recovery.
  EXPECT_FALSE(KeptId(m_work).empty());
  const HostRun recovered = Host(Args(refused));
  EXPECT_EQ(2, recovered.exitCode) << recovered.output;
  EXPECT_EQ("", Changes(before, Listing())) << recovered.output;

  const HostRun ran = Host(Args(scenario));
  ASSERT_EQ(0, ran.exitCode) << ran.output;
  const std::string kept = KeptId(m_work);
  ASSERT_FALSE(kept.empty());
  const HostRun later = Host(Args(refused));
  EXPECT_EQ(2, later.exitCode) << later.output;
  EXPECT_EQ(kept, KeptId(m_work));
}

// A run killed while it wrote the work folder's id leaves the file it wrote
// beside the id's name (it puts the id in place whole): the next run in the
// folder takes it away, whether it makes the id then or finds one, and
// whether its job runs or its plan refuses it (and then the folder is left
// as it was found, but for that file).
TEST_F(WorkHoldTest, AnIdFileLeftHalfMadeByAKilledRunGoes) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string refused = WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}),
                                            "refused.json");
  const std::string fresh = m_base + "/fresh";
  fs::create_directories(fresh);
  const std::string half = "/.zr-ods-host-id.w0123456789abcdef0123456789abcdef";
  struct Case {
    std::string work, scenario;
    int exitCode;
  };
  for (const Case& c : {Case{m_work, scenario, 0}, Case{fresh, refused, 2}, Case{fresh, scenario, 0}}) {
    SCOPED_TRACE(c.work + " " + c.scenario);
    const std::string kept = KeptId(c.work);
    std::ofstream(c.work + half) << "zr-ods-host work folder id w0123456789";
    const HostRun r = Host({"run", c.scenario, "--work", c.work, "--lib", kLib});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    EXPECT_FALSE(fs::exists(c.work + half)) << r.output;
    if (!kept.empty()) {
      EXPECT_EQ(kept, KeptId(c.work));
    }
    if (c.exitCode == 2) {
      EXPECT_TRUE(fs::is_empty(c.work)) << r.output;
    }
  }
}

// Only what the host writes beside the id's name goes: a killed run leaves
// there nothing, or the start of the id's text, or all of it. A file of that
// name holding anything else is a person's (in a folder named as the work
// folder for the first time, say), and a run leaves it as it is.
TEST_F(WorkHoldTest, AFileBesideTheIdsNameThatTheHostDidNotWriteStays) {
  const std::string refused = WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}),
                                            "refused.json");
  const std::string id = "w0123456789abcdef0123456789abcdef";
  const std::string text = "zr-ods-host work folder id " + id + "\n";
  const std::string folder = m_base + "/folder";
  const std::string beside = folder + "/.zr-ods-host-id." + id;
  struct Case {
    std::string text;
    bool goes;
  };
  for (const Case& c : {Case{"", true}, Case{text.substr(0, 30), true}, Case{text, true},
                        Case{"my own notes\n", false}, Case{text + "and more\n", false},
                        Case{"zr-ods-host work folder id w0000000000000000000000000000000\n", false}}) {
    SCOPED_TRACE(c.text);
    fs::create_directories(folder);
    std::ofstream(beside) << c.text;
    const HostRun r = Host({"run", refused, "--work", folder, "--lib", kLib});
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_EQ(!c.goes, fs::exists(beside)) << r.output;
    EXPECT_FALSE(fs::exists(folder + "/.zr-ods-host-id")) << r.output;
    if (!c.goes) {
      std::ifstream in(beside);
      EXPECT_EQ(c.text, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    fs::remove_all(folder);
  }
}

// An id file the host did not write as it writes one (empty, cut short, CR LF
// line ends) is refused, changing nothing, with what to do about it: write
// the id back (the one a killed run's journal there recorded, or the one the
// file seems to hold), or remove the file (said to be likely made by hand
// where the folder holds nothing else of the host's). Doing what it says
// lets the next run go, with the id written back kept.
TEST_F(WorkHoldTest, AnIdFileTheHostDidNotWriteIsRefusedSayingWhatToDo) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string heading = "zr-ods-host work folder id ";
  const std::string fresh = m_base + "/fresh";
  const std::string refused = "does not hold a work folder id as zr-ods-host writes it; ";
  const std::string lineEnd = "\" ended by a line feed alone (no carriage return)";
  struct Case {
    const char* name;
    bool inFresh;   // a folder that holds nothing but the id file, else the earlier runs' work folder
    bool killed;    // a run killed before its job left its journal first
    std::string (*text)(const std::string& id);
    bool writeBack;  // the advice is to write the id back (else to remove the file)
  };
  const std::vector<Case> cases = {
      {"CR LF line end", false, false, [](const std::string& id) { return "zr-ods-host work folder id " + id + "\r\n"; },
       true},
      {"empty", false, false, [](const std::string&) { return std::string(); }, false},
      {"cut short", false, false, [](const std::string& id) { return ("zr-ods-host work folder id " + id).substr(0, 40); },
       false},
      {"cut short, a killed run's journal there", false, true, [](const std::string&) { return std::string("zr-ods"); },
       true},
      {"empty, in a folder holding nothing else", true, false, [](const std::string&) { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = c.inFresh ? fresh : m_work;
    fs::create_directories(work);
    const std::string id = c.inFresh ? "" : KeptId(work);
    if (c.killed) {
      ClearLogs();
      Start limit;
      limit.fileSizeLimit = kLimit;
      limit.killedByLimit = true;
      const HostRun k = Host(Args(scenario), limit);
      ASSERT_EQ(128 + SIGXFSZ, k.exitCode) << k.output;
      ASSERT_TRUE(fs::exists(work + "/.zr-ods-host-aside"));
    }
    const std::string file = work + "/.zr-ods-host-id";
    std::ofstream(file, std::ios::trunc) << c.text(id);
    const auto before = Listing();
    const std::vector<std::string> args = {"run", scenario, "--work", work, "--lib", kLib};
    const HostRun r = Host(args);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("--work " + work + ": " + file + " " + refused)) << r.output;
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
    std::string advice;
    if (c.killed)
      advice = "a run here stopped before its job recorded this work folder's id as " + id +
               ": write the file anew as the one line \"" + heading + id + lineEnd + ", and run again";
    else if (c.writeBack)
      advice = "it seems to hold the id " + id + ": if that is this work folder's id, write the file anew as the one "
               "line \"" + heading + id + lineEnd + "; else remove the file, and the next run makes a new id";
    else if (c.inFresh)
      advice = "the folder holds nothing else of zr-ods-host's, so the file was likely made by hand or damaged: "
               "remove the file, and the next run makes a new id";
    else
      advice = "if earlier runs here named this work folder by an id (beside its path, in the .zr-ods-host-output "
               "and .zr-ods-host-unfinished files of the folders outside it that they wrote), write that id back as "
               "the one line \"" + heading + "<id>" + lineEnd + "; else remove the file, and the next run makes a "
               "new id (what names the old id then counts as another work folder's)";
    EXPECT_NE(std::string::npos, r.output.find(refused + advice + "\n")) << r.output;

    if (c.writeBack)
      std::ofstream(file, std::ios::trunc) << heading + id + "\n";
    else
      fs::remove(file);
    const HostRun next = Host(args);
    EXPECT_EQ(0, next.exitCode) << next.output;
    if (c.writeBack) {
      EXPECT_EQ(id, KeptId(work));
    }
    EXPECT_FALSE(KeptId(work).empty());
  }
}

}  // namespace
}  // namespace earlier_run
