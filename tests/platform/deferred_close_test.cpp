// The switch of a compacted file and the background release of the old one.
#include <dirent.h>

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

}  // namespace
