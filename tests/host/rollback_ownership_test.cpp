// A rollback removes only what the run recorded as its own, and a folder
// outside the work folder that a run writes is the run's alone: held while it
// runs, and marked from its first write there until its job is submitted or
// its write step is undone. Runs are killed before their jobs at a chosen
// step (a file-size limit that a chosen write passes, or SIGKILL once the
// journal holds a chosen number of records); every verdict holds wherever the
// kill lands.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

const char kAside[] = ".zr-ods-host-aside";
const char kMark[] = ".zr-ods-host-unfinished";
const char kOutputRecord[] = ".zr-ods-host-output";
const char kMarkFirstLine[] = "The next run of zr-ods-host in this work folder puts this folder back as it was:\n";

// The journal's records (three NUL-ended fields each; a record cut short is
// left out), as the host writes them.
struct Record {
  std::string verb, path, arg;
};
std::vector<Record> JournalOf(const std::string& work) {
  const std::string text = ReadText(work + "/" + kAside + "/journal");
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1)
    fields.push_back(text.substr(from, nul - from));
  std::vector<Record> out;
  for (size_t i = 0; i + 3 <= fields.size(); i += 3) out.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return out;
}

bool HasRecord(const std::string& work, const std::string& verb, const std::string& path) {
  for (const Record& r : JournalOf(work))
    if (r.verb == verb && r.path == path) return true;
  return false;
}

std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// `listing` with what others added since, as `now` lists it: the entries at,
// inside or on the way to each path of `theirs` (relative to the scratch
// folder) that `listing` does not hold.
std::map<std::string, std::string> WithTheirs(std::map<std::string, std::string> listing,
                                              const std::map<std::string, std::string>& now,
                                              const std::vector<std::string>& theirs) {
  for (const auto& e : now) {
    if (listing.count(e.first) != 0) continue;
    for (const std::string& t : theirs)
      if (e.first == t || e.first.rfind(t + "/", 0) == 0 || t.rfind(e.first + "/", 0) == 0) listing.insert(e);
  }
  return listing;
}

class RollbackOwnershipTest : public HostRunTest {
 protected:
  std::vector<std::string> ArgsIn(const std::string& scenario, const std::string& work) {
    return {"run", scenario, "--work", work, "--lib", kLib};
  }
  // A scenario whose plan is refused (a mount path in the host's own logs):
  // a run of it only finishes what a killed run left, and writes nothing.
  std::string RefusedScenario() {
    return WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}), "refused.json");
  }
  // The next run in `work`, as `uid`, of a scenario its plan refuses: it puts
  // back what a killed run left there, and nothing else.
  HostRun Recover(const std::string& refused, const std::string& work, uid_t uid = 0) {
    Start as;
    as.uid = uid;
    HostRun r = Host(ArgsIn(refused, work), as);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath logs is the host's own logs")) << r.output;
    return r;
  }
  // Runs `args` as `uid` under the file-size limit, which kills the run in its
  // write step (every sample chunk and store is larger), and kills it
  // (SIGKILL) once the journal in `work` holds `records` records, unless the
  // limit killed it first. 0 records: the limit alone. Either way the run dies
  // before its job. The exit code (128 + the signal), with the output.
  HostRun Killed(const std::vector<std::string>& args, const std::string& work, size_t records, uid_t uid = 0,
                 rlim_t limit = kLimit) {
    Start how;
    how.uid = uid;
    how.fileSizeLimit = limit;
    how.killedByLimit = true;
    Started s = StartHost(args, how);
    if (records > 0) {
      // Bounded generously: the run ends by itself, at the limit, anyway.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(100);
      while (std::chrono::steady_clock::now() < end) {
        if (JournalOf(work).size() >= records) {
          ::kill(s.pid, SIGKILL);
          break;
        }
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
          break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    const int code = s.Finish();
    EXPECT_TRUE(code == 128 + SIGKILL || code == 128 + SIGXFSZ) << code << "\n" << s.output;
    EXPECT_EQ(std::string::npos, s.output.find("SubmitJob")) << s.output;
    return {code, s.output};
  }
  // The text of the mark a run in `work` writes.
  static std::string MarkOf(const std::string& work) {
    return kMarkFirstLine + fs::canonical(work).string() + "\nwork folder id " + KeptId(work) + "\n";
  }
};

// A run killed before its job, wherever the kill lands, is undone by the next
// run in its work folder, and only it: a work folder another run made inside
// it since, and a person's files (at its top, in its logs, database and lock
// folders, in a mount-path folder the killed run made, in the folder made on
// the way to it, inside a volume folder the killed run made there) all stay;
// everything else is as it was before the killed run, byte for byte. The
// kill points are shared out among processes of their own (kKillShards), so
// that each stays far within its time limit on a loaded machine; each first
// has its run killed by the limit, which gives the journal the points are
// found in.
const size_t kKillShards = 4;

class WhereverTheKillLandsTest : public RollbackOwnershipTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(WhereverTheKillLandsTest, WhatOthersAddAfterAKilledRunSurvivesItsRecoveryWhereverTheKillLands) {
  // Copy 1's folder is made by the run (its sample data goes there), copies 2
  // and 3 are an earlier run's, emptied (set aside whole) and made afresh.
  const std::string killed = WriteScenario(
      Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"fresh/primary\""}}), "killed.json");
  const std::string refused = RefusedScenario();
  const std::string synthfull = WriteScenario(Example("synthfull.json"), "synthfull.json");
  const std::vector<std::string> persons = {"notes.txt",       "logs/notes.txt",          "sidb/notes.txt",
                                            "locks/notes.txt", "fresh/notes.txt",         "fresh/primary/notes.txt",
                                            "fresh/primary/V_101/notes.txt"};
  std::vector<std::string> theirs = {"work/exp1"};
  for (const std::string& p : persons) theirs.push_back("work/" + p);
  ClearLogs();
  const auto before = Listing();
  // Killed by the limit first, then once the journal holds the first record
  // of each kind the limit's run wrote, and all of them.
  std::vector<size_t> killAt = {0};
  for (size_t i = 0; i < killAt.size(); ++i) {
    if (i > 0 && (i - 1) % kKillShards != GetParam()) continue;
    const size_t at = killAt[i];
    SCOPED_TRACE(at == 0 ? std::string("killed by the file-size limit") : "killed at record " + std::to_string(at));
    Killed(Args(killed), m_work, at);
    ASSERT_TRUE(fs::exists(m_work + "/" + kAside + "/journal"));
    if (at == 0) {
      const std::vector<Record> journal = JournalOf(m_work);
      ASSERT_GE(journal.size(), 5u);
      std::set<std::string> verbs;
      for (size_t r = 0; r < journal.size(); ++r)
        if (verbs.insert(journal[r].verb.substr(0, journal[r].verb.find('-'))).second) killAt.push_back(r + 1);
      if (killAt.back() != journal.size()) killAt.push_back(journal.size());
      // The limit kills it writing its sample data, into a volume folder it made.
      ASSERT_TRUE(fs::is_directory(m_work + "/fresh/primary/V_101"));
    }
    // Others, after the kill: a person who copies in what a run of another
    // work folder left (entries named as this run names its own; without its
    // id, since no work folder lies in another), and a person's files.
    const HostRun other = Host(ArgsIn(synthfull, m_base + "/exp1"));
    ASSERT_EQ(0, other.exitCode) << other.output;
    fs::remove(m_base + "/exp1/.zr-ods-host-id");
    fs::rename(m_base + "/exp1", m_work + "/exp1");
    for (const std::string& p : persons) {
      fs::create_directories(fs::path(m_work + "/" + p).parent_path());
      std::ofstream(m_work + "/" + p) << "a person's " << p;
    }
    const auto expected = WithTheirs(before, Listing(), theirs);
    const HostRun r = Recover(refused, m_work);
    EXPECT_EQ("", Changes(expected, Listing())) << r.output;
    EXPECT_FALSE(fs::exists(m_work + "/" + kAside)) << r.output;
    std::error_code ec;
    fs::remove_all(m_work + "/exp1", ec);
    fs::remove_all(m_work + "/fresh", ec);
    for (const std::string& p : persons) fs::remove(m_work + "/" + p, ec);
    ASSERT_EQ("", Changes(before, Listing()));
  }
}

