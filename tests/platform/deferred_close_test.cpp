// The switch of a compacted file and the background release of the old one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/ZrDeferredClose.h"
#include "platform/sis/SingleInstancerFS.h"
#include "tests/platform/TempDir.h"

namespace {

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SwitchCompactableFileTest, NewFileTakesThePlaceAndTheOldOneIsLetGo) {
  TempDir dir;
  const std::string path = dir.file("SFILE_CONTAINER_001");
  const int before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    std::ofstream(path, std::ios::binary) << "old container " << round;
    std::ofstream(path + ".compact2", std::ios::binary) << "compacted " << round;
    CFSInitParams params;
    ASSERT_FALSE(SingleInstancer_FS::SwitchCompactableFile(params, path, nullptr).IsError());
    EXPECT_EQ("compacted " + std::to_string(round), Contents(path));
    std::ifstream leftover(path + ".compact2");
    EXPECT_FALSE(leftover.good());
  }
  ZrDeferredClose::Drain();
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(SwitchCompactableFileTest, AFailedSwitchKeepsTheOriginalAndNoDescriptor) {
  TempDir dir;
  const std::string path = dir.file("SFILE_CONTAINER_002");
  std::ofstream(path, std::ios::binary) << "original";
  const int before = OpenDescriptors();
  CFSInitParams params;
  EXPECT_TRUE(SingleInstancer_FS::SwitchCompactableFile(params, path, nullptr).IsError());  // no compact file
  ZrDeferredClose::Drain();
  EXPECT_EQ("original", Contents(path));
  EXPECT_EQ(before, OpenDescriptors());
}

// A process forked after the closer started (the host runs each phase in a
// child) has the closer's state but not its thread: descriptors it hands over
// are still closed, a drain ends, and the child's exit does not wait for a
// thread it does not have.
TEST(DeferredCloseTest, AForkedChildClosesDrainsAndExits) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not follow a threaded process into fork()";
#endif
  TempDir dir;
  const std::string path = dir.file("held");
  std::ofstream(path) << "x";
  ZrDeferredClose::Close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ZrDeferredClose::Drain();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ZrDeferredClose::Close(fd);
    ZrDeferredClose::Drain();
    // The descriptor is gone once the drain returns.
    std::exit(fcntl(fd, F_GETFD) == -1 ? 0 : 4);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(pid, done) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
