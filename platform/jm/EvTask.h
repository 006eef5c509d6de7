// Stand-in for a job's task options: boolean options by id, as scripted with
// JMSimulator::SetTaskOption. Reading an option that was never set fails.
#pragma once

#include <cstdint>

class EvTask {
 public:
  explicit EvTask(int64_t jobId) : m_llJobId(jobId) {}
  // True when the option could be read; then *value holds it.
  bool getBoolOption(uint32_t option, bool* value) const;

 private:
  int64_t m_llJobId;
};