INSTANTIATE_TEST_SUITE_P(RollbackOwnership, WhereverTheKillLandsTest, ::testing::Range(size_t{0}, kKillShards));

// A mount path the killed run emptied (set aside whole) and made afresh is
// put back only when what stands there holds nothing but the run's own: a
// person's file there, even inside a volume folder the run made, stops the
// recovery, which says which folder and keeps what it set aside; once the
// file is moved away, the next run puts the work folder back byte for byte.
// Each case in a process of its own: 0, the person's file in the folder; 1,
// in a volume folder the run made.
class PersonsFileTest : public RollbackOwnershipTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PersonsFileTest, APersonsFileInAMountPathTheRunEmptiedStopsItsRecoveryUntilMovedAway) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    const char* folder;  // emptied by the killed run
    const char* file;    // the person's, in what the killed run made there
  };
  const std::vector<Case> cases = {
      {"in the folder", {{"/copies/0/mountPath", "\"fresh/primary\""}}, "mp-secondary", "mp-secondary/notes.txt"},
      {"in a volume folder the run made", {}, "mp-primary", "mp-primary/V_101/notes.txt"},
  };
  const std::string refused = RefusedScenario();
  ClearLogs();
  const Case& c = cases.at(GetParam());
  SCOPED_TRACE(c.name);
  const std::string killed = WriteScenario(Edited(Example("auxcopy.json"), c.edits), "killed.json");
  const auto before = Listing();
  Killed(Args(killed), m_work, 0);
  ASSERT_TRUE(HasRecord(m_work, "move-mount", c.folder));
  const std::string file = m_work + "/" + c.file;
  ASSERT_TRUE(fs::is_directory(fs::path(file).parent_path()));
  std::ofstream(file) << "a person's";
  const HostRun r = Host(Args(refused));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("cannot put " + m_work + "/" + c.folder + " back")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("did not make")) << r.output;
  EXPECT_EQ("a person's", ReadText(file));
  EXPECT_TRUE(fs::exists(m_work + "/" + kAside + "/journal"));
  fs::remove(file);
  Recover(refused, m_work);
  EXPECT_EQ("", Changes(before, Listing()));
}

INSTANTIATE_TEST_SUITE_P(RollbackOwnership, PersonsFileTest, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param == 0 ? "InTheFolder" : "InAVolumeFolderTheRunMade");
                         });

// A folder outside the work folder (an absolute mount path, one that holds a
// person's file, and a store on one) that a run in W2 was killed writing into
// is refused to a run in W1, which changes nothing, until W2's next run puts
// it back byte for byte; W1's run then succeeds, and W1's work there is not
// W2's: W2 killed generating data beside it, wherever the kill lands, and
// recovered, leaves it as W1 left it, the record of which work folder made
// what included. As root and as a user other than root.
struct SharedFolderCase {
  const char* name;
  uid_t uid;
  const char* example;
  const char* itsFolder;  // what its write step makes in the shared folder
};

void PrintTo(const SharedFolderCase& c, std::ostream* os) { *os << c.name; }

// One case in a process of its own, so that each stays far within its time
// limit on a loaded machine.
class SharedFolderTest : public RollbackOwnershipTest, public ::testing::WithParamInterface<SharedFolderCase> {};

