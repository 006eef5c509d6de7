// ZrCallHolds: holds a test puts on the calls of a stand-in. A hold makes the
// Nth call of an operation wait until a file appears at a given path, then go
// on as it would, so that a test can stop a job at a chosen moment whatever
// the machine's speed. The wait is on the real clock (the file is made by a
// test, outside the platform's time), looking every 10 ms. Every hold a call
// took is logged, with whether it ended; a hold set to be told says so on the
// standard error before it waits ("zr-platform: OP is held until PATH
// exists"), for a test that watches a process's output. While no hold is set,
// a call looks at one flag and nothing else. Thread safe; nothing is locked
// while a call waits.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A call held until its file appeared.
struct ZrCallHold {
  std::string op;
  int call = 0;
  std::string path;
  bool released = false;  // the file appeared and the call went on
};

class ZrCallHolds {
 public:
  // The nth call (1-based) of `op` waits until a file stands at `path`; an
  // empty path takes such a hold away. `told`: the wait is said first.
  void HoldAt(const std::string& op, int n, const std::string& path, bool told = false);
  // Forgets the holds set and those taken.
  void Reset();
  // Call `n` of `op` takes its hold, if one is set: waits until its file
  // appears. Each hold is taken once.
  void Take(const std::string& op, int n);
  // The holds taken since Reset, in order.
  std::vector<ZrCallHold> Taken() const;

 private:
  struct Set {
    std::string path;
    bool told;
  };
  mutable std::mutex m_mu;
  std::atomic<bool> m_any{false};  // a hold is set (m_set is not empty)
  std::map<std::string, std::map<int, Set>> m_set;
  std::vector<ZrCallHold> m_taken;
};
