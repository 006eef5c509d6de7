// Stand-in for the job manager's job-control client: registers a job role with
// the job manager's monitor and reports the job manager's quit flag for the job
// (scripted through JMSimulator::SetQuitFlag). Calls are logged per job.
#pragma once

#include <cstdint>

class ZRJobCtrlClient {
 public:
  explicit ZRJobCtrlClient(int verboseLevel);
  ~ZRJobCtrlClient();
  ZRJobCtrlClient(const ZRJobCtrlClient&) = delete;
  ZRJobCtrlClient& operator=(const ZRJobCtrlClient&) = delete;

  // Non-zero on success.
  int Init(int64_t jobId, const char* serverName, int controlFlags, int platformType, bool a, bool b,
           const char* token, const char* localClientName, bool c);
  bool checkQuitFlag();
  void finishedWorkWithoutExit(int timeoutMs);

 private:
  int64_t m_llJobId = 0;
};
