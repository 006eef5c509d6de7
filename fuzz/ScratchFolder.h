// A fuzz target's scratch folder: made on first use from a mkdtemp template,
// and removed with what it holds when the fuzzer exits at the end of its
// time or runs (a crash leaves it, with the input that made it).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class ScratchFolder {
 public:
  // `tmpl` ends in "XXXXXX", as mkdtemp takes it.
  explicit ScratchFolder(std::string tmpl) {
    if (mkdtemp(&tmpl[0]) != nullptr) m_made = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!m_made.empty()) std::filesystem::remove_all(m_made, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder, or /tmp when it could not be made.
  std::string path() const { return m_made.empty() ? "/tmp" : m_made; }

 private:
  std::string m_made;
};
