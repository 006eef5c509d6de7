// The host program runs a scenario end to end as a separate process.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"

namespace {

std::string WorkDir(const char* name) {
  return std::string("/tmp/zr-host-test-") + name + "-" + std::to_string(getpid());
}

TEST(HostProgram, AuxCopyScenarioIsAccepted) {
  HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json", WorkDir("auxcopy"));
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("accepted (status 0)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("host value 360")) << r.output;
}

TEST(HostProgram, MissingScenarioFailsCleanly) {
  HostRun r = RunHost("/nonexistent/scenario.json", WorkDir("missing"));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("cannot open")) << r.output;
}

}  // namespace
