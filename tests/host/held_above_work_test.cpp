// A run holds the folders above its work folder shared: a run never works
// inside a folder another run holds (its work folder, or an absolute mount
// path it writes), nor takes a folder that holds a running run's work folder
// for its own, and a refusal names the folder the other run uses; and a run
// still writes into a folder its own work folder lies in.
#include <sys/inotify.h>

#include <cstdlib>
#include <functional>

#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

class HeldAboveWorkTest : public HostRunTest {
 protected:
  // A scenario of examples/auxcopy.json whose first copy's mount path is `mountPath`.
  std::string AuxCopyInto(const std::string& mountPath, const std::string& name, const char* timeScale = "1") {
    return WriteScenario(Edited(Example("auxcopy.json"),
                                {{"/copies/0/mountPath", "\"" + mountPath + "\""}, {"/timeScale", timeScale}}),
                         name);
  }
  // Stops the started host and waits until every thread of it has stopped:
  // nothing of it changes while a test looks.
  static void Stop(const Started& host) {
    ::kill(host.pid, SIGSTOP);
    int status = 0;
    while (::waitpid(host.pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }
  std::vector<std::string> ArgsIn(const std::string& scenario, const std::string& work) {
    return {"run", scenario, "--work", work, "--lib", kLib};
  }
  // The names made in the folder `folder` while `run` ran, each followed by
  // a space, however briefly they stood.
  static std::string MadeIn(const std::string& folder, const std::function<void()>& run) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "cannot watch " << folder;
      if (watch >= 0) ::close(watch);
      return "";
    }
    run();
    alignas(struct inotify_event) char events[8192];
    std::string made;
    for (ssize_t n; (n = ::read(watch, events, sizeof(events))) > 0;)
      for (char* e = events; e < events + n; e += sizeof(struct inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
        if (reinterpret_cast<inotify_event*>(e)->len > 0) made += std::string(reinterpret_cast<inotify_event*>(e)->name) + " ";
    ::close(watch);
    return made;
  }
};

// While a run works in area/running (its absolute mount path outside/abs), a
// run whose work folder lies in either is refused at once (before its plan)
// naming --work, the held folder and what the other run uses it as; so is
// one that would hold area, the folder above the running run's work folder,
// as its work folder, and one that would write into outside, which holds the
// running run's mount path, naming that folder. A mount path that holds the
// running run's work folder is another work folder's, whether its run runs
// or not. Each changes nothing. Once the run ended, runs there one after the
// other work, but for a folder in or above the other work folder.
TEST_F(HeldAboveWorkTest, AWorkFolderInsideAHeldFolderAndAFolderAboveARunningRunsAreRefused) {
  const std::string area = m_base + "/area";
  const std::string running = area + "/running";
  const std::string outside = m_base + "/outside";
  const std::string abs = outside + "/abs";
  fs::create_directories(area);
  const std::string slow = AuxCopyInto(abs, "slow.json", "0.2");
  const std::string plain = WriteScenario(Example("auxcopy.json"), "plain.json");
  const std::string intoArea = AuxCopyInto(area, "into-area.json");
  const std::string intoOutside = AuxCopyInto(outside, "into-outside.json");
  // Stopped in its job, so that it still runs however long the others take
  // to come to their holds on a busy machine.
  Started first = StartHost(ArgsIn(slow, running));
  ASSERT_TRUE(first.WaitFor("Launch")) << first.output;
  Stop(first);
  struct Case {
    std::string scenario;
    std::string work;
    std::string says;
    int after;               // the exit status once the run ended
    std::string saysAfter;   // and what a refusal then says
  };
  const std::string inRunning = "it lies in the work folder " + running + " (it keeps " + running + "/.zr-ods-host-id)";
  const std::string holdsRunning = "it holds the work folder " + running + " (it keeps " + running + "/.zr-ods-host-id)";
  const std::vector<Case> cases = {
      {plain, running + "/sub",
       "--work " + running + "/sub: it lies in " + running +
           ", which another run of zr-ods-host holds (it uses it as its work folder)",
       2, "--work " + running + "/sub: " + inRunning},
      {intoOutside, m_work,
       "copies[0].mountPath " + outside + ": another run of zr-ods-host uses " + abs +
           ", which lies in this folder, as a folder it writes, and holds this folder while it runs",
       0, ""},
      {plain, abs + "/w",
       "--work " + abs + "/w: it lies in " + abs +
           ", which another run of zr-ods-host holds (it uses it as a folder it writes)",
       0, ""},
      {plain, area, "--work " + area + ": another run of zr-ods-host holds this work folder", 2,
       "--work " + area + ": " + holdsRunning},
      {intoArea, m_work, "copies[0].mountPath " + area + ": " + holdsRunning, 2,
       "copies[0].mountPath " + area + ": " + holdsRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    const auto before = Listing();
    const HostRun r = Host(ArgsIn(c.scenario, c.work));
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.says)) << r.output;
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
  }
  ::kill(first.pid, SIGCONT);
  EXPECT_EQ(0, first.Finish()) << first.output;
  for (const Case& c : cases) {
    SCOPED_TRACE("after the run: " + c.work);
    const auto before = Listing();
    const HostRun r = Host(ArgsIn(c.scenario, c.work));
    EXPECT_EQ(c.after, r.exitCode) << r.output;
    if (c.after == 0) continue;
    EXPECT_NE(std::string::npos, r.output.find(c.saysAfter)) << r.output;
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
  }
}

// A run whose absolute mount path holds its own work folder writes there, also
// from the phases of job.phases (each a process of its own under the
// command's hold); while it does, it holds that folder whole, and a run whose
// work folder lies in it is refused.
TEST_F(HeldAboveWorkTest, ARunWritesIntoAFolderItsOwnWorkFolderLiesIn) {
  const std::string store = m_base + "/store";
  fs::create_directories(store);
  const std::string phases =
      WriteScenario(Edited(Example("ddbverf-all-phases.json"), {{"/copies/0/mountPath", "\"" + store + "\""}}),
                    "phases.json");
  const HostRun all = Host(ArgsIn(phases, store + "/w"));
  EXPECT_EQ(1, all.exitCode) << all.output;  // every phase runs; chunk 3 is left bad
  EXPECT_NE(std::string::npos,
            all.output.find("Phases     : 1 failed (1 of 8 chunks found bad (3), though the phase reported success), 2 failed (1 of 8 chunks found bad (3), though the phase reported success), 3 succeeded, 4 succeeded"))
      << all.output;

  const std::string area = m_base + "/area";
  fs::create_directories(area);
  const std::string slow = WriteScenario(
      Edited(Example("ddbverf-phase3.json"), {{"/copies/0/mountPath", "\"" + area + "\""}, {"/timeScale", "0.2"}}),
      "slow.json");
  Started first = StartHost(ArgsIn(slow, area + "/w"));
  ASSERT_TRUE(first.WaitFor("Launch")) << first.output;
  Stop(first);
  const std::string plain = WriteScenario(Example("auxcopy.json"), "plain.json");
  const auto before = Listing();
  const HostRun r = Host(ArgsIn(plain, area + "/w2"));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("it lies in " + area + ", which another run")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  ::kill(first.pid, SIGCONT);
  EXPECT_EQ(0, first.Finish()) << first.output;
}

// A copy of a work folder (cp -a) keeps the same id but is another folder
// with its own copies: a run in the original never takes a folder in the
// copy for its own, and refuses it as it refuses any other work folder's.
TEST_F(HeldAboveWorkTest, ACopyOfAWorkFolderIsAnotherWorkFolder) {
  const std::string copy = m_base + "/copy";
  ASSERT_EQ(0, std::system(("cp -a " + m_work + " " + copy).c_str()));
  ASSERT_EQ(KeptId(m_work), KeptId(copy));
  const std::string into = AuxCopyInto(copy + "/mp-primary", "into-copy.json");
  const auto before = Listing();
  const HostRun r = Host(ArgsIn(into, m_work));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("it lies in the work folder " + copy + " ")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
}

// A copy of a work folder made before a run of the original was killed
// keeps the same id, but the killed run's mark in a folder outside names the
// original by its path: a run in the copy that would write there is refused
// and changes nothing (else it takes the mark for its own, removes it at its
// end, and the original's recovery can no longer put that folder back). The
// original's next run puts it back.
TEST_F(HeldAboveWorkTest, AKilledRunsMarkIsNotACopysOfItsWorkFolder) {
  const std::string abs = m_base + "/abs";
  const std::string into = WriteScenario(
      Edited(Example("auxcopy.json"), {{"/copies/1/mountPath", "\"" + abs + "\""}}), "into-abs.json");
  const std::string refused = WriteScenario(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}),
                                            "refused.json");
  ASSERT_EQ(0, Host(ArgsIn(into, m_work)).exitCode);
  const std::string copy = m_base + "/copy";
  ASSERT_EQ(0, std::system(("cp -a " + m_work + " " + copy).c_str()));
  ClearLogs();
  Start limit;
  limit.fileSizeLimit = kLimit;
  limit.killedByLimit = true;
  const HostRun killed = Host(ArgsIn(into, m_work), limit);
  ASSERT_EQ(128 + SIGXFSZ, killed.exitCode) << killed.output;
  ASSERT_TRUE(fs::exists(abs + "/.zr-ods-host-unfinished"));
  const auto before = Listing();
  const HostRun r = Host(ArgsIn(into, copy));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("copies[1].mountPath " + abs + ": a run of zr-ods-host in the work folder " +
                                             m_work + " was stopped before its job"))
      << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  const HostRun recovered = Host(ArgsIn(refused, m_work));
  EXPECT_EQ(2, recovered.exitCode) << recovered.output;
  EXPECT_NE(std::string::npos, recovered.output.find("Recovered")) << recovered.output;
  EXPECT_FALSE(fs::exists(abs + "/.zr-ods-host-unfinished"));
  EXPECT_FALSE(fs::exists(m_work + "/.zr-ods-host-aside"));
}

