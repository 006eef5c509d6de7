// Stand-in for the job manager's progress client of data-verification and
// reconstruction jobs: stream begins, data processed and progress updates.
// Every call is logged per job by JMSimulator and answered as scripted there.
#pragma once

#include <cstdint>

class ZRArchCheckClient {
 public:
  ZRArchCheckClient();
  ~ZRArchCheckClient();
  ZRArchCheckClient(const ZRArchCheckClient&) = delete;
  ZRArchCheckClient& operator=(const ZRArchCheckClient&) = delete;

  bool init(int operationType, const char* serverName, int64_t jobId, const char* token);
  bool addBeginStreamNumber(int streamNumber, int rcId, int a, int b);
  bool sendStreamMessage();
  bool setStreamDataProcessed2(int copyId, int streamNumber, int rcId, int64_t amount, int64_t elapsed);
  bool addDataProcessed2(int copyId, int64_t amount, int64_t elapsed, int64_t processed);
  bool sendUpdateInfoMessage(bool final);

 private:
  int64_t m_llJobId = 0;
};
