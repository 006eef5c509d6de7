// JobReplThreadArgs: the per-reader state, its chunk report list and the
// report to the media manager.
#include <cmath>
#include <new>

#include "platform/datamover/DataMoverBase.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "platform/time/ZrTime.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

namespace {
const uint32_t kEventFailedCopies = 0x50000012;
// SecondChunkId compares this with a report's m_nMediaType, the field that
// InsertToReportStatusChunksList fills with the drive-pool type.
const uint32_t kMediaTypeOffline = 10001;
}  // namespace

JobReplThreadArgs::JobReplThreadArgs() { StringCbCopyA(m_szLogTag, sizeof(m_szLogTag), "[Reader_0]"); }

// The semaphores are released here and not in Destroy. Destroy nulls the pointers it deletes
// itself, so those deletes do nothing if it already ran.
JobReplThreadArgs::~JobReplThreadArgs() {
  m_Log.DebugTag(m_szLogTag, 3, static_cast<int64_t>(m_ullJobId), "Destorying JobRepl Thread Args");
  DestroySharedMembers();
  Destroy();
}

// Without a job manager this is false, so the report list is kept as for a copy job. When true,
// the list methods return success without touching the list, which stays empty and gives
// ReportStatus nothing to send.
bool JobReplThreadArgs::IsArchiveCheck() const { return m_pJobMgr != nullptr && m_pJobMgr->IsArchiveCheck(); }

// Appends an entry that starts as a success, with one copy report per stream. The list takes over
// the report array: the local entry is copied with its pointer, and ClearReportStausChunksList
// frees the array later.
bool JobReplThreadArgs::InsertToReportStatusChunksList(unsigned long long chunkId, unsigned long ostrCellId) {
  if (IsArchiveCheck()) return true;
  AM_ChunkHandler_ChunkReportStatus entry;
  entry.m_ullChunkId = chunkId;
  entry.m_ullOstrCellId = ostrCellId;
  entry.m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeSuccess;
  // Slot 0 is the source and slot i is m_DestStreams[i - 1]: two destinations give three reports,
  // with the second destination in slot 2. SetError and the major-event loop in ReportStatus rely
  // on this layout.
  const uint32_t count = static_cast<uint32_t>(m_DestStreams.size() + 1);
  entry.m_pCopyReports = new AM_ChunkHandler_CopyStreamReport110Msg[count];
  entry.m_uNumCopyReports = count;
  for (uint32_t i = 0; i < count; ++i) {
    const ReplCopyStreamInfo& s = i == 0 ? m_SrcStream : m_DestStreams[i - 1];
    AM_ChunkHandler_CopyStreamReport110Msg& r = entry.m_pCopyReports[i];
    r.m_ullCopyId = s.m_ullCopyId;
    r.m_ullStreamId = s.m_ullStreamNumber;
    r.m_ullRcId = s.m_ullRCId;
    // Each copy report names its own copy's drive-pool type.
    r.m_nMediaType = static_cast<int32_t>(s.m_ullDrivePoolType);
    StringCbCopyA(r.m_szMAName, sizeof(r.m_szMAName), s.m_strMAName.c_str());
  }
  m_ReportList.push_back(entry);
  return true;
}

// Reuses the first entry for another chunk, keeping its array of copy reports, and makes a new
// entry only when the list is empty. SetError writes to the last entry, which is the same one
// while the list holds a single entry.
bool JobReplThreadArgs::UpdateReportStatusChunksList(unsigned long long chunkId, unsigned long ostrCellId) {
  if (IsArchiveCheck()) return true;
  if (m_ReportList.empty()) return InsertToReportStatusChunksList(chunkId, ostrCellId);
  AM_ChunkHandler_ChunkReportStatus& entry = m_ReportList.front();
  entry.m_ullChunkId = chunkId;
  entry.m_ullOstrCellId = ostrCellId;
  entry.m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeSuccess;
  return true;
}

// The only place that frees the list's report arrays. A request filled by FillReportStatusRequest
// points at the same arrays, so it must be finished with before this runs.
bool JobReplThreadArgs::ClearReportStausChunksList() {
  for (AM_ChunkHandler_ChunkReportStatus& e : m_ReportList) {
    delete[] e.m_pCopyReports;
    e.m_pCopyReports = nullptr;
    e.m_uNumCopyReports = 0;
  }
  m_ReportList.clear();
  return true;
}

