// What a test process of the host's tests leaves goes when its tests end,
// failed ones too: its scratch folder (ProcessScratch), and the idle signals
// of the host runs it killed. A run that ends removes its idle signal
// itself; one killed cannot. An idle signal that came meanwhile goes only
// when no run holds its lock, as the next run of its user would judge it: a
// run of another test going on in parallel holds its own.

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/StartedHost.h"

namespace {

namespace fs = std::filesystem;

class ProcessLeftovers : public ::testing::Environment {
 public:
  void SetUp() override { m_before = earlier_run::IdleSignalNames(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ProcessScratch(), ec);
    for (const std::string& name : earlier_run::IdleSignalNames())
      if (m_before.count(name) == 0) earlier_run::RemoveIdleSignalIfStale(name);
  }

 private:
  std::set<std::string> m_before;
};

::testing::Environment* const kProcessLeftovers = ::testing::AddGlobalTestEnvironment(new ProcessLeftovers);

}  // namespace
