// The host program runs a scenario end to end as a separate process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

struct RunResult {
  int exitCode;
  std::string output;
};

RunResult RunHost(const std::string& scenario, const std::string& work) {
  std::string command = std::string(ZR_HOST_PROGRAM) + " run " + scenario + " --work " + work + " --lib " +
                        ZR_SYSTEM_LIBRARY + " 2>&1";
  RunResult result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) result.output += buffer;
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string WorkDir(const char* name) {
  return std::string("/tmp/zr-host-test-") + name + "-" + std::to_string(getpid());
}

TEST(HostProgram, AuxCopyScenarioIsAccepted) {
  RunResult r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json", WorkDir("auxcopy"));
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("accepted (status 0)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("host value 360")) << r.output;
}

TEST(HostProgram, MissingScenarioFailsCleanly) {
  RunResult r = RunHost("/nonexistent/scenario.json", WorkDir("missing"));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("cannot open")) << r.output;
}

}  // namespace
