// A fault-injecting file system for tests, in the style of a test file system.
//
// While enabled, every CFileInterface and CFSInterface that the factories make
// passes its calls through this process-wide object, which counts them per
// kind, keeps a call log, and can be told to
//   - fail the Nth call of a kind (an I/O error with a chosen errno),
//   - make the Nth read or write short (it moves fewer bytes and reports success),
//   - crash at the Nth call of a kind: a crashing write keeps only its first
//     `keepBytes` bytes, a crashing call of another kind is not done, and every
//     later call of every kind fails, as if the process had died there.
// Calls are counted from the last Reset. Close always releases the descriptor,
// but reports failure after a crash. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CFileInterface;
class CFSInterface;

class ZrFaultFS {
 public:
  enum Op { kOpen, kRead, kWrite, kSeek, kFlush, kSize, kTruncate, kExists, kDelete, kRename, kSyncDir, kOpCount };

  static ZrFaultFS& Instance();

  // New file and file-system objects pass through the injector while enabled.
  void Enable(bool on);
  bool Enabled() const;

  // Forgets every rule, counter, log line and the crash.
  void Reset();

  void FailNth(Op op, uint64_t n, int err = 5 /* EIO */);
  // kRead or kWrite only: the Nth call moves at most `bytes` bytes.
  void ShortNth(Op op, uint64_t n, uint32_t bytes);
  void CrashAtNth(Op op, uint64_t n, uint32_t keepBytes = 0);

  bool Crashed() const;
  uint64_t Count(Op op) const;
  // One line per call, "<op> <path>" (rename: "<op> <from> <to>"), in call order.
  std::vector<std::string> CallLog() const;

  // Wraps a new object when enabled; otherwise returns it unchanged.
  CFileInterface* Wrap(CFileInterface* file);
  CFSInterface* Wrap(CFSInterface* fs);

  // What to do with one call: decided by the wrappers before they call through.
  enum Action { kPass, kFail, kShort, kCrash };
  struct Verdict {
    Action action = kPass;
    int err = 0;
    uint32_t bytes = 0;  // kShort: bytes to move; kCrash on a write: bytes to keep
  };
  Verdict Decide(Op op, const std::string& what);

  static const char* OpName(Op op);

 private:
  ZrFaultFS() = default;
  struct Rule {
    Op op;
    uint64_t n;
    Action action;
    int err;
    uint32_t bytes;
  };

  mutable std::mutex m_mu;
  bool m_enabled = false;
  bool m_crashed = false;
  uint64_t m_counts[kOpCount] = {};
  std::vector<Rule> m_rules;
  std::vector<std::string> m_log;
};