// A run refused because its work folder holds another work folder never
// gives its folder an id, not even for a moment: a run killed then would
// leave an id that shuts the other work folder's runs out.
TEST_F(HeldAboveWorkTest, ARunRefusedForTheWorkFolderItHoldsNeverGivesItsFolderAnId) {
  const std::string plain = WriteScenario(Example("auxcopy.json"), "plain.json");
  const auto before = Listing();
  HostRun r;
  const std::string made = MadeIn(m_base, [&] { r = Host(ArgsIn(plain, m_base)); });
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("it holds the work folder " + m_work + " ")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  EXPECT_EQ(std::string::npos, made.find(".zr-ods-host-id")) << made;
}

// A chunk folder the run replaces (generated sample data in an absolute
// source) that holds a work folder is refused before anything is written,
// whoever's it is: the search below a mount path looks at chunk folders
// without listing them, and replacing one would take the work folder with it.
TEST_F(HeldAboveWorkTest, AChunkFolderHoldingAWorkFolderIsNeverReplaced) {
  const std::string src = m_base + "/src";
  const std::string into = AuxCopyInto(src, "into-src.json");
  const HostRun first = Host(ArgsIn(into, m_work));
  ASSERT_EQ(0, first.exitCode) << first.output;
  std::string chunk;
  for (const auto& v : fs::directory_iterator(src))
    if (v.path().filename().string().rfind("V_", 0) == 0)
      for (const auto& c : fs::directory_iterator(v.path())) chunk = c.path().string();
  ASSERT_FALSE(chunk.empty());
  const std::string plain = WriteScenario(Example("auxcopy.json"), "plain.json");
  const HostRun inner = Host(ArgsIn(plain, chunk + "/w"));
  ASSERT_EQ(0, inner.exitCode) << inner.output;
  const auto before = Listing();
  const HostRun again = Host(ArgsIn(into, m_work));
  EXPECT_EQ(2, again.exitCode) << again.output;
  EXPECT_NE(std::string::npos, again.output.find("holds the work folder " + chunk + "/w ")) << again.output;
  EXPECT_EQ("", Changes(before, Listing())) << again.output;
}