// Records a failure of the source copy in the newest entry, so an entry must have been inserted
// first; otherwise the error is only logged and false returned. An entry without copy reports
// still becomes a failure, but carries no code or text.
bool JobReplThreadArgs::SetError(int errorClass, int mmError, const char* text) {
  if (IsArchiveCheck()) return true;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (text == nullptr) text = "";
  if (m_ReportList.empty()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Failed to set error, reportstatuschunks list is empty - ErrorCode %d with error: [(MM) %d : %s]",
                   errorClass, mmError, text);
    return false;
  }
  AM_ChunkHandler_ChunkReportStatus& entry = m_ReportList.back();
  entry.m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeFailure;
  if (entry.m_pCopyReports == nullptr || entry.m_uNumCopyReports == 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Failed to set error info as streamArray is not initialized - ErrorCode %d with error: [(MM) %d : %s]",
                   errorClass, mmError, text);
    return true;
  }
  AM_ChunkHandler_CopyStreamReport110Msg& src = entry.m_pCopyReports[0];
  src.m_ullError = static_cast<uint64_t>(errorClass);
  src.m_ullMMErrorCode = static_cast<uint64_t>(mmError);
  StringCbCopyA(src.m_szErrorString, sizeof(src.m_szErrorString), text);
  // SecondChunkId names a second chunk only once this is set.
  m_bErrorInReport = true;
  return true;
}

// Records a failure against the one copy report whose copy and stream both match. The entry is
// marked failed before the search, so it stays failed even when nothing matches and false is
// returned.
bool JobReplThreadArgs::SetStreamError(int copyId, int streamNumber, int errorClass, int mmError, const char* text) {
  if (IsArchiveCheck()) return true;
  if (text == nullptr) text = "";
  if (m_ReportList.empty()) {
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                   "Failed to set error, reportstatuschunks list is empty - ErrorCode %d with error: [(MM) %d : %s]",
                   errorClass, mmError, text);
    return false;
  }
  AM_ChunkHandler_ChunkReportStatus& entry = m_ReportList.back();
  entry.m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeFailure;
  for (uint32_t i = 0; entry.m_pCopyReports != nullptr && i < entry.m_uNumCopyReports; ++i) {
    AM_ChunkHandler_CopyStreamReport110Msg& r = entry.m_pCopyReports[i];
    // The ids are sign-extended before the comparison, so -1 matches a field holding
    // 18446744073709551615, not 4294967295.
    if (r.m_ullCopyId == static_cast<uint64_t>(static_cast<int64_t>(copyId)) &&
        r.m_ullStreamId == static_cast<uint64_t>(static_cast<int64_t>(streamNumber))) {
      r.m_ullError = static_cast<uint64_t>(errorClass);
      r.m_ullMMErrorCode = static_cast<uint64_t>(mmError);
      StringCbCopyA(r.m_szErrorString, sizeof(r.m_szErrorString), text);
      return true;
    }
  }
  return false;
}

uint64_t JobReplThreadArgs::SecondChunkId(const AM_ChunkHandler_ChunkReportStatus& entry) {
  // A failed report of an offline medium names the chunk the data reader is
  // on as well, when that is another chunk than the one reported.
  if (!m_bErrorInReport || entry.m_pCopyReports == nullptr || entry.m_uNumCopyReports == 0) return 0;
  if (entry.m_pCopyReports[0].m_nMediaType != static_cast<int32_t>(kMediaTypeOffline)) return 0;
  uint64_t current = 0;
  {
    // The lock spans the null test and the call, so code taking the same lock cannot remove the
    // reader between them.
    ZrCriticalSectionLock lock(&m_csDataReader);
    if (m_pDataReader == nullptr) return 0;
    current = m_pDataReader->GetCurrentChunkId();
  }
  // Zero means there is no second chunk: with chunk 500 reported, a reader on 501 yields 501 and a
  // reader on 500 yields 0.
  return current == entry.m_ullChunkId ? 0 : current;
}

void JobReplThreadArgs::LogEntry(const AM_ChunkHandler_ChunkReportStatus& entry) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus Chunk [%llu] type [%s]",
                 static_cast<unsigned long long>(entry.m_ullChunkId), entry.m_ullType == 0 ? "SUCCESS" : "FAIL");
  if (!entry.IsFailureType()) return;
  for (uint32_t i = 0; entry.m_pCopyReports != nullptr && i < entry.m_uNumCopyReports; ++i) {
    const AM_ChunkHandler_CopyStreamReport110Msg& r = entry.m_pCopyReports[i];
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "ReportStatus Params Copy/Stream:[%lu]/[%lu] Error:[%lu], MMErrorCode:[%lu] MA:[%s] errorString [%s]",
                   static_cast<unsigned long>(r.m_ullCopyId), static_cast<unsigned long>(r.m_ullStreamId),
                   static_cast<unsigned long>(r.m_ullError), static_cast<unsigned long>(r.m_ullMMErrorCode),
                   r.m_szMAName, r.m_szErrorString);
  }
}