TEST_P(SharedFolderTest, AFolderAKilledRunLeftIsRefusedToOthersAndItsRecoveryLeavesOthersWork) {
  const std::string shared = m_base + "/outside";
  const std::string w1 = m_base + "/w1";
  const std::string& w2 = m_work;
  const std::string refused = RefusedScenario();
  ClearLogs();
  const SharedFolderCase& c = GetParam();
  if (c.uid != 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const uid_t uid = c.uid;
  GiveTo(uid);
  const std::string example = c.example;
  const std::string scenario =
      WriteScenario(Edited(Example(example), {{"/copies/0/mountPath", Quoted(shared)}}), "shared.json");
  // Streams of other readers: data beside W1's, which W2 may generate there.
  const std::string beside = WriteScenario(
      Edited(Example("auxcopy.json"),
             {{"/copies/0/mountPath", Quoted(shared)}, {"/streams/0/reader", "11"}, {"/streams/1/reader", "12"}}),
      "beside.json");
  Start as;
  as.uid = uid;
  const auto before = Listing();
  Killed(ArgsIn(scenario, w2), w2, 0, uid);
  ASSERT_EQ(MarkOf(w2), ReadText(shared + "/" + kMark));
  ASSERT_TRUE(fs::is_directory(shared + "/" + c.itsFolder));
  const auto killed = Listing();
  const HostRun refusedW1 = Host(ArgsIn(scenario, w1), as);
  EXPECT_EQ(2, refusedW1.exitCode) << refusedW1.output;
  EXPECT_NE(std::string::npos,
            refusedW1.output.find("copies[0].mountPath " + shared + ": a run of zr-ods-host in the work folder " + w2))
      << refusedW1.output;
  EXPECT_EQ("", Changes(killed, Listing())) << refusedW1.output;
  Recover(refused, w2, uid);
  EXPECT_EQ("", Changes(before, Listing()));
  const HostRun first = Host(ArgsIn(scenario, w1), as);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const auto w1Done = Listing();
  // W2 again: killed by the limit, then at the record after its mark and at the last.
  size_t records = 0;  // the journal's records when the limit killed it
  for (int round = 0; round < 3; ++round) {
    // The work folder's id is the first record, the mark the second.
    const size_t at = round == 0 ? 0 : round == 1 ? 3 : records;
    SCOPED_TRACE("killed again at record " + std::to_string(at));
    Killed(ArgsIn(beside, w2), w2, at, uid);
    if (round == 0) records = JournalOf(w2).size();
    ASSERT_EQ(MarkOf(w2), ReadText(shared + "/" + kMark));
    // Killed generating its data: W1's record was set aside for W2's.
    if (round == 0) {
      EXPECT_NE(std::string::npos,
                ReadText(shared + "/" + kOutputRecord).find(" " + fs::canonical(w2).string() + "\n"));
    }
    const auto again = Listing();
    const HostRun refusedAgain = Host(ArgsIn(scenario, w1), as);
    EXPECT_EQ(2, refusedAgain.exitCode) << refusedAgain.output;
    EXPECT_EQ("", Changes(again, Listing())) << refusedAgain.output;
    const HostRun r = Recover(refused, w2, uid);
    EXPECT_EQ("", Changes(w1Done, Listing())) << r.output;
  }
  std::error_code ec;
  fs::remove_all(w1, ec);
  for (const auto& e : fs::directory_iterator(shared, ec))
    if (e.path().filename() != "notes.txt") fs::remove_all(e.path(), ec);
  ASSERT_EQ("", Changes(before, Listing()));
}

const SharedFolderCase kSharedFolderCases[] = {
    {"AuxCopyAsRoot", 0, "auxcopy.json", "V_101"},
    {"StoreAsRoot", 0, "ddbverf-phase3.json", "V_1"},
    {"AuxCopyAsAUser", 65534, "auxcopy.json", "V_101"},
    {"StoreAsAUser", 65534, "ddbverf-phase3.json", "V_1"},
};
INSTANTIATE_TEST_SUITE_P(RollbackOwnership, SharedFolderTest, ::testing::ValuesIn(kSharedFolderCases),
                         [](const ::testing::TestParamInfo<SharedFolderCase>& info) { return std::string(info.param.name); });

// A run killed in the middle of writing a file whole (the file-size limit
// set short of that file, so that the kill comes while its new copy is half
// written beside it) is undone like a run killed anywhere else: the next run
// in its work folder leaves everything as it was. The files: the mark in a
// folder outside the work folder (one that holds a person's file, one the
// run makes, which goes again), and the registry file in the work folder
// (made long by a long value). As root and as a user other than root.
// Each user and file in a process of its own.
class UndoneWholeTest : public RollbackOwnershipTest,
                        public ::testing::WithParamInterface<std::tuple<uid_t, size_t>> {};

TEST_P(UndoneWholeTest, ARunKilledInTheMiddleOfWritingAFileWholeIsUndoneWhole) {
  const std::string shared = m_base + "/s";  // short, so that the journal stays below the mark's size
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    bool sharedHeld;     // the folder `shared` stands before the run, holding a person's file
    rlim_t limit;        // 0: one byte short of the mark
    const char* verb;    // the journal's last record when the limit kills the run
    std::string path;
  };
  const std::vector<Case> cases = {
      {"the mark, in a folder that holds a person's file", {{"/copies/0/mountPath", Quoted(shared)}}, true, 0, "mark",
       shared},
      {"the mark, in a folder the run makes", {{"/copies/0/mountPath", Quoted(shared)}}, false, 0, "mark", shared},
      // The earlier run's registry file is set aside first; the new one is
      // written in its place.
      {"the registry file", {{"/registry/ZRNote", Quoted(std::string(8000, 'x'))}}, false, 4096, "move",
       "registry.ini"},
  };
  const std::string refused = RefusedScenario();
  ClearLogs();
  const uid_t uid = std::get<0>(GetParam());
  const Case& c = cases.at(std::get<1>(GetParam()));
  SCOPED_TRACE(std::string(c.name) + " as user " + std::to_string(uid));
  const std::string scenario = WriteScenario(Edited(Example("auxcopy.json"), c.edits), "killed.json");
  std::error_code ec;
  fs::remove_all(shared, ec);
  if (c.sharedHeld) {
    fs::create_directory(shared);
    std::ofstream(shared + "/notes.txt") << "a person's";
  }
  GiveTo(uid);
  const auto before = Listing();
  Killed(Args(scenario), m_work, 0, uid, c.limit != 0 ? c.limit : MarkOf(m_work).size() - 1);
  const std::vector<Record> journal = JournalOf(m_work);
  ASSERT_FALSE(journal.empty());
  ASSERT_EQ(c.verb, journal.back().verb) << "the limit did not stop the run in that write";
  ASSERT_EQ(c.path, journal.back().path);
  const HostRun r = Recover(refused, m_work, uid);
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
}

