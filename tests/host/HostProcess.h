// Runs zr-ods-host as a separate process on a scenario and collects what it
// printed. The platform clock's scale comes from the scenario, never from the
// test's environment; the named locks are the run's own, in its work folder,
// so that host runs of parallel tests on the same store ids never share them.
#pragma once

#include <dirent.h>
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

// The idle semaphore's file (/dev/shm/sem.zr-ods-idle-...) of the running
// host `pid`, or "" when it has none: its name is drawn at random, so a test
// that kills a host learns it from the process, while it runs, by the lock
// file the host holds open beside it (the C library maps the semaphore under
// a name of its own).
inline std::string IdleSemaphoreOf(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = "/dev/shm/zr-ods-idle-";
  const std::string suffix = ".lock";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return "";
  std::string found;
  while (const struct dirent* e = ::readdir(dir)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() + suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found = "/dev/shm/sem." + path.substr(std::string("/dev/shm/").size(),
                                            path.size() - std::string("/dev/shm/").size() - suffix.size());
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The lock file its run holds while the semaphore `semaphoreFile` stands.
inline std::string IdleLockOf(const std::string& semaphoreFile) {
  const std::string prefix = "/dev/shm/sem.";
  return "/dev/shm/" + semaphoreFile.substr(prefix.size()) + ".lock";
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
