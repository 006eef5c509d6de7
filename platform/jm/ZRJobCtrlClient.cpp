/*
 * Registers a job with the simulator and lets its worker poll for a quit. Init stores the job id
 * used by the later calls.
 */
#include "platform/jm/ZRJobCtrlClient.h"

#include <string>

#include "platform/jm/JMSimulator.h"

ZRJobCtrlClient::ZRJobCtrlClient(int verboseLevel) { (void)verboseLevel; }

ZRJobCtrlClient::~ZRJobCtrlClient() {}

int ZRJobCtrlClient::Init(int64_t jobId, const char* serverName, int controlFlags, int platformType, bool a, bool b,
                          const char* token, const char* localClientName, bool c) {
  m_llJobId = jobId;
  std::string text = std::string(serverName != nullptr ? serverName : "") + "|" + (token != nullptr ? token : "") +
                     "|" + (localClientName != nullptr ? localClientName : "");
  // Turns the scripted boolean into the non-zero-on-success result callers test.
  bool ok = JMSimulator::Instance().Call("Init", jobId,
                                         {jobId, controlFlags, platformType, a ? 1 : 0, b ? 1 : 0, c ? 1 : 0}, text);
  return ok ? 1 : 0;
}

// Reads the flag without going through Call, so polling adds nothing to the log and runs no hook.
bool ZRJobCtrlClient::checkQuitFlag() { return JMSimulator::Instance().QuitFlag(m_llJobId); }

void ZRJobCtrlClient::finishedWorkWithoutExit(int timeoutMs) {
  JMSimulator::Instance().Call("finishedWorkWithoutExit", m_llJobId, {timeoutMs});
}
