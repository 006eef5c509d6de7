// A test process's named locks lie in a folder of its own, removed when its
// tests end (failed ones too), so that lock files of tests never pile up in
// the platform's default lock folder. A test that sets ZR_LOCK_DIR itself
// keeps its own; host runs a test starts are given theirs in their work
// folder, as in a real run.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class OwnLockFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* set = getenv("ZR_LOCK_DIR");
    if (set != nullptr && *set != '\0') return;
    std::string pattern = (std::filesystem::temp_directory_path() / "zr-test-locks-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return;
    m_dir = buf.data();
    setenv("ZR_LOCK_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    if (m_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

 private:
  std::string m_dir;
};

::testing::Environment* const kOwnLockFolder = ::testing::AddGlobalTestEnvironment(new OwnLockFolder);

}  // namespace