INSTANTIATE_TEST_SUITE_P(RollbackOwnership, UndoneWholeTest,
                         ::testing::Combine(::testing::ValuesIn(kUsers), ::testing::Values(size_t{0}, size_t{1}, size_t{2})));

// Two runs over one folder outside their work folders at once (an absolute
// mount path, a store on one): the second is refused at once, naming its own
// key and the folder, and changes nothing, neither in its work folder (one
// earlier runs left, or one it would make) nor in the folder; the first,
// stopped in its job meanwhile, goes on to succeed. As root and as a user
// other than root.
TEST_F(RollbackOwnershipTest, ASecondRunOverAFolderAnotherRunHoldsIsRefusedAtOnce) {
  struct Case {
    const char* example;  // the first run's, with the folder as copy 1's mount path
    const char* pointer;  // where the second run (an auxiliary copy) names it
    const char* key;
    std::string work;     // the second run's: one earlier runs left, or one it would make
  };
  const std::vector<Case> cases = {
      {"auxcopy.json", "/copies/2/mountPath", "copies[2].mountPath", m_work},
      {"ddbverf-phase3.json", "/copies/0/mountPath", "copies[0].mountPath", m_base + "/w2"},
  };
  const std::string shared = m_base + "/outside";
  const std::string w1 = m_base + "/w1";
  for (uid_t uid : kUsers) {
    GiveTo(uid);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.example) + " then " + c.key + " in " + c.work + " as user " + std::to_string(uid));
      const std::string slow = WriteScenario(
          Edited(Example(c.example), {{"/copies/0/mountPath", Quoted(shared)}, {"/timeScale", "0.2"}}), "slow.json");
      const std::string second =
          WriteScenario(Edited(Example("auxcopy.json"), {{c.pointer, Quoted(shared)}}), "second.json");
      Start as;
      as.uid = uid;
      Started first = StartHost(ArgsIn(slow, w1), as);
      ASSERT_TRUE(first.WaitFor("Launch")) << first.output;
      // Stopped (and seen stopped) before anything is listed.
      ::kill(first.pid, SIGSTOP);
      int status = 0;
      const bool stopped = ::waitpid(first.pid, &status, WUNTRACED) == first.pid && WIFSTOPPED(status);
      const auto before = Listing();
      const HostRun r = Host(ArgsIn(second, c.work), as);
      const auto after = Listing();
      ::kill(first.pid, SIGCONT);
      EXPECT_TRUE(stopped);
      EXPECT_EQ(2, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos,
                r.output.find(std::string(c.key) + " " + shared + ": another run of zr-ods-host holds this folder"))
          << r.output;
      EXPECT_EQ("", Changes(before, after)) << r.output;
      EXPECT_EQ(0, first.Finish()) << first.output;
      std::error_code ec;
      fs::remove_all(w1, ec);
      for (const auto& e : fs::directory_iterator(shared, ec))
        if (e.path().filename() != "notes.txt") fs::remove_all(e.path(), ec);
    }
  }
}

// Something of the mark's name in an absolute mount path that is not a mark
// the host writes (a FIFO, links, a folder, text that is not a mark, a mark
// too long to be one) is refused, naming the key, the folder and the entry,
// and nothing is changed: it is never read as a run's, nor removed. As root
// and as a user other than root. Each user's cases in two processes, every
// other case in each: a refused run takes seconds on a busy machine.
class NotAMarkTest : public RollbackOwnershipTest,
                     public ::testing::WithParamInterface<std::tuple<uid_t, size_t>> {};

TEST_P(NotAMarkTest, SomethingOfTheMarksNameThatIsNotAMarkIsRefusedAndLeft) {
  const std::string shared = m_base + "/outside";
  const std::string mark = shared + "/" + kMark;
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(shared)}}), "shared.json");
  // A mark as another work folder's run writes it, kept beside the folder for the links.
  const std::string real = m_base + "/real-mark";
  std::ofstream(real) << kMarkFirstLine << m_base << "/elsewhere\n";
  // And one as a run of this work folder writes it.
  const std::string own = m_base + "/own-mark";
  std::ofstream(own) << MarkOf(m_work);
  enum Kind { kText, kFifo, kLink, kFolder };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;  // the file's, or the link's target
  };
  const std::vector<Case> cases = {
      {"a FIFO", kFifo, ""},
      {"a link to a mark", kLink, real},
      {"a link to a mark of this work folder", kLink, own},
      {"a link that leads nowhere", kLink, m_base + "/nowhere"},
      {"a folder", kFolder, ""},
      {"garbage", kText, "garbage\n"},
      {"an empty file", kText, ""},
      {"the first line alone", kText, kMarkFirstLine},
      {"a relative work folder", kText, std::string(kMarkFirstLine) + "work\n"},
      {"two work folders", kText, std::string(kMarkFirstLine) + m_work + "\n" + m_work + "\n"},
      {"no end of line", kText, std::string(kMarkFirstLine) + m_base + "/elsewhere"},
      {"an id that is not one", kText, std::string(kMarkFirstLine) + m_work + "\nwork folder id " + m_work + "\n"},
      {"a line after the id", kText,
       std::string(kMarkFirstLine) + m_base + "/elsewhere\nwork folder id 1.2\nwork folder id 1.2\n"},
      {"too long", kText, std::string(kMarkFirstLine) + m_base + "/" + std::string(9000, 'x') + "\n"},
  };
  const uid_t uid = std::get<0>(GetParam());
  for (size_t i = std::get<1>(GetParam()); i < cases.size(); i += 2) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " as user " + std::to_string(uid));
    switch (c.kind) {
      case kText:
        std::ofstream(mark) << c.text;
        break;
      case kFifo:
        ASSERT_EQ(0, ::mkfifo(mark.c_str(), 0644));
        break;
      case kLink:
        ASSERT_EQ(0, ::symlink(c.text.c_str(), mark.c_str()));
        break;
      case kFolder:
        fs::create_directory(mark);
        std::ofstream(mark + "/inside") << "a person's";
        break;
    }
    GiveTo(uid);
    const auto before = Listing();
    Start as;
    as.uid = uid;
    const HostRun r = Host(Args(scenario), as);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath " + shared + ": " + mark)) << r.output;
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
    std::error_code ec;
    fs::remove_all(mark, ec);
  }
}

