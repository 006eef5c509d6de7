/*
 * Logs backup-job calls under the job id that init stores, and carries the indexing-failure state
 * from one call to the next.
 */
#include "platform/jm/ZRBkpJobClient.h"

#include "platform/jm/JMSimulator.h"

bool ZRBkpJobClient::init(const std::string& serverName, int64_t jobId, int64_t rcId, int platformType, bool flag,
                          const std::string& token) {
  m_llJobId = jobId;
  return JMSimulator::Instance().Call("BkpJob.init", jobId, {rcId, platformType, flag ? 1 : 0},
                                      serverName + " " + token);
}

// Remembers `failed`, so that each later updateInfo reports it as its second argument until it is
// set again. The scripted answer is dropped, as there is no result to return.
void ZRBkpJobClient::setIndexingFailureFlag(bool failed, bool flag) {
  m_bIndexingFailed = failed;
  JMSimulator::Instance().Call("BkpJob.setIndexingFailureFlag", m_llJobId, {failed ? 1 : 0, flag ? 1 : 0});
}

bool ZRBkpJobClient::updateInfo(bool final, void*) {
  return JMSimulator::Instance().Call("BkpJob.updateInfo", m_llJobId, {final ? 1 : 0, m_bIndexingFailed ? 1 : 0});
}
