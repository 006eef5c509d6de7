// The fixture of the tests that kill a run while it generates and have the
// next run recover what it left: a scratch folder with the folder T in it
// (m_t, which each test's SetUp names), disks mounted for the test
// (m_disks), and the runs that go, are killed and are refused there. The
// idle signals killed runs leave go when the test ends.
#pragma once

#include <set>
#include <string>

#include "tests/host/LoopDisks.h"
#include "tests/host/StartedHost.h"

namespace earlier_run {

const char kAside[] = ".zr-ods-host-aside";
const char kMark[] = ".zr-ods-host-unfinished";

class KilledRunTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    m_idleBefore = IdleSignalNames();
  }
  void TearDown() override {
    m_disks.Clear();
    // A killed run leaves its idle signal when no run came after it.
    for (const std::string& name : IdleSignalNames())
      if (m_idleBefore.count(name) == 0) RemoveIdleSignalIfStale(name);
    ScratchTest::TearDown();
  }

  // A scenario whose plan is refused (a mount path in the host's own logs):
  // a run of it only finishes what a killed run left.
  std::string Refused() {
    const std::string path = m_base + "/refused.json";
    std::ofstream(path) << Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", "\"logs\""}}).dump(2);
    return path;
  }
  static HostRun Run(const std::string& scenario, const std::string& work) {
    return Host({"run", scenario, "--work", work, "--lib", kLib});
  }
  // The earlier runs' logs go, so that only the sample data passes the
  // file-size limit Kill sets.
  static void ClearLogs(const std::string& work) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work + "/logs", ec)) fs::remove(e.path(), ec);
  }
  // A run of `scenario` in `work` that goes, its logs then cleared (so that
  // Kill's limit stops only a later run's sample data).
  static void FirstRun(const std::string& scenario, const std::string& work) {
    const HostRun first = Run(scenario, work);
    ASSERT_EQ(0, first.exitCode) << first.output;
    ClearLogs(work);
  }
  // A run of `scenario` in `work` killed while it generates, past its
  // set-aside and before its job (KillWhileGenerating); its process id.
  static pid_t Kill(const std::string& scenario, const std::string& work) { return KillWhileGenerating(scenario, work); }
  // The journal of the killed run in `work` as a run stopped after its job
  // was submitted leaves it.
  static void Submitted(const std::string& work) {
    std::ofstream(work + "/" + kAside + "/journal", std::ios::app) << std::string("submitted\0\0\0", 12);
  }

  std::string m_t;
  LoopDisks m_disks;

 private:
  std::set<std::string> m_idleBefore;
};

}  // namespace earlier_run