INSTANTIATE_TEST_SUITE_P(RollbackOwnership, NotAMarkTest,
                         ::testing::Combine(::testing::ValuesIn(kUsers), ::testing::Values(size_t{0}, size_t{1})));

// A run killed before its job is put back by the next run however that one
// reaches the work folder: through a link to it (and killed through the link,
// recovered by its own path), as "." from inside it, by a relative path, and
// after the folder was renamed. Everything is as before, byte for byte: the
// registry file, the store's database, the mount-path folders and their
// data, and an absolute mount path outside the work folder, its mark removed.
// What a run set aside from a folder outside the work folder lies in the work
// folder's set-aside folder and comes back by a rename: after the work folder
// was moved onto another file system the recovery leaves it set aside and
// says to move the work folder back, and once it is back everything is.
TEST_F(RollbackOwnershipTest, AWorkFolderMovedOntoAnotherFileSystemIsToldToMoveBack) {
  const std::string other = m_base + "-other";
  const OwnTmpfs mounted(other, "size=256m");
  if (!mounted.mounted()) GTEST_SKIP() << "cannot mount a file system here (not root)";
  const std::string outside = m_base + "/outside";
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(outside)}}), "outside.json");
  const HostRun first = Host(ArgsIn(scenario, m_work));
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string refused = RefusedScenario();
  ClearLogs();
  const auto before = Listing();
  const auto outsideBefore = ListTree(outside);
  Killed(ArgsIn(scenario, m_work), m_work, 0);
  ASSERT_TRUE(fs::exists(m_work + "/" + kAside + "/journal"));
  const std::string moved = other + "/work";
  const auto move = [](const std::string& from, const std::string& to) {
    return std::system(("mv " + from + " " + to).c_str());
  };
  ASSERT_EQ(0, move(m_work, moved));
  const HostRun r = Host(ArgsIn(refused, moved));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("on different file systems now")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("move the work folder back onto the file system of " + outside))
      << r.output;
  EXPECT_TRUE(fs::exists(moved + "/" + kAside + "/journal")) << r.output;
  EXPECT_TRUE(fs::exists(outside + "/" + kMark)) << r.output;
  ASSERT_EQ(0, move(moved, m_work));
  Recover(refused, m_work);
  EXPECT_EQ("", Changes(before, Listing()));
  EXPECT_EQ("", Changes(outsideBefore, ListTree(outside)));
  EXPECT_FALSE(fs::exists(outside + "/" + kMark));
}

// Each scenario in a process of its own: the auxiliary copy to a folder
// outside the work folder (0), the store generated afresh over the kept one (1).
class HoweverReachedTest : public RollbackOwnershipTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HoweverReachedTest, AKilledRunIsPutBackHoweverItsWorkFolderIsReached) {
  const std::string outside = m_base + "/outside";
  const std::string link = m_base + "/link";
  const std::string renamed = m_base + "/work-renamed";
  ASSERT_EQ(0, ::symlink(m_work.c_str(), link.c_str()));
  const std::string refused = RefusedScenario();
  // Each scenario as it runs in the work folder, and as it runs through a
  // link to it, where a run empties no folder (it writes only its own).
  struct Scenario {
    std::string direct, throughLink;
  };
  const std::vector<Scenario> scenarios = {
      {WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(outside)}}), "outside.json"),
       WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(outside)},
                                                      {"/copies/1/mountPath", "\"new/secondary\""},
                                                      {"/copies/2/mountPath", "\"new/offsite\""}}),
                     "outside-link.json")},
      // A store generated afresh over the kept store 5: its database is set aside.
      {WriteScenario(Edited(Example("ddbverf-phase3.json"), {{"/job/storeId", "5"}}), "store.json"),
       WriteScenario(Edited(Example("ddbverf-phase3.json"), {{"/job/storeId", "5"}, {"/copies/0/mountPath", "\"new/dedup\""}}),
                     "store-link.json")},
  };
  enum Way { kLink, kAbsolute, kDot, kRelative, kRenamed };
  struct Case {
    const char* name;
    bool killedThroughLink;
    Way recovered;
  };
  const std::vector<Case> cases = {
      {"killed through a link, recovered by the folder's path", true, kAbsolute},
      {"recovered through a link", false, kLink},
      {"recovered as . from inside the folder", false, kDot},
      {"recovered by a relative path", false, kRelative},
      {"recovered after the folder was renamed", false, kRenamed},
  };
  const auto recover = [&](Way way) {
    switch (way) {
      case kLink:
        return Host(ArgsIn(refused, link));
      case kAbsolute:
        return Host(ArgsIn(refused, m_work));
      case kDot:
        return RunHostArgs({"run", refused, "--work", ".", "--lib", kLib}, {}, m_work);
      case kRelative:
        return RunHostArgs({"run", refused, "--work", "work", "--lib", kLib}, {}, m_base);
      case kRenamed: {
        fs::rename(m_work, renamed);
        const HostRun r = Host(ArgsIn(refused, renamed));
        fs::rename(renamed, m_work);
        return r;
      }
    }
    return HostRun{-1, ""};
  };
  ClearLogs();
  const auto before = Listing();
  const Scenario& both = scenarios.at(GetParam());
  for (const Case& c : cases) {
    const std::string& scenario = c.killedThroughLink ? both.throughLink : both.direct;
    // Killed by the file-size limit, then once the journal holds half the
    // records the limit's run wrote.
    size_t records = 0;
    for (int round = 0; round < 2; ++round) {
      const size_t at = round == 0 ? 0 : std::max<size_t>(2, records / 2);
      SCOPED_TRACE(fs::path(scenario).filename().string() + ", " + c.name + ", killed at record " +
                   std::to_string(at));
      Killed(ArgsIn(scenario, c.killedThroughLink ? link : m_work), m_work, at);
      if (round == 0) records = JournalOf(m_work).size();
      ASSERT_TRUE(fs::exists(m_work + "/" + kAside + "/journal"));
      const HostRun r = recover(c.recovered);
      EXPECT_EQ(2, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath logs is the host's own logs")) << r.output;
      EXPECT_EQ("", Changes(before, Listing())) << r.output;
      EXPECT_FALSE(fs::exists(outside + "/" + kMark)) << r.output;
    }
    std::error_code ec;
    fs::remove_all(m_work + "/new", ec);
  }
}

