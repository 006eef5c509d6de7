/*
 * Turns each progress call into a log entry under an "ArchCheck." name and returns the scripted
 * answer. The prefix keeps these operations' scripts and counts apart from other clients'
 * operations. The job id given to init is what later calls are logged under; before init they go
 * to job 0.
 */
#include "platform/jm/ZRArchCheckClient.h"

#include <string>

#include "platform/jm/JMSimulator.h"

ZRArchCheckClient::ZRArchCheckClient() {}

ZRArchCheckClient::~ZRArchCheckClient() {}

// Keeps the job id even when the scripted answer is false. A null name or token becomes empty
// text, so the separator is still there: "ostrserver" with a null token logs "ostrserver|".
bool ZRArchCheckClient::init(int operationType, const char* serverName, int64_t jobId, const char* token) {
  m_llJobId = jobId;
  std::string text = std::string(serverName != nullptr ? serverName : "") + "|" + (token != nullptr ? token : "");
  return JMSimulator::Instance().Call("ArchCheck.init", jobId, {operationType}, text);
}

bool ZRArchCheckClient::addBeginStreamNumber(int streamNumber, int rcId, int a, int b) {
  return JMSimulator::Instance().Call("ArchCheck.addBeginStreamNumber", m_llJobId, {streamNumber, rcId, a, b});
}

bool ZRArchCheckClient::sendStreamMessage() {
  return JMSimulator::Instance().Call("ArchCheck.sendStreamMessage", m_llJobId);
}

bool ZRArchCheckClient::setStreamDataProcessed2(int copyId, int streamNumber, int rcId, int64_t amount,
                                                int64_t elapsed) {
  return JMSimulator::Instance().Call("ArchCheck.setStreamDataProcessed2", m_llJobId,
                                      {copyId, streamNumber, rcId, amount, elapsed});
}

bool ZRArchCheckClient::addDataProcessed2(int copyId, int64_t amount, int64_t elapsed, int64_t processed) {
  return JMSimulator::Instance().Call("ArchCheck.addDataProcessed2", m_llJobId, {copyId, amount, elapsed, processed});
}

bool ZRArchCheckClient::sendUpdateInfoMessage(bool final) {
  return JMSimulator::Instance().Call("ArchCheck.sendUpdateInfoMessage", m_llJobId, {final ? 1 : 0});
}
