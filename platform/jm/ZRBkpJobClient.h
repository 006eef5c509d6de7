// The job manager's backup-job client: a synthetic-full stream uses it to
// set the job's indexing-failure flag when the index reports an invalid
// restore vector. Every call is logged per job by JMSimulator
// ("BkpJob.init", "BkpJob.setIndexingFailureFlag", "BkpJob.updateInfo") and
// answered as scripted there.
#pragma once

#include <cstdint>
#include <string>

class ZRBkpJobClient {
 public:
  bool init(const std::string& serverName, int64_t jobId, int64_t rcId, int platformType, bool flag,
            const std::string& token);
  void setIndexingFailureFlag(bool failed, bool flag);
  bool updateInfo(bool final, void* reserved);

 private:
  int64_t m_llJobId = 0;
  bool m_bIndexingFailed = false;
};
