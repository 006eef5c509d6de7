// The job-manager simulator: the process-wide object behind the stand-in
// clients ZRJobClient, ZRJobCtrlClient, ZRArchCheckClient, ZRPI_OstrClient and
// EvTask.
//
// Set-up: every operation succeeds by default. A test scripts answers with
// SetResult (a fixed boolean answer for an operation), FailAt (the Nth call of
// an operation, counted from the last Reset, fails), the numbers the clients
// hand back, the central server's name, a per-job task option table and the
// quit flag (per job, or for every job).
//
// Call log: every client call is recorded under its job id with its numeric
// arguments and text, and stays readable after the clients are gone. Calls that
// belong to no job (ZRJobClient::terminateAllSessions) are recorded under job 0.
//
// Links: an initialised ZRJobClient holds one link to the job manager. When the
// client is destroyed its link is not closed at once but becomes idle, as a
// client library that caches its connection does; terminateAllSessions closes
// idle links only. So the call, although class-wide, never cuts the link of a
// client that is still alive, and one job's end cannot disturb another job.
//
// Thread safe: the system calls it from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct JMCall {
  std::string op;
  int64_t jobId;
  std::vector<int64_t> args;
  std::string text;
};

class JMSimulator {
 public:
  static JMSimulator& Instance();

  // Forgets every script, counter, link and logged call.
  void Reset();

  // --- set-up ---
  void SetResult(const std::string& op, bool ok);
  void ClearResult(const std::string& op);
  // The nth call (1-based, counted since Reset) of `op` fails.
  void FailAt(const std::string& op, int n);
  // What ZRJobClient::getLastError answers.
  void SetLastError(int value);
  // When set, asked for that answer at each call instead (a host that answers
  // from the job's state at the moment it is asked); called without the
  // simulator's lock, so it may read the call log. An empty one clears it.
  void SetLastErrorSource(std::function<int()> source);
  // What getStreamAllocationResponse answers when it succeeds.
  void SetAllocationResponse(int granted, bool timedOut, const std::string& errorText);
  // The reason freeStreams hands back with its answer (0 by default).
  void SetFreeResult(int reason);
  // The central server of ZRPI_OstrClient; focus and platform-check answers.
  void SetOstrServerHostName(const std::string& name);
  void SetFocusResult(int value);
  void SetInvalidPlatform(int value);
  // The job manager's quit flag for one job; jobId 0 sets it for every job.
  void SetQuitFlag(int64_t jobId, bool quit);
  // A boolean task option of a job; an option never set cannot be read.
  void SetTaskOption(int64_t jobId, uint32_t option, bool value);
  // Runs `hook` on the calling thread at every call, after it was logged, so
  // that a test can look at the caller's state at that moment. Empty: none.
  void SetCallHook(std::function<void(const JMCall&)> hook);

  // --- call log ---
  std::vector<JMCall> Calls(int64_t jobId) const;
  std::vector<JMCall> Calls(int64_t jobId, const std::string& op) const;
  size_t CallCount(const std::string& op) const;
  // Links: open (held by a live client) and idle (left by a destroyed client).
  size_t ActiveLinks() const;
  size_t IdleLinks() const;

  // --- used by the stand-in clients ---
  // Records the call and returns the scripted answer (true by default).
  bool Call(const std::string& op, int64_t jobId, std::vector<int64_t> args = {}, const std::string& text = "");
  int LastError() const;
  void AllocationResponse(int* granted, bool* timedOut, std::string* errorText) const;
  int FreeResult() const;
  std::string OstrServerHostName() const;
  int FocusResult() const;
  int InvalidPlatform() const;
  bool QuitFlag(int64_t jobId) const;
  bool TaskOption(int64_t jobId, uint32_t option, bool* value) const;
  uint64_t OpenLink(int64_t jobId);
  void LeaveLink(uint64_t link);
  // Closes idle links; returns how many.
  size_t CloseIdleLinks();

 private:
  JMSimulator();
  mutable std::mutex m_mu;
  std::map<int64_t, std::vector<JMCall>> m_calls;
  std::map<std::string, int> m_counts;
  std::map<std::string, bool> m_results;
  std::map<std::string, std::vector<int>> m_failAt;
  int m_lastError = 0;
  std::function<int()> m_lastErrorSource;
  int m_granted = 0;
  bool m_timedOut = false;
  std::string m_allocError;
  int m_freeResult = 0;
  std::string m_ostrServer = "ostrserver";
  int m_focus = 1;
  int m_invalidPlatform = 0;
  bool m_quitAll = false;
  std::map<int64_t, bool> m_quit;
  std::atomic<uint64_t> m_quitSets{0};  // quit flags set since the last Reset
  std::map<std::pair<int64_t, uint32_t>, bool> m_options;
  uint64_t m_nextLink = 1;
  std::map<uint64_t, int64_t> m_active;
  std::map<uint64_t, int64_t> m_idle;
  std::function<void(const JMCall&)> m_hook;
};
