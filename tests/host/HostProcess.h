// Runs zr-ods-host as a separate process on a scenario and collects what it
// printed. The platform clock's scale comes from the scenario, never from the
// test's environment; the named locks are the run's own, in its work folder,
// so that host runs of parallel tests on the same store ids never share them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct HostRun {
  int exitCode;
  std::string output;
};

// With `seconds`, a run still going then is killed with its children
// (exit code 124 or 137): a hang fails the test instead of holding it.
inline HostRun RunHost(const std::string& scenario, const std::string& work, int seconds = 0) {
  const std::string bound = seconds > 0 ? "timeout -k 10 " + std::to_string(seconds) + " " : std::string();
  const std::string command = bound + "env -u ZR_TIME_SCALE -u ZR_LOCK_DIR " + std::string(ZR_HOST_PROGRAM) + " run " +
                              scenario + " --work " + work + " --lib " + ZR_SYSTEM_LIBRARY + " 2>&1";
  HostRun result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) result.output += buffer;
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// This test process's own scratch folder, made on first use; the test
// program removes it with all it holds when the process's tests end, failed
// ones too (process_leftovers.cpp).
inline std::string ProcessScratch() {
  const std::string dir = "/tmp/zr-host-test-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// The whole text of the file at `path` (empty when it cannot be read).
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
