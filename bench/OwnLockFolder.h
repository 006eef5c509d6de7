// A benchmark process's named locks lie in a folder of its own, removed when
// the process ends, so that its lock files never land in the platform's
// default lock folder. A benchmark that sets ZR_LOCK_DIR itself keeps its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bench_lock_folder {

class OwnLockFolder {
 public:
  OwnLockFolder() {
    const char* set = getenv("ZR_LOCK_DIR");
    if (set != nullptr && *set != '\0') return;
    std::string pattern = (std::filesystem::temp_directory_path() / "zr-bench-locks-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return;
    m_dir = buf.data();
    setenv("ZR_LOCK_DIR", m_dir.c_str(), 1);
  }
  ~OwnLockFolder() {
    if (m_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  OwnLockFolder(const OwnLockFolder&) = delete;
  OwnLockFolder& operator=(const OwnLockFolder&) = delete;

 private:
  std::string m_dir;
};

// Made before main runs, removed after it returns.
inline OwnLockFolder g_ownLockFolder;

}  // namespace bench_lock_folder