INSTANTIATE_TEST_SUITE_P(RollbackOwnership, HoweverReachedTest, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param == 0 ? "AuxCopyOutside" : "StoreOverTheKeptOne");
                         });

// The journal names the work folder's entries relative to it: a relative
// name that climbs out of it is not one the host writes, and is refused
// with what the folder holds and how to put it back, touching nothing.
TEST_F(RollbackOwnershipTest, AJournalNameThatClimbsOutOfTheWorkFolderIsRefused) {
  const std::string aside = m_work + "/" + kAside;
  ASSERT_EQ(0, ::mkdir(aside.c_str(), 0700));
  std::ofstream(aside + "/1") << "set aside";
  std::string journal;
  for (const Record& r : {Record{"move", "../outside/notes.txt", std::string(kAside) + "/1"}})
    journal += r.verb + '\0' + r.path + '\0' + r.arg + '\0';
  std::ofstream(aside + "/journal") << journal;
  ASSERT_EQ(0, ::chmod((aside + "/journal").c_str(), 0600));
  const std::string refused = RefusedScenario();
  const auto before = Listing();
  const HostRun r = Host(Args(refused));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(aside + " holds what a run of zr-ods-host")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(move ../outside/notes.txt) is not one zr-ods-host writes"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("move back by hand what is wanted")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
}

// A work folder removed and made anew at the same path is another folder:
// the mark a killed run of the old one left in a folder outside it is not
// the new one's, and the refusal does not send the person to run in the
// very folder they ran in (which cannot put it back), but says that the
// mark's work folder is not the one there now.
TEST_F(RollbackOwnershipTest, AMarkOfAWorkFolderMadeAnewAtItsPathIsNotTakenForTheNewOnes) {
  const std::string outside = m_base + "/outside";
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/1/mountPath", Quoted(outside)}}), "outside.json");
  Killed(Args(scenario), m_work, 0);
  ASSERT_TRUE(fs::exists(outside + "/" + kMark));
  fs::remove_all(m_work);
  ASSERT_TRUE(fs::create_directory(m_work));
  const auto before = Listing();
  const HostRun r = Host(Args(scenario));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("copies[1].mountPath " + outside + ": a run of zr-ods-host in a work "
                                              "folder that was at " + fs::canonical(m_work).string() +
                                              " was stopped before its job"))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("run zr-ods-host in " + fs::canonical(m_work).string() + " first"))
      << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
}

// A work folder renamed after a run of it was killed writing into a folder
// outside it: a run of another work folder that would use that folder is
// refused, saying that the killed run's work folder may have been moved or
// renamed, by the id it keeps, and that a run in it wherever it stands puts
// the folder back; it never advises removing the mark while the work folder
// may stand elsewhere, also when a folder stands at the old path. The run in
// the renamed folder puts everything back, and the other run then goes on.
TEST_F(RollbackOwnershipTest, AWorkFolderRenamedAfterAKilledRunIsToldToRunWhereItStandsNow) {
  const std::string outside = m_base + "/outside";
  const std::string w1 = m_base + "/w1";
  const std::string renamed = m_base + "/work-renamed";
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(outside)}}), "outside.json");
  const std::string refused = RefusedScenario();
  ClearLogs();
  const std::string id = KeptId(m_work);
  ASSERT_FALSE(id.empty());
  const std::string was = fs::canonical(m_work).string();
  const auto before = Listing();
  Killed(Args(scenario), m_work, 0);
  ASSERT_EQ(MarkOf(m_work), ReadText(outside + "/" + kMark));
  fs::rename(m_work, renamed);
  const auto left = Listing();
  struct Case {
    const char* name;
    bool folderAtOldPath;
    std::string there;
  };
  const std::vector<Case> cases = {
      {"nothing at the old path", false, "no folder stands at " + was + " now"},
      {"another folder at the old path", true, "the folder at " + was + " now is another one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folderAtOldPath) {
      ASSERT_TRUE(fs::create_directory(m_work));
    }
    const HostRun r = Host(ArgsIn(scenario, w1));
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath " + outside + ": a run of zr-ods-host in a work "
                                                "folder that was at " + was + " was stopped before its job"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.there + ": that work folder may have been moved or renamed (it is "
                                                "known by its id " + id + ", which it keeps in its .zr-ods-host-id): "
                                                "running zr-ods-host in it wherever it stands now puts this folder "
                                                "back; remove that file only if that work folder was deleted"))
        << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("if the work folder is gone")) << r.output;
    if (c.folderAtOldPath) {
      ASSERT_TRUE(fs::is_empty(m_work)) << r.output;
    }
    std::error_code ec;
    fs::remove(m_work, ec);
    EXPECT_EQ("", Changes(left, Listing())) << r.output;
  }
  Recover(refused, renamed);
  EXPECT_FALSE(fs::exists(outside + "/" + kMark));
  fs::rename(renamed, m_work);
  EXPECT_EQ("", Changes(before, Listing()));
  const HostRun after = Host(ArgsIn(scenario, w1));
  EXPECT_EQ(0, after.exitCode) << after.output;
}

