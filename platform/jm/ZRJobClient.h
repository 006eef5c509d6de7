// Stand-in for the job manager's job client: stream reservation and release,
// job state, pending causes and the phase result of one job. It is also an
// event (EvEvent): arguments added to it travel with the next pending cause.
//
// Every call is answered and logged by JMSimulator under the job id given to
// initialize(). An initialised client holds a link to the job manager; its
// destruction leaves the link idle, and the class-wide terminateAllSessions()
// closes idle links only (see JMSimulator.h), never a live client's link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/jm/ZRJobTypes.h"
#include "platform/log/EvEvent.h"

class ZRJobClient : public EvEvent {
 public:
  ZRJobClient();
  ~ZRJobClient() override;
  ZRJobClient(const ZRJobClient&) = delete;
  ZRJobClient& operator=(const ZRJobClient&) = delete;

  bool initialize(const char* serverName, int64_t jobId, int platformType, const char* token);
  int64_t jobId() const { return m_llJobId; }

  bool veskCopyReserveStreams(int count, bool flag);
  // The job manager's number for the last request.
  int getLastError();
  bool getStreamAllocationResponse(int& granted, bool& timedOut, char* errorText, int errorTextSize, int waitTime);
  bool freeStreams(int rcId, ZRJobFreeResult& result, bool flag);
  bool streamComplete(int rcId, ZRStreamStatus status, bool flag);
  bool setJobState(ZRJobState state, std::vector<int64_t>* ids, bool flag);
  // Sends the pending cause with the event arguments gathered so far, which it
  // then clears; the logged call's text lists them in order, joined by '|'.
  bool setPendingCause(int code, std::vector<int64_t>* ids, bool flag, int messageType, int rcId, int copyId,
                       int a, bool b, int c, int d, int e, int f);
  bool sendCompleteToJM(ZRJobStatus status, ZRJobStatusFor scope, int jobType, int a, bool retry, int b, int c,
                        const char* pendingCause);

  // Class-wide: closes the idle links that destroyed clients left behind.
  static void terminateAllSessions();

 private:
  int64_t m_llJobId = 0;
  uint64_t m_ullLink = 0;
  // Arguments before this index went with an earlier pending cause.
  size_t m_nArgsSent = 0;
};
