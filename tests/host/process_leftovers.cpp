// What a test process of the host's tests leaves goes when its tests end,
// failed ones too: its scratch folder (ProcessScratch), and what the host
// runs it killed left in /dev/shm (see ProcessLeftovers.h).

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/ProcessLeftovers.h"

namespace {

namespace fs = std::filesystem;

class ProcessLeftovers : public ::testing::Environment {
 public:
  void SetUp() override { m_before = process_leftovers::IdleEntries(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ProcessScratch(), ec);
    process_leftovers::RemoveNewIdleLeftovers(m_before);
  }

 private:
  std::set<std::string> m_before;
};

::testing::Environment* const kProcessLeftovers = ::testing::AddGlobalTestEnvironment(new ProcessLeftovers);

}  // namespace
