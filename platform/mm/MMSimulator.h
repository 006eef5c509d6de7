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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/ZRMMRecords.h"

// --- allocated streams and settings (coordinator side) ---
#include <list>

#include "coordination/CopyStreamPair.h"
// --- end allocated streams and settings ---

// --- stored chunks of destination copies (copy path) ---
// One archive file's part of a stored chunk: its id, the archive-file offset
// of the part's first byte in that copy, and its size in CHUNK_DATA.
struct MMStoredArchFile {
  uint64_t archFileId = 0;
  int64_t physOffset = 0;
  int64_t physSize = 0;
};

// A chunk that a copy pipeline writer (or the NAS copy library) stored on a
// destination copy's mount path: V_<volumeId>/CHUNK_<chunkId>/CHUNK_DATA.
struct MMStoredChunk {
  uint64_t copyId = 0;
  uint64_t volumeId = 0;
  uint64_t chunkId = 0;
  std::string mountPath;
  int64_t physSize = 0;
  std::vector<MMStoredArchFile> archFiles;  // in CHUNK_DATA order
};
// --- end stored chunks ---

// --- chunk lists and per-reader status (controller side) ---
#include <deque>

#include "coordination/ZRControllerRecords.h"
#include "replicators/AuxCopyReadDataRecords.h"

// A scripted chunk list of one reader, built into the reply record (every
// array allocated with array new, as the worker frees them).
struct MMTargetCopy {
  uint64_t copyId = 0;
  uint64_t flags = 0;
  int64_t physReadStart = 0;
  int64_t logicalReadStart = 0;
};
struct MMArchFile {
  uint64_t archFileId = 0;
  uint64_t chunkNumber = 0;
  uint64_t lastChunkNumber = 0;
  int64_t physOffset = 0;
  int64_t physSize = 0;
  int64_t logicalOffset = 0;
  int64_t logicalSize = 0;
  uint64_t flags = 0;
  uint64_t extraFlags = 0;
  uint64_t backupJobId = 0;
  uint64_t snapJobId = 0;  // the word after the backup job id
  uint64_t appId = 0;
  uint64_t dataAgentType = 0;
  std::vector<MMTargetCopy> targets;
};
struct MMChunk {
  uint64_t chunkId = 0;
  uint64_t ostrCellId = 0;
  uint64_t volumeId = 0;
  uint64_t flags = 0;
  int64_t physSize = 0;
  int64_t logicalSize = 0;
  std::string text;
  std::vector<MMArchFile> archFiles;
};
struct MMChunkList {
  std::vector<MMChunk> chunks;
  uint64_t sequenceNumber = 0;
  uint64_t srcDrivePoolType = 0;
  std::vector<uint64_t> destDrivePoolTypes;
  // Answer with this reader id instead of the one asked for (-1: the asked one).
  int64_t replyReaderId = -1;
};
// One logged chunk-list request.
struct MMChunkListCall {
  int64_t jobId;
  uint64_t readerId;
  uint64_t lastArchFileId;
  uint64_t lastOstrCellId;
  int result;
  int chunks;  // chunks in the answer
};
// One logged per-reader status report, deep-copied.
struct MMReaderReport {
  AM_ChunkHandler_ChunkReportPerReaderStatus part;  // its status pointer cleared
  std::vector<AM_ChunkHandler_VolChunkMsg> statuses;
};
struct MMPerReaderReportCall {
  int64_t handlerJobId;
  uint64_t jobId;
  uint64_t jobType;
  std::vector<MMReaderReport> readers;
  int result;
};
// --- end chunk lists and per-reader status ---