// A mount path the run empties goes whole, chunk folders and all: a work
// folder moved or copied into one of its chunk folders, at any depth, is
// refused before anything is written, naming the mount path's key and that
// work folder, and stays.
TEST_F(HeldAboveWorkTest, AnEmptiedMountPathHoldingAWorkFolderInAChunkFolderIsRefused) {
  const std::string plain = WriteScenario(Example("auxcopy.json"), "plain.json");
  const std::string other = m_base + "/other";
  const HostRun made = Host(ArgsIn(plain, other));
  ASSERT_EQ(0, made.exitCode) << made.output;
  std::string chunk;
  for (const auto& v : fs::directory_iterator(m_work + "/mp-primary"))
    if (v.path().filename().string().rfind("V_", 0) == 0)
      for (const auto& c : fs::directory_iterator(v.path())) chunk = c.path().string();
  ASSERT_FALSE(chunk.empty());
  for (const std::string& inner : {chunk + "/w", chunk + "/a/b/w"}) {
    SCOPED_TRACE(inner);
    fs::create_directories(fs::path(inner).parent_path());
    ASSERT_EQ(0, std::system(("cp -a " + other + " " + inner).c_str()));
    const auto before = Listing();
    const HostRun r = Host(ArgsIn(plain, m_work));
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("holds the work folder " + inner + " ")) << r.output;
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
    fs::remove_all(chunk + "/w");
    fs::remove_all(chunk + "/a");
  }
}

// A work folder to be made inside another work folder is refused before it
// is made, not made and removed again: a run killed meanwhile would leave a
// folder there, and the other work folder's runs find it.
TEST_F(HeldAboveWorkTest, AWorkFolderToBeMadeInsideAnotherIsNeverMade) {
  const std::string plain = WriteScenario(Example("auxcopy.json"), "plain.json");
  for (const std::string& inside : {m_work, m_work + "/mp-primary", m_work + "/mp-primary/V_101"}) {
    SCOPED_TRACE(inside);
    const auto before = Listing();
    HostRun r;
    const std::string made = MadeIn(inside, [&] { r = Host(ArgsIn(plain, inside + "/new")); });
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("--work " + inside + "/new: it lies in the work folder " + m_work + " "))
        << r.output;
    EXPECT_EQ("", made);
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
  }
}

}  // namespace
}  // namespace earlier_run