// Builds the request from the list without changing the list. ReportStatus calls it only with at
// least one entry.
bool JobReplThreadArgs::FillReportStatusRequest() {
  if (IsArchiveCheck()) return true;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const double seconds = std::difftime(ZrTime::Now(), m_tLastReport);
  // A clock set back makes the difference negative, and converting that to unsigned would be
  // undefined: 12.0 becomes 12, but -3.0 becomes 0.
  m_ReportRequest.m_uSeconds = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
  m_Log.DebugTag(m_szLogTag, 3, jobId, "ProcessTime : [%d]", static_cast<int>(m_ReportRequest.m_uSeconds));
  const uint32_t n = static_cast<uint32_t>(m_ReportList.size());
  // The nothrow form makes exhausted memory a false return. The old array is deleted only after
  // this succeeds, so a failure leaves the request as it was.
  AM_ChunkHandler_ChunkReportStatus* entries = new (std::nothrow) AM_ChunkHandler_ChunkReportStatus[n];
  if (entries == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to allocate memory for StatusInfo ChunkArray");
    return false;
  }
  delete[] m_ReportRequest.m_pEntries;
  m_ReportRequest.m_pEntries = entries;
  m_ReportRequest.m_ullFlags |= AM_ChunkHandler_ReportStatus110Req::kFlagFilledByReader;
  m_ReportRequest.m_uNumEntries = n;
  m_Log.DebugTag(m_szLogTag, 3, jobId, "ChunkArray Len [%u] [%u] ", n, n);
  for (uint32_t i = 0; i < n; ++i) {
    const AM_ChunkHandler_ChunkReportStatus& in = m_ReportList[i];
    entries[i].m_ullChunkId = in.m_ullChunkId;
    entries[i].m_ullOstrCellId = in.m_ullOstrCellId;
    entries[i].m_ullType = in.m_ullType;
    entries[i].m_uNumCopyReports = in.m_uNumCopyReports;
    entries[i].m_pCopyReports = in.m_pCopyReports;  // shared with the list
    LogEntry(entries[i]);
  }
  return true;
}