// Operation names used in FailAt, FailAlways and the call log.
extern const char* const kMMOpGetAllocatedStreamsByJob;
extern const char* const kMMOpGetNextChunksForReplicateReader;
extern const char* const kMMOpGetNextVolumesForReplicateReader;
extern const char* const kMMOpReportStatus;
extern const char* const kMMOpReportPerReaderStatus;
extern const char* const kMMOpGetMMConfigsParam;  // allocated streams and settings section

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
  // The calls of `op` that answered -1 (injected or unserved), kept as a
  // total so that a long job's log need not be searched for them.
  size_t FailedCount(const std::string& op) const;
  std::vector<MMReportStatusCall> ReportStatusCalls() const;
  // Chunk handlers made since Reset, and those alive now.
  size_t HandlersCreated() const;
  size_t LiveHandlers() const;
  // The nth handler made from now on (1: the next) waits in its constructor
  // until ReleaseHandlerCreation (at most 30 s), so that a test can act
  // while a handler is being replaced. HandlerCreationHeld: one waits now.
  void HoldHandlerCreation(size_t nth);
  bool HandlerCreationHeld() const;
  void ReleaseHandlerCreation();

  // --- used by the stand-in chunk handler ---
  void HandlerCreated();
  void HandlerDestroyed();
  int ReportStatus(int handlerType, int64_t handlerJobId, const AM_ChunkHandler_ReportStatus110Req& request,
                   AM_ChunkHandler_ReportStatus110Resp& response);
  // Records a call of an operation the simulator does not serve yet; -1.
  int Unserved(const std::string& op, int64_t handlerJobId);

  // --- stored chunks of destination copies (copy path) ---
  void RecordStoredChunk(const MMStoredChunk& chunk);
  // The chunks stored for a copy, in the order they were stored.
  std::vector<MMStoredChunk> StoredChunks(uint64_t copyId) const;
  // --- end stored chunks ---

  // --- allocated streams and settings (coordinator side) ---
  // The streams getAllocatedStreamsByJob answers for a job; every call
  // answers the whole list (repeats are the caller's to skip).
  void SetAllocatedStreams(int64_t jobId, const std::list<CopyStreamPair>& streams);
  void AddAllocatedStream(int64_t jobId, const CopyStreamPair& stream);
  int GetAllocatedStreams(int64_t handlerJobId, int64_t jobId, std::list<CopyStreamPair>& streams);
  // A media-manager setting read through ZRMMconfig; a name never set cannot
  // be read (the call fails with -1), as can none while FailAlways is set for
  // kMMOpGetMMConfigsParam.
  void SetConfig(const std::string& name, int32_t value);
  void ClearConfig(const std::string& name);
  int GetConfig(const std::string& name, int32_t* value);
  // --- end allocated streams and settings ---

  // --- chunk lists and per-reader status (controller side) ---
  // Appends a chunk list to the reader's queue; each request takes the next
  // one. A reader with a script whose queue is used up gets an empty list (no
  // more chunks); a reader never scripted gets -1.
  //
  // A reader works its lists in the order they were handed to it. The media
  // manager learns how far it got from the chunks it hears of: one whose
  // media a data reader mounts to open it (ChunkOpened) and one whose status
  // is reported. A reader that asks with no last archive file and OstrCell id
  // after its lists gave it some has dropped every list it held and starts over:
  // the chunks of the list it was working in after the last one heard of, and
  // the lists handed to it after that list (after the first one, when no
  // chunk was heard of), were never started, and are handed to it again, in
  // their order, before the lists not yet handed out.
  void QueueChunkList(int64_t jobId, uint64_t readerId, const MMChunkList& list);
  // A reader's data reader opened (or tried to open) one of its chunks.
  void ChunkOpened(int64_t jobId, uint64_t readerId, uint64_t chunkId);
  // Lists not yet handed out for a reader.
  size_t PendingChunkLists(int64_t jobId, uint64_t readerId) const;
  std::vector<MMChunkListCall> ChunkListCalls() const;
  int GetNextChunks(int64_t handlerJobId, const AM_ChunkHandler_GetChunksToProcess110Req& request,
                    ZRA_AuxCopyReadDataReq_t& reply);
  // The error the next per-reader reports answer with (0: success).
  void SetPerReaderReportError(int64_t code, const std::string& text);
  std::vector<MMPerReaderReportCall> PerReaderReportCalls() const;
  // A report without readers is refused (-1): nothing sends one.
  int ReportPerReader(int64_t handlerJobId, const AM_ChunkHandler_ChunkReportPerReaderStatusReq& request,
                      AM_ChunkHandler_ChunkReportPerReaderStatusResp& response);
  // --- end chunk lists and per-reader status ---

 private:
  MMSimulator();
  // Counts the call and decides whether it fails. Caller holds m_mu.
  bool NextCallFailsLocked(const std::string& op);

  mutable std::mutex m_mu;
  std::vector<MMCall> m_calls;
  std::vector<MMReportStatusCall> m_reports;
  std::map<std::string, int> m_counts;
  std::map<std::string, int> m_failed;
  std::map<std::string, std::vector<int>> m_failAt;
  std::map<std::string, bool> m_failAlways;
  std::map<uint64_t, MMChunkScript> m_scripts;
  size_t m_created = 0;
  size_t m_live = 0;
  size_t m_holdAt = 0;  // m_created value whose handler waits; 0 none
  bool m_creationHeld = false;
  std::condition_variable m_creationCv;
  // --- stored chunks of destination copies (copy path) ---
  std::vector<MMStoredChunk> m_stored;
  // --- end stored chunks ---
  // --- allocated streams and settings (coordinator side) ---
  std::map<int64_t, std::list<CopyStreamPair>> m_allocated;
  std::map<std::string, int32_t> m_configs;
  // --- end allocated streams and settings ---
  // --- chunk lists and per-reader status (controller side) ---
  std::map<std::pair<int64_t, uint64_t>, std::deque<MMChunkList>> m_chunkLists;
  // Per reader: the lists handed out since its last start, and where in them
  // the last chunk heard of is (list, chunk in it).
  struct HandedOut {
    std::deque<MMChunkList> lists;
    size_t working = 0;
    size_t chunk = 0;
    bool heard = false;  // any chunk heard of since the start
    // The last archive file and OstrCell ids the lists gave the reader.
    uint64_t lastArchFileId = 0;
    uint64_t lastOstrCellId = 0;
  };
  std::map<std::pair<int64_t, uint64_t>, HandedOut> m_handedOut;
  // The reader got as far as that chunk. Caller holds m_mu.
  void ChunkHeardOfLocked(int64_t jobId, uint64_t readerId, uint64_t chunkId);
  std::vector<MMChunkListCall> m_chunkListCalls;
  std::vector<MMPerReaderReportCall> m_perReaderReports;
  int64_t m_perReaderError = 0;
  std::deque<std::string> m_errorTexts;  // kept for the life of the process
  // --- end chunk lists and per-reader status ---
};
