// What a test process of the host's tests leaves goes when its tests end,
// failed ones too: its scratch folder (ProcessScratch), and what the host
// runs it killed left in /dev/shm. A run that ends removes its idle signal
// itself; one killed cannot. Such idle signals are found by a listing before
// and after: one that came meanwhile and whose lock is free is a killed
// run's; one whose lock a run holds is a run's still going (another test's,
// in parallel) and stays.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/StartedHost.h"

namespace {

class ProcessLeftovers : public ::testing::Environment {
 public:
  void SetUp() override { m_before = earlier_run::IdleSignalNames(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(ProcessScratch(), ec);
    earlier_run::RemoveIdleSignalsLeftSince(m_before);
  }

 private:
  std::set<std::string> m_before;
};

::testing::Environment* const kProcessLeftovers = ::testing::AddGlobalTestEnvironment(new ProcessLeftovers);

}  // namespace
