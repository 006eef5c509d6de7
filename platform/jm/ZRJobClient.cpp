/*
 * Sends one job's requests to the simulator and copies its scripted values into the caller's
 * results. initialize comes first: it stores the job id that later calls are logged under and
 * opens the link that the destructor leaves idle. The client itself keeps only that id, the link
 * and how many event arguments have been sent.
 */
#include "platform/jm/ZRJobClient.h"

#include <cstdio>

#include "platform/jm/JMSimulator.h"

ZRJobClient::ZRJobClient() {}

ZRJobClient::~ZRJobClient() {
  if (m_ullLink != 0) JMSimulator::Instance().LeaveLink(m_ullLink);
}

bool ZRJobClient::initialize(const char* serverName, int64_t jobId, int platformType, const char* token) {
  m_llJobId = jobId;
  JMSimulator& sim = JMSimulator::Instance();
  std::string text = std::string(serverName != nullptr ? serverName : "") + "|" + (token != nullptr ? token : "");
  bool ok = sim.Call("initialize", jobId, {jobId, platformType}, text);
  // A failed call opens no link, and a repeated successful one keeps the first, so a client holds
  // at most one and the destructor has just one to leave.
  if (ok && m_ullLink == 0) m_ullLink = sim.OpenLink(jobId);
  return ok;
}

bool ZRJobClient::veskCopyReserveStreams(int count, bool flag) {
  return JMSimulator::Instance().Call("veskCopyReserveStreams", m_llJobId, {count, flag ? 1 : 0});
}

int ZRJobClient::getLastError() { return JMSimulator::Instance().LastError(); }

// Copies the error text whatever the answer, cut to the buffer with its ending zero, but writes
// `granted` and `timedOut` only on success; after a failure they hold what the caller put there.
bool ZRJobClient::getStreamAllocationResponse(int& granted, bool& timedOut, char* errorText, int errorTextSize,
                                              int waitTime) {
  JMSimulator& sim = JMSimulator::Instance();
  bool ok = sim.Call("getStreamAllocationResponse", m_llJobId, {waitTime});
  std::string err;
  int g = 0;
  bool t = false;
  sim.AllocationResponse(&g, &t, &err);
  if (errorText != nullptr && errorTextSize > 0) std::snprintf(errorText, errorTextSize, "%s", err.c_str());
  if (ok) {
    granted = g;
    timedOut = t;
  }
  return ok;
}

// Fills `result` before the call is answered, so the scripted reason is there even when false is
// returned.
bool ZRJobClient::freeStreams(int rcId, ZRJobFreeResult& result, bool flag) {
  JMSimulator& sim = JMSimulator::Instance();
  result = sim.FreeResult();
  return sim.Call("freeStreams", m_llJobId, {rcId, flag ? 1 : 0});
}

bool ZRJobClient::streamComplete(int rcId, ZRStreamStatus status, bool flag) {
  return JMSimulator::Instance().Call("streamComplete", m_llJobId, {rcId, status, flag ? 1 : 0});
}

bool ZRJobClient::setJobState(ZRJobState state, std::vector<int64_t>* ids, bool flag) {
  (void)ids;
  return JMSimulator::Instance().Call("setJobState", m_llJobId, {state, flag ? 1 : 0});
}

bool ZRJobClient::setPendingCause(int code, std::vector<int64_t>* ids, bool flag, int messageType, int rcId,
                                  int copyId, int a, bool b, int c, int d, int e, int f) {
  (void)ids;
  std::string text;
  const std::vector<EvEventArgument>& args = arguments();
  // Sends only arguments added since the last pending cause. With three sent and two added since,
  // the loop takes indexes 3 and 4 and joins them with one '|'; the index then moves to 5,
  // whatever the answer.
  for (size_t i = m_nArgsSent; i < args.size(); ++i) {
    if (i > m_nArgsSent) text += "|";
    text += args[i].kind == 10 ? std::to_string(args[i].number) : args[i].text;
  }
  m_nArgsSent = args.size();
  return JMSimulator::Instance().Call("setPendingCause", m_llJobId,
                                      {code, flag ? 1 : 0, messageType, rcId, copyId, a, b ? 1 : 0, c, d, e, f}, text);
}

bool ZRJobClient::sendCompleteToJM(ZRJobStatus status, ZRJobStatusFor scope, int jobType, int a, bool retry, int b,
                                   int c, const char* pendingCause) {
  return JMSimulator::Instance().Call("sendCompleteToJM", m_llJobId, {status, scope, jobType, a, retry ? 1 : 0, b, c},
                                      pendingCause != nullptr ? pendingCause : "");
}

void ZRJobClient::terminateAllSessions() {
  JMSimulator& sim = JMSimulator::Instance();
  // Closes before logging because the number of closed links is the logged argument; a scripted
  // failure therefore does not keep links open.
  size_t closed = sim.CloseIdleLinks();
  sim.Call("terminateAllSessions", 0, {static_cast<int64_t>(closed)});
}
