// A memory cap for the processes a test starts, so that code which would
// allocate far more than it should fails there (as it would on a host with
// little memory) instead of passing on a machine with memory to spare.
//
// Under a sanitizer, which reserves far more address space than it uses, the
// cap is the largest single allocation (max_allocation_size_mb, appended to
// ASAN_OPTIONS and TSAN_OPTIONS): it binds processes started while the object
// lives, which read their options when they start. Without a sanitizer it is
// the address space (RLIMIT_AS): the caller's own now plus `bytes`, for the
// caller and the processes it starts while the object lives. Either way an
// allocation of `bytes` or more fails in those processes.
//
// ExpectCappedChildSucceeds runs a step of a test in such a process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

// A field of /proc/self/status in bytes (VmHWM: peak resident memory,
// VmSize: address space); 0 when unknown.
inline uint64_t ProcStatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

class ScopedMemoryCap {
 public:
  explicit ScopedMemoryCap(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string option = "max_allocation_size_mb=" + std::to_string(bytes >> 20);
    Append(0, "ASAN_OPTIONS", option);
    Append(1, "TSAN_OPTIONS", option);
#else
    m_limited = getrlimit(RLIMIT_AS, &m_old) == 0;
    rlimit cap = m_old;
    cap.rlim_cur = ProcStatusBytes("VmSize") + bytes;
    if (m_old.rlim_max != RLIM_INFINITY && cap.rlim_cur > m_old.rlim_max) cap.rlim_cur = m_old.rlim_max;
    m_limited = m_limited && setrlimit(RLIMIT_AS, &cap) == 0;
#endif
  }
  ~ScopedMemoryCap() {
    for (const Saved& s : m_env) {
      if (s.name == nullptr) continue;
      if (s.had)
        setenv(s.name, s.old.c_str(), 1);
      else
        unsetenv(s.name);
    }
    if (m_limited) setrlimit(RLIMIT_AS, &m_old);
  }
  ScopedMemoryCap(const ScopedMemoryCap&) = delete;
  ScopedMemoryCap& operator=(const ScopedMemoryCap&) = delete;

 private:
  struct Saved {
    const char* name = nullptr;
    bool had = false;
    std::string old;
  };
  void Append(int slot, const char* name, const std::string& option) {
    Saved& s = m_env[slot];
    s.name = name;
    const char* old = getenv(name);
    s.had = old != nullptr;
    if (s.had) s.old = old;
    const std::string now = s.old.empty() ? option : s.old + ":" + option;
    setenv(name, now.c_str(), 1);
  }

  Saved m_env[2];
  rlimit m_old{};
  bool m_limited = false;
};

// Runs `step` in a child process capped at `bytes` and expects it to return
// 0 (it prints why it did not; a child that dies or throws fails too). The
// child is the calling test run again in a fresh process (the threadsafe
// death-test style), so that a sanitizer starts with the cap: everything the
// test did before this call is done again there, and `step` runs only there.
// `step` is given the caller's `folder` (a temporary folder of the parent, so
// that nothing the child leaves outlives the test whatever becomes of it);
// the child's own `folder` is removed when it is empty.
inline void ExpectCappedChildSucceeds(uint64_t bytes, const std::string& folder,
                                      const std::function<int(const std::string&)>& step) {
  static const char* const kFolderVar = "ZR_TEST_CAPPED_CHILD_FOLDER";
  setenv(kFolderVar, folder.c_str(), 0);  // a child keeps its parent's
  const std::string parents = getenv(kFolderVar);
  auto child = [&]() -> int {
    std::error_code ec;
    if (parents != folder) std::filesystem::remove(folder, ec);
    const int rc = step(parents);
    std::fflush(nullptr);
    return rc;
  };
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    ScopedMemoryCap cap(bytes);
    EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
  }
  GTEST_FLAG_SET(death_test_style, style);
  unsetenv(kFolderVar);
}

// A child's step that failed: prints why and returns `code`.
inline int CappedChildFails(int code, const std::string& why) {
  std::fprintf(stderr, "child: %s\n", why.c_str());
  return code;
}
