// The media-manager simulator: the process-wide object behind the stand-in
// chunk handler ZRMMChunkHandler.
//
// Set-up: every chunk is accepted (server result 0) by default. A test scripts
// a chunk's answer with SetChunkResponse / SetChunkScript (server result, and
// the texts the media manager writes into every copy report of that chunk),
// makes the Nth call of an operation fail with FailAt (counted since Reset),
// or every call with FailAlways.
//
// Call log: every call is recorded with its operation, handler job id and
// result. Every report-status request is deep-copied, entries and their copy
// reports, so a test can read it after the caller has freed its arrays.
//
// Answers: a report-status response gets one result entry per request entry,
// each with a copy of that entry's copy reports plus the scripted texts. The
// entry array and every copy-report array are allocated with array new; the
// caller releases them with array delete. A failed call leaves the response
// untouched.
//
// Thread safe: the system calls it from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/ZRMMRecords.h"

// Operation names used in FailAt, FailAlways and the call log.
extern const char* const kMMOpGetAllocatedStreamsByJob;
extern const char* const kMMOpGetNextChunksForReplicateReader;
extern const char* const kMMOpGetNextVolumesForReplicateReader;
extern const char* const kMMOpReportStatus;
extern const char* const kMMOpReportPerReaderStatus;

struct MMCall {
  std::string op;
  int64_t jobId;  // the handler's job id
  int result;
};

// One entry of a logged report: the entry as sent (its copy-report pointer
// cleared) and deep copies of its copy reports.
struct MMReportedEntry {
  AM_ChunkHandler_ChunkReportStatus entry;
  std::vector<AM_ChunkHandler_CopyStreamReport110Msg> copyReports;
};

// One logged report-status call: the request as sent (its entry pointer
// cleared), its entries, and what the call returned.
struct MMReportStatusCall {
  int handlerType;
  int64_t handlerJobId;
  AM_ChunkHandler_ReportStatus110Req request;
  std::vector<MMReportedEntry> entries;
  int result;
};

// The media manager's answer for one chunk.
struct MMChunkScript {
  uint32_t response = 0;      // server result; 0 accepted
  std::string jobText;        // written into every copy report's job text
  std::string eventTexts[4];  // the four event texts, in record order
};

class MMSimulator {
 public:
  static MMSimulator& Instance();

  // Forgets every script, counter and logged call (not the live-handler count).
  void Reset();

  // --- set-up ---
  void SetChunkResponse(uint64_t chunkId, uint32_t response);
  void SetChunkScript(uint64_t chunkId, const MMChunkScript& script);
  // The nth call (1-based, counted since Reset) of `op` fails with -1.
  void FailAt(const std::string& op, int n);
  // Every call of `op` fails with -1 while set.
  void FailAlways(const std::string& op, bool fail);

  // --- call log ---
  std::vector<MMCall> Calls() const;
  size_t CallCount(const std::string& op) const;
  std::vector<MMReportStatusCall> ReportStatusCalls() const;
  // Chunk handlers made since Reset, and those alive now.
  size_t HandlersCreated() const;
  size_t LiveHandlers() const;

  // --- used by the stand-in chunk handler ---
  void HandlerCreated();
  void HandlerDestroyed();
  int ReportStatus(int handlerType, int64_t handlerJobId, const AM_ChunkHandler_ReportStatus110Req& request,
                   AM_ChunkHandler_ReportStatus110Resp& response);
  // Records a call of an operation the simulator does not serve yet; -1.
  int Unserved(const std::string& op, int64_t handlerJobId);

 private:
  MMSimulator();
  // Counts the call and decides whether it fails. Caller holds m_mu.
  bool NextCallFailsLocked(const std::string& op);

  mutable std::mutex m_mu;
  std::vector<MMCall> m_calls;
  std::vector<MMReportStatusCall> m_reports;
  std::map<std::string, int> m_counts;
  std::map<std::string, std::vector<int>> m_failAt;
  std::map<std::string, bool> m_failAlways;
  std::map<uint64_t, MMChunkScript> m_scripts;
  size_t m_created = 0;
  size_t m_live = 0;
};