// Sends the listed entries and passes the failures in the answer to the job manager. An empty list
// or a quitting job returns true with nothing sent, and these returns, like a failed fill, leave
// the list and the report time alone. Once a send was tried, the list is emptied whatever the
// outcome, so a false result does not mean the entries are still there to send again.
bool JobReplThreadArgs::ReportStatus() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (m_ReportList.empty()) {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "ReportStatus ChunksList is empty.");
    return true;
  }
  if (m_pJobMgr != nullptr && m_pJobMgr->checkQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "JM Quit flag is set. Supressing report status.");
    return true;
  }
  if (!FillReportStatusRequest()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus Failed to Fill request info.");
    return false;
  }
  AM_ChunkHandler_ReportStatus110Resp response;
  // A missing chunk handler is treated as a failed call, so the cleanup below still runs.
  int ret = m_zrmmChunkHandler != nullptr ? m_zrmmChunkHandler->reportStatus(m_ReportRequest, response) : -1;
  bool result = true;
  if (ret == -1) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus API Failed");
    result = false;
  } else {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "ReportStatus is successful ");
    // From here on the report has been sent; false now means that its answer could not be passed
    // on to the job manager.
    if (m_pJobMgr == nullptr) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "m_pJobMgr is NULL, not setting JPR");
      result = false;
    } else if (response.m_pEntries == nullptr || response.m_uNumEntries == 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus response is NULL, not setting JPR");
      result = false;
    } else {
      for (uint32_t i = 0; i < response.m_uNumEntries; ++i) {
        AM_ChunkHandler_ChunkReportStatus& e = response.m_pEntries[i];
        // Accepted means the server took the report, not that the chunk succeeded: an accepted
        // entry can still be a failure whose copy errors must reach the job manager.
        if (e.m_uResponse == AM_ChunkHandler_ChunkReportStatus::kResponseAccepted) {
          m_Log.DebugTag(m_szLogTag, 3, jobId, "Report Status Response Type: [%lu]",
                         static_cast<unsigned long>(e.m_ullType));
          uint64_t secondChunkId = SecondChunkId(e);
          if (!e.IsFailureType() || e.m_pCopyReports == nullptr) continue;
          for (uint32_t c = 0; c < e.m_uNumCopyReports; ++c) {
            AM_ChunkHandler_CopyStreamReport110Msg& r = e.m_pCopyReports[c];
            m_Log.DebugTag(m_szLogTag, 3, jobId, "Report Status Response error Code: [%lu]",
                           static_cast<unsigned long>(r.m_ullError));
            if (r.m_ullError == 0) continue;
            const bool hard = IsChunkHardFailure(static_cast<unsigned long>(r.m_ullMMErrorCode));
            m_Log.DebugTag(m_szLogTag, 1, jobId,
                           "Setting JPR for Chunk [%llu] Copy[%s] rcId[%lu] MediaType[%d] Error[%lu] mmError[%lu] "
                           "jobStr[%s] ErrStr[%s] HardFailure[%d]",
                           static_cast<unsigned long long>(e.m_ullChunkId), r.m_szCopyName,
                           static_cast<unsigned long>(r.m_ullRcId), r.m_nMediaType,
                           static_cast<unsigned long>(r.m_ullError), static_cast<unsigned long>(r.m_ullMMErrorCode),
                           r.m_szJobStr, r.m_szErrorString, hard ? 1 : 0);
            // Once the controller has given up on this worker, errors are still logged but the job
            // manager is no longer called.
            if (!m_bControllerGaveUp) m_pJobMgr->setPendingCauseAndEvent(e.m_ullChunkId, secondChunkId, r, hard);
            // The second chunk is named once per entry: if copies 0 and 2 both failed, the call
            // for copy 0 carries its id and the one for copy 2 carries 0.
            secondChunkId = 0;
          }
        } else {
          m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus failed for chunk [%llu] at server. Error:[%d]",
                         static_cast<unsigned long long>(e.m_ullChunkId), static_cast<int>(e.m_uResponse));
          if (e.m_uResponse == AM_ChunkHandler_ChunkReportStatus::kResponseMajorEvent) {
            EvEvent event;
            event.MajorEvent(kEventFailedCopies, jobId, 0);
            // Starts at 1 to pass over the source report, so only failed destinations set a
            // pending cause. The give-up flag is tested on each pass and can stop the loop midway.
            for (uint32_t c = 1; !m_bControllerGaveUp && e.m_pCopyReports != nullptr && c < e.m_uNumCopyReports;
                 ++c) {
              if (e.m_pCopyReports[c].m_ullError != 0)
                m_pJobMgr->setPendingCause(static_cast<int>(kEventFailedCopies),
                                           static_cast<unsigned long>(e.m_pCopyReports[c].m_ullRcId));
            }
          }
        }
      }
    }
  }
  // Restarts the clock after failed sends too: with reports at 100 s and 160 s, the second one
  // carries 60 seconds.
  m_tLastReport = ZrTime::Now();
  m_ReportRequest.m_uSeconds = 0;
  m_ReportRequest.m_ullFlags = 0;
  // Only the entry array goes here. The copy reports it points at belong to the list and are freed
  // by the clear below; freeing them here too would be a double delete.
  delete[] m_ReportRequest.m_pEntries;
  m_ReportRequest.m_pEntries = nullptr;
  m_ReportRequest.m_uNumEntries = 0;
  ClearReportStausChunksList();
  if (response.m_pEntries != nullptr) {
    // The answer has report arrays of its own, apart from the list's. They go first, since their
    // pointers are lost with the entry array.
    for (uint32_t i = 0; i < response.m_uNumEntries; ++i) delete[] response.m_pEntries[i].m_pCopyReports;
    delete[] response.m_pEntries;
    response.m_pEntries = nullptr;
    response.m_uNumEntries = 0;
  }
  return result;
}

void JobReplThreadArgs::DestroySharedMembers() {
  m_Log.DebugTag(m_szLogTag, 3, static_cast<int64_t>(m_ullJobId), "Destorying shared members.");
  // Holding the queue lock keeps code that takes it from using a semaphore while it is being
  // deleted; afterwards such code finds null.
  ZrCriticalSectionLock lock(&m_csQueue);
  delete m_pMsgSemaphore;
  m_pMsgSemaphore = nullptr;
  delete m_pQueueSemaphore;
  m_pQueueSemaphore = nullptr;
}

void JobReplThreadArgs::Destroy() {
  m_Log.DebugTag(m_szLogTag, 3, static_cast<int64_t>(m_ullJobId), "Destorying reader specifics");
  // The semaphores stay until the worker object goes, also for a worker the
  // controller gave up on: the controller still joins and deletes it, and may
  // post to it until then.
  DestroyDataReader(*this);
  // Begins with the second destination: of three streams, those at 1 and 2 are torn down in this
  // loop. An empty vector or a single stream gives no pass.
  for (size_t i = 1; i < m_DestStreams.size(); ++i) DestroyPipeline(m_DestStreams[i]);
  delete[] m_ReportRequest.m_pEntries;
  m_ReportRequest.m_pEntries = nullptr;
  m_ReportRequest.m_uNumEntries = 0;
  ClearReportStausChunksList();
  // After this, a ReportStatus with entries to send would take its failed-call path.
  delete m_zrmmChunkHandler;
  m_zrmmChunkHandler = nullptr;
}