// What a run recorded before work folders kept ids names its work folder by
// inode and birth time. A journal and a mark of that form, left by a run
// killed before its job in a work folder that keeps no id, are this work
// folder's: its next run, which gives it an id, puts everything back as it
// was. A mark of that form alone is taken by its next run for its own, and
// goes with that run's.
TEST_F(RollbackOwnershipTest, AJournalAndAMarkOfTheOldFormAreThisWorkFoldersOwn) {
  const std::string outside = m_base + "/outside";
  const std::string mark = outside + "/" + kMark;
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(outside)}}), "outside.json");
  const std::string refused = RefusedScenario();
  ClearLogs();
  fs::remove(m_work + "/.zr-ods-host-id");
  const auto before = Listing();
  Killed(Args(scenario), m_work, 0);
  ASSERT_TRUE(fs::exists(mark));
  // As a host before ids left them.
  const std::string old = OldFormId(m_work);
  const std::string oldMark = kMarkFirstLine + fs::canonical(m_work).string() + "\nwork folder id " + old + "\n";
  std::string journal;
  bool named = false;
  for (const Record& r : JournalOf(m_work)) {
    if (r.verb == "id-made") continue;
    named = named || r.verb == "work-id";
    journal += r.verb + '\0' + r.path + '\0' + (r.verb == "work-id" ? old : r.arg) + '\0';
  }
  ASSERT_TRUE(named);
  std::ofstream(m_work + "/" + kAside + "/journal", std::ios::trunc | std::ios::binary) << journal;
  std::ofstream(mark, std::ios::trunc) << oldMark;
  fs::remove(m_work + "/.zr-ods-host-id");
  const HostRun r = Recover(refused, m_work);
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  EXPECT_FALSE(fs::exists(mark)) << r.output;

  std::ofstream(mark) << oldMark;
  const HostRun own = Host(Args(scenario));
  EXPECT_EQ(0, own.exitCode) << own.output;
  EXPECT_FALSE(fs::exists(mark)) << own.output;
}

// A run as another user killed before its job: a run as root in the same
// work folder is refused, naming that user by name and uid and telling to
// run as them there; the run as that user then puts everything back.
TEST_F(RollbackOwnershipTest, ALeftoverOfAnotherUsersRunNamesThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string killed = WriteScenario(Example("auxcopy.json"), "killed.json");
  const std::string refused = RefusedScenario();
  ClearLogs();
  GiveTo(65534);
  const auto before = Listing();
  Killed(Args(killed), m_work, 0, 65534);
  const auto left = Listing();
  const HostRun r = Host(Args(refused));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(uid 65534)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("run zr-ods-host as that user with this work folder")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("remove it")) << r.output;
  EXPECT_EQ("", Changes(left, Listing())) << r.output;
  Recover(refused, m_work, 65534);
  EXPECT_EQ("", Changes(before, Listing()));
}

// A set-aside folder in a folder outside the work folder that no mark claims
// (what a run stopped before its job set aside there, its work folder gone
// since) is refused in the plan, naming it and what it holds, before
// anything is written; an empty one of this user's (a run killed between
// making and recording it) is taken over.
TEST_F(RollbackOwnershipTest, AnAsideFolderNoMarkClaimsIsRefusedBeforeAnythingIsWritten) {
  const std::string outside = m_base + "/outside";
  const std::string aside = outside + "/" + kAside;
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(outside)}}), "outside.json");
  fs::create_directory(aside);
  ASSERT_EQ(0, ::chmod(aside.c_str(), 0700));
  std::ofstream(aside + "/1") << "what a run set aside";
  const auto before = Listing();
  const HostRun r = Host(Args(scenario));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("copies[0].mountPath " + outside + ": " + aside +
                          " holds what a run of zr-ods-host stopped before its job set aside from this folder"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("move back by hand what is wanted, then remove " + aside)) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  fs::remove(aside + "/1");
  const HostRun empty = Host(Args(scenario));
  EXPECT_EQ(0, empty.exitCode) << empty.output;
}

// A rollback cuts back only the run's own log files: a person's file in
// logs, and output a shell appends there, keep what was added to them while
// the killed run stood in its write step.
TEST_F(RollbackOwnershipTest, ARollbackLeavesOtherFilesInLogsAsTheyAre) {
  const std::string killed = WriteScenario(Example("auxcopy.json"), "killed.json");
  ClearLogs();
  const std::string refused = RefusedScenario();
  const std::vector<std::string> files = {"logs/notes.txt", "logs/out.txt"};
  for (const std::string& f : files) std::ofstream(m_work + "/" + f) << "before the run\n";
  const auto before = Listing();
  Started s = StartHost(Args(killed), [] {
    Start how;
    how.fileSizeLimit = kLimit;
    how.killedByLimit = true;
    return how;
  }());
  // Appended to once the run has noted what logs holds (and gone on to the
  // database folder), before it is killed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (!HasRecord(m_work, "names-sidb", "sidb") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  for (const std::string& f : files) std::ofstream(m_work + "/" + f, std::ios::app) << "added meanwhile\n";
  const int code = s.Finish();
  ASSERT_TRUE(code == 128 + SIGXFSZ) << code << "\n" << s.output;
  ASSERT_EQ(std::string::npos, s.output.find("SubmitJob")) << s.output;
  auto expected = before;
  const auto now = Listing();
  for (const std::string& f : files) expected["work/" + f] = now.at("work/" + f);
  Recover(refused, m_work);
  EXPECT_EQ("", Changes(expected, Listing()));
  for (const std::string& f : files) EXPECT_EQ("before the run\nadded meanwhile\n", ReadText(m_work + "/" + f));
}

// A log that rotated during a killed run is turned back by the next run, also
// when the file system gave the run's new log the number of the oldest log
// the rotation dropped (ext4 hands out a freed number again at once): the
// journal then names that number for both the dropped log and, now, the new
// one. The log as it was before the run is back under its name; the dropped
// text cannot come back. The journal is written here as the run writes it.
TEST_F(RollbackOwnershipTest, ALogThatRotatedIntoAReusedFileNumberIsTurnedBack) {
  const std::string logs = m_work + "/logs";
  ClearLogs();
  std::ofstream(logs + "/a.log") << "before the run\n";
  std::ofstream(logs + "/a.log.1") << "older\n";
  // A file as the journal names it: its inode and birth time.
  const auto id = [](const std::string& path) {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) return std::string();
    const unsigned long long born =
        (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec * 1000000000ull + sx.stx_btime.tv_nsec : 0;
    return std::to_string(sx.stx_ino) + "." + std::to_string(born);
  };
  const std::string logId = id(logs + "/a.log");
  const std::string olderId = id(logs + "/a.log.1");
  // The file system stamps a file's birth with a coarse clock: the run's new
  // log is born at least one tick after the logs it found, as in a real run.
  const auto born = [](const std::string& fileId) { return fileId.substr(fileId.find('.') + 1); };
  for (int i = 0; i < 10000; ++i) {
    std::ofstream(m_base + "/tick") << "";
    const std::string now = id(m_base + "/tick");
    fs::remove(m_base + "/tick");
    if (born(now) != born(olderId)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The rotation: a.log becomes a.log.1 (the old a.log.1 goes), a new a.log
  // begins, on the number the old a.log.1 had when the file system hands it
  // out again.
  fs::rename(logs + "/a.log", logs + "/a.log.1");
  std::ofstream(logs + "/a.log") << "the killed run's line\n";
  const std::string aside = m_work + "/" + kAside;
  ASSERT_EQ(0, ::mkdir(aside.c_str(), 0700));
  std::string journal;
  for (const Record& r : {Record{"size", "logs/a.log", "15:" + logId}, Record{"size", "logs/a.log.1", "6:" + olderId}})
    journal += r.verb + '\0' + r.path + '\0' + r.arg + '\0';
  {
    std::ofstream(aside + "/journal") << journal;
  }
  ASSERT_EQ(0, ::chmod((aside + "/journal").c_str(), 0600));
  Recover(RefusedScenario(), m_work);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ("before the run\n", ReadText(logs + "/a.log"));
  EXPECT_FALSE(fs::exists(logs + "/a.log.1")) << ReadText(logs + "/a.log.1");
}

// A run of W2 that generates beside W1's data in an absolute folder rewrites
// the record of which work folder made what; killed by the limit and at the
// first record of each kind of its journal, its recovery puts the record back
// byte for byte and leaves W1's data as it was, on the work folder's file
// system and on another (a tmpfs), each in a process of its own.
class RecordOfWhoMadeWhatTest : public RollbackOwnershipTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordOfWhoMadeWhatTest, AKilledRunPutsTheRecordOfWhoMadeWhatBackByteForByte) {
  const bool tmpfs = GetParam();
  const std::string shared = m_base + (tmpfs ? "/tmpfs" : "/plain");
  std::unique_ptr<OwnTmpfs> mounted;
  if (tmpfs) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mounted.reset(new OwnTmpfs(shared, "size=256m"));
    ASSERT_TRUE(mounted->mounted()) << std::strerror(errno);
  } else {
    fs::create_directories(shared);
  }
  const std::string s = shared + "/S";
  const std::string w1 = m_base + "/w1";
  const std::string w2 = m_base + "/w2";
  const std::string first =
      WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(s)}}), "first.json");
  const std::string beside = WriteScenario(
      Edited(Example("auxcopy.json"),
             {{"/copies/0/mountPath", Quoted(s)}, {"/streams/0/reader", "11"}, {"/streams/1/reader", "12"}}),
      "beside2.json");
  const HostRun made = Host(ArgsIn(first, w1), Start());
  ASSERT_EQ(0, made.exitCode) << made.output;
  const std::string record = ReadText(s + "/.zr-ods-host-output");
  ASSERT_FALSE(record.empty());
  const auto before = ListTree(s);
  Killed(ArgsIn(beside, w2), w2, 0);
  const std::vector<Record> journal = JournalOf(w2);
  ASSERT_GE(journal.size(), 3u);
  // Killed by the limit (0), then once the journal holds the first record of
  // each kind, and all of them. A later record of a kind already met is
  // undone by the same step as the first, on an entry of the same sort (a
  // file set aside, a size to cut back, a folder made): killing after it
  // leaves nothing the kill after the first did not. The last record stands
  // for a run killed with its whole journal written.
  std::vector<size_t> killAt = {0};
  std::set<std::string> kinds;
  for (size_t r = 0; r < journal.size(); ++r)
    if (kinds.insert(journal[r].verb).second) killAt.push_back(r + 1);
  if (killAt.back() != journal.size()) killAt.push_back(journal.size());
  for (const size_t at : killAt) {
    SCOPED_TRACE("killed at record " + std::to_string(at));
    if (at > 0) Killed(ArgsIn(beside, w2), w2, at);
    // The next run of W2, refused for W1's data, puts back what the killed one left.
    const HostRun r = Host(ArgsIn(first, w2), Start());
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_EQ(record, ReadText(s + "/.zr-ods-host-output"));
    EXPECT_EQ("", Changes(before, ListTree(s)));
  }
}

INSTANTIATE_TEST_SUITE_P(RollbackOwnership, RecordOfWhoMadeWhatTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnATmpfs" : "OnTheWorkFoldersFileSystem");
                         });

// The run that finishes a killed run's leftover says so before anything else:
// how many of the entries it had set aside came back, and into which
// folders; a run that finds none says nothing of it.
TEST_F(RollbackOwnershipTest, TheRunThatPutsBackAKilledRunsLeftoverSaysHowManyEntriesAndWhere) {
  Killed(ArgsIn(WriteScenario(Example("auxcopy.json")), m_work), m_work, 0);
  const fs::path real = fs::canonical(m_work);
  size_t setAside = 0;
  std::set<std::string> folders;
  for (const Record& r : JournalOf(m_work)) {
    if (r.verb != "move" && r.verb != "move-mount" && r.verb != "copy") continue;
    const fs::path aside = fs::path(r.arg).is_absolute() ? fs::path(r.arg) : real / r.arg;
    if (!fs::exists(fs::symlink_status(aside))) continue;
    ++setAside;
    const fs::path path = fs::path(r.path).is_absolute() ? fs::path(r.path) : real / r.path;
    folders.insert(path.lexically_normal().parent_path().string());
  }
  // The earlier run's copies 2 and 3 were emptied, set aside whole.
  ASSERT_GE(setAside, 2u);
  const HostRun r = Recover(RefusedScenario(), m_work);
  const std::string line = "Recovered  : an earlier run here was stopped before its job and is undone: put back " +
                           std::to_string(setAside) + " entries it had set aside, in ";
  const size_t at = r.output.find(line);
  ASSERT_NE(std::string::npos, at) << r.output;
  const std::string named = r.output.substr(at + line.size(), r.output.find('\n', at) - at - line.size());
  for (const std::string& f : folders) EXPECT_NE(std::string::npos, named.find(f)) << f << "\n" << r.output;
  EXPECT_EQ(std::string::npos, Recover(RefusedScenario(), m_work).output.find("Recovered")) << r.output;
}


}  // namespace
}  // namespace earlier_run
