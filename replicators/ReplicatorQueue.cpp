// ReplicatorBase: the request queue, the feeding test and the acquisition of
// the next chunk or volume.
#include <new>
#include <string>

#include "coordination/ZRJobReplController.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {
// Recorded both when a chunk list could not be fetched and when ValidateChunkSequence rejects a
// chunk, so only the error text tells the two cases apart.
const int kMMErrorChunkSequence = 44147;
// Stands in when GetMoreMsgs gets no limit, or a limit of 0, from the controller. Synthetic full
// jobs do not use it and keep 0.
const unsigned int kDefaultMaxPendingChunks = 3;
}  // namespace

// Producer side of the queue. Under m_csQueue it adds the element, updates the reading state and
// releases one count for the worker that waits in GetNextRequestFromReplQueue. Without a semaphore
// nothing is queued, yet the result is still true, so the result does not tell whether the payload
// was taken.
bool ReplicatorBase::AddRequestToReplQueue(JobReplQueueElement& element) {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  ZrCriticalSectionLock lock(&a.m_csQueue);
  if (a.m_pQueueSemaphore == nullptr) return true;
  switch (element.type) {
    case JOBREPL_REQUEST_TYPE_COPY_CHUNK:
      // The list is queued even when it is empty. OnNewChunkMsg then stops further reading, and
      // the worker ends the stream once it takes the list and finds no chunk in it.
      a.m_Queue.push_back(element);
      OnNewChunkMsg(element.payload);
      break;
    case JOBREPL_REQUEST_TYPE_COPY_VOLUME:
      a.m_Queue.push_back(element);
      OnNewVolMsg(element.payload);
      break;
    case JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR:
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Posting End Stream msg to Repl queue on GetNextChunk error.");
      // Posted at the back, so chunk lists queued earlier are still copied before the worker meets
      // the error. Clearing m_bReadMore at once keeps GetMoreMsgs from asking for another list in
      // the meantime.
      a.m_bReadMore = false;
      a.m_Queue.push_back(element);
      break;
    case JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR_VOLUME:
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Posting Volume End Stream msg to Repl queue on GetNextChunk error.");
      a.m_bReadMore = false;
      a.m_Queue.push_back(element);
      break;
    case JOBREPL_REQUEST_TYPE_END_STREAM:
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Posting End Stream msg to Repl queue and setting the quit flag.");
      // The flag stops a worker that has not begun to wait. The element, with its count, wakes one
      // that is already blocked on the semaphore, and at the front it is found before the lists
      // still queued.
      SetQuitFlag();
      a.m_bReadMore = false;
      a.m_Queue.push_front(element);
      break;
    default:
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Posting Unknown Msg in Repl Queue");
      break;
  }
  a.m_pQueueSemaphore->release(1);
  return true;
}

// Runs with m_csQueue held by AddRequestToReplQueue. It remembers how far the lists received so
// far reach, as the archive file id and cell id of the last chunk's last archive file.
void ReplicatorBase::OnNewChunkMsg(void* payload) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  ZRA_AuxCopyReadDataReq_t* message = static_cast<ZRA_AuxCopyReadDataReq_t*>(payload);
  if (message != nullptr && message->m_nNumChunks > 0 && message->m_pChunks != nullptr) {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "Posting Chunk Msg with [%d] new chunks into Repl Queue",
                   message->m_nNumChunks);
    // With 5 chunks this is m_pChunks[4], and if that chunk holds 3 archive files the id comes
    // from m_pArchFiles[2]. If the last chunk has no archive files, both ids keep the values of
    // the list before.
    const AuxCopyChunkMsg_t& last = message->m_pChunks[message->m_nNumChunks - 1];
    if (last.m_uNumArchFiles > 0 && last.m_pArchFiles != nullptr) {
      m_ullLastArchFileId = last.m_pArchFiles[last.m_uNumArchFiles - 1].m_ullArchFileId;
      m_ullLastOstrCellId = last.m_ullOstrCellId;
    }
    m_Log.DebugTag(m_szLogTag, 3, jobId, "GetNextChunkMsg Last ArchiveFileId [%lu] OstrCellId [%lu]",
                   static_cast<unsigned long>(m_ullLastArchFileId.load()),
                   static_cast<unsigned long>(m_ullLastOstrCellId.load()));
  } else {
    // A null message, a count of zero or a missing array all mean that the source of chunks has
    // run out.
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Setting Not to Read Any more Chunks For Controller");
    m_ThreadArgs.m_bReadMore = false;
  }
}

// Volume counterpart of OnNewChunkMsg, also called under the queue lock. It records no position,
// so its only lasting effect is to end reading when the list is null or empty.
void ReplicatorBase::OnNewVolMsg(void* payload) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  AM_ChunkHandler_GetVolsToProcessResp* message = static_cast<AM_ChunkHandler_GetVolsToProcessResp*>(payload);
  if (message != nullptr && message->m_uNumVolumes > 0) {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "Posting Volume Msg with [%u] new volumes into Repl Queue",
                   message->m_uNumVolumes);
  } else {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Setting Not to Read Any more volumes For Controller");
    m_ThreadArgs.m_bReadMore = false;
  }
}

// Consumer side of the queue, called when the current list is used up. stop begins as true and
// only the two copy requests clear it, so a quit, a missing semaphore, an empty queue and the end
// or error requests all end the stream. The message is returned and also stored in m_CopyRequest
// or m_VolumeRequest, which is where GetNextChunk and GetNextVolume read it.
void* ReplicatorBase::GetNextRequestFromReplQueue(bool& stop) {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  stop = true;
  void* result = nullptr;
  if (CheckQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit Flag Set ");
    NoteControllerStop();
    return nullptr;
  }
  if (a.m_pQueueSemaphore == nullptr) return nullptr;
  // The queue ran dry: the next list is wanted now, not at the controller's
  // next timed step.
  WakeControllerIfHungry();
  m_Log.DebugTag(m_szLogTag, 3, jobId, "Going to wait on the queue semaphore.");
  m_NextChunkRecvTimes.Start();
  // Must block without m_csQueue held: AddRequestToReplQueue needs that lock before it can release
  // a count, so waiting inside it would leave both threads stuck.
  a.m_pQueueSemaphore->wait();
  m_NextChunkRecvTimes.Stop();
  ZrCriticalSectionLock lock(&a.m_csQueue);
  // A queued element comes with a count, so a count without an element is treated as an error and
  // not as a reason to wait again.
  if (a.m_Queue.empty()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, " Repl Queue is Empty");
    StopOnError(3, 0, "The request queue of the stream was empty.");
    return nullptr;
  }
  JobReplQueueElement& front = a.m_Queue.front();
  switch (front.type) {
    case JOBREPL_REQUEST_TYPE_END_STREAM:
      m_Log.DebugTag(m_szLogTag, 1, jobId, "JOBREPL_REQUEST_TYPE_END_STREAM found in the command queue.");
      NoteControllerStop();
      break;
    case JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR:
      m_Log.DebugTag(m_szLogTag, 1, jobId, "JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR found in the command queue.");
      // This case carries its own error code, so it sets the error and the stop flag directly. The
      // volume case below goes through StopOnError with code 0.
      SetError(3, kMMErrorChunkSequence, "Get next chunks failed for the stream.");
      m_bStopOnError = true;
      break;
    case JOBREPL_REQUEST_TYPE_COPY_CHUNK:
      m_Log.DebugTag(m_szLogTag, 3, jobId, "JOBREPL_REQUEST_TYPE_COPY_CHUNK found in the command queue.");
      stop = false;
      result = front.payload;
      break;
    case JOBREPL_REQUEST_TYPE_COPY_VOLUME:
      m_Log.DebugTag(m_szLogTag, 3, jobId, "JOBREPL_REQUEST_TYPE_COPY_VOLUME found in the command queue.");
      stop = false;
      result = front.payload;
      break;
    case JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR_VOLUME:
      m_Log.DebugTag(m_szLogTag, 1, jobId,
                     "JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR_VOLUME found in the command queue.");
      StopOnError(3, 0, "Get next volumes failed for the stream.");
      break;
    default:
      m_Log.DebugTag(m_szLogTag, 1, jobId,
                     "Unknown command [%d] found in the command queue. bringing down the copy thread.", front.type);
      StopOnError(3, 0, "Unknown request in the queue of the stream.");
      break;
  }
  // The holder takes the message inside the same lock, so that the feeding
  // test never sees it in neither place.
  if (front.type == JOBREPL_REQUEST_TYPE_COPY_CHUNK) {
    m_CopyRequest.message = static_cast<ZRA_AuxCopyReadDataReq_t*>(result);
    // Starting at 0 makes GetMoreMsgs count the whole new list as pending: a list of 5 chunks adds
    // 5 - 0 = 5.
    m_CopyRequest.index = 0;
  } else if (front.type == JOBREPL_REQUEST_TYPE_COPY_VOLUME) {
    m_VolumeRequest.message = static_cast<AM_ChunkHandler_GetVolsToProcessResp*>(result);
    m_VolumeRequest.index = 0;
  }
  front.payload = nullptr;
  // front is a reference into the queue and is dead after this call, which is why the payload was
  // copied to result and the holder was filled first.
  a.m_Queue.pop_front();
  return result;
}

// Blocks on m_pMsgSemaphore, which is separate from the semaphore that counts queued requests. It
// returns at once if that semaphore does not exist.
void ReplicatorBase::WaitForWorker() {
  if (m_ThreadArgs.m_pMsgSemaphore != nullptr) m_ThreadArgs.m_pMsgSemaphore->wait();
}

// Counterpart of WaitForWorker. The semaphore keeps the count, so a signal given before the other
// side starts to wait is not lost.
void ReplicatorBase::SignalWorker() {
  if (m_ThreadArgs.m_pMsgSemaphore != nullptr) m_ThreadArgs.m_pMsgSemaphore->release(1);
}

// Called by the worker where the pending amount may have dropped: before it waits for a request
// and after it takes a chunk or volume. The callers here have released m_csQueue by then, because
// GetMoreMsgs takes that lock itself.
void ReplicatorBase::WakeControllerIfHungry() {
  if (m_pController == nullptr || IsControllerDeInitialized()) return;
  if (GetMoreMsgs()) m_pController->WakeIdleStep();
}

// The feeding test: true when the stream still reads and its uncopied chunks have fallen to the
// threshold or below. With a threshold of 3, one queued list of 2 chunks and a current list of 4
// with index 3 give 2 + 1 = 3, so more is wanted; one more pending chunk would make it false.
// Volume lists are not counted, so they do not hold back the request for more.
bool ReplicatorBase::GetMoreMsgs() {
  if (!IsRunning() || CheckQuitFlag()) return false;
  unsigned int threshold = 0;
  if (m_pController != nullptr) threshold = m_pController->GetReaderConfigParams()->m_uMaxPendingChunksPerReader;
  // A threshold left at 0, as for a synthetic full job without a configured limit, asks for more
  // only when no chunk is pending at all.
  if (threshold == 0 && m_ThreadArgs.m_ullJobType != ZR_JOBTYPE_SYNTHFULL) threshold = kDefaultMaxPendingChunks;
  long long pending = 0;
  {
    // One lock covers both the queue and the holder, since a list moves from one to the other
    // under it. Counting them under separate locks could miss a list or count it twice.
    ZrCriticalSectionLock lock(&m_ThreadArgs.m_csQueue);
    for (const JobReplQueueElement& e : m_ThreadArgs.m_Queue) {
      if (e.payload != nullptr && e.type == JOBREPL_REQUEST_TYPE_COPY_CHUNK)
        pending += static_cast<ZRA_AuxCopyReadDataReq_t*>(e.payload)->m_nNumChunks;
    }
    if (m_CopyRequest.message != nullptr) pending += m_CopyRequest.message->m_nNumChunks - m_CopyRequest.index;
  }
  return m_ThreadArgs.m_bReadMore && pending <= static_cast<long long>(threshold);
}

// Drops the chunk and volume lists in the queue and the chunk list being worked on, then forgets
// the position reached. The whole change happens under m_csQueue, so GetMoreMsgs cannot read a
// message while it is being released.
bool ReplicatorBase::DiscardQueuedRequests() {
  JobReplThreadArgs& a = m_ThreadArgs;
  ZrCriticalSectionLock lock(&a.m_csQueue);
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Discarding queued chunk list");
  for (JobReplQueueElement& e : a.m_Queue) {
    if (e.payload == nullptr) continue;
    if (e.type == JOBREPL_REQUEST_TYPE_COPY_CHUNK) {
      ZRA_AuxCopyReadDataReq_t* m = static_cast<ZRA_AuxCopyReadDataReq_t*>(e.payload);
      ReleaseChunkMsg(m);
    } else if (e.type == JOBREPL_REQUEST_TYPE_COPY_VOLUME) {
      AM_ChunkHandler_GetVolsToProcessResp* m = static_cast<AM_ChunkHandler_GetVolsToProcessResp*>(e.payload);
      ReleaseVolumeMsg(m);
    }
    e.payload = nullptr;
    // Its post's count: taken so that the worker does not wake for it.
    if (a.m_pQueueSemaphore != nullptr) a.m_pQueueSemaphore->wait(0);
  }
  a.m_Queue.clear();
  ReleaseChunkMsg(m_CopyRequest.message);
  m_CopyRequest.index = 0;
  // This pointer leads into the list released just above, so it has to be cleared together with
  // it.
  a.m_pReplChunkMsg = nullptr;
  // Back to the starting values, so the position no longer refers to lists that were thrown away.
  m_ullLastArchFileId = 0;
  m_ullLastOstrCellId = 0;
  return true;
}

// Moves the stream to its next chunk and prepares the thread arguments for it. The result reads
// the other way round from most methods here: false means that a chunk is ready in
// m_pReplChunkMsg, true means that the worker should stop. A chunk comes from the current list if
// one is left, otherwise from the next request in the queue.
bool ReplicatorBase::GetNextChunk() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  {
    ZrCriticalSectionLock lock(&a.m_csQueue);
    // Cleared first, so a return before a new chunk is picked leaves null here and not a pointer
    // to the previous chunk.
    a.m_pReplChunkMsg = nullptr;
  }
  if (CheckQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit Flag Set ");
    NoteControllerStop();
    return true;
  }
  // An early report, made when this point is first reached with something in the report list. The
  // flag keeps it from being repeated for each later chunk.
  if (!a.m_ReportList.empty() && !a.m_bFirstReportDone) {
    ReportStatus();
    a.m_bFirstReportDone = true;
  }
  AuxCopyChunkMsg_t* chunk = nullptr;
  {
    ZrCriticalSectionLock lock(&a.m_csQueue);
    chunk = m_CopyRequest.getNextChunk(&m_Log, jobId);
  }
  if (chunk == nullptr) {
    // The list is used up and the next call may block for long, so the status of the finished
    // chunks is sent before waiting.
    ReportStatus();
    bool stop = true;
    // The returned pointer is not needed, because the message is already in m_CopyRequest. Only
    // stop decides how to go on.
    GetNextRequestFromReplQueue(stop);
    if (stop) return true;
    ZrCriticalSectionLock lock(&a.m_csQueue);
    chunk = m_CopyRequest.getNextChunk(&m_Log, jobId);
    // A fresh list that yields no chunk is the end of the stream, not a reason to wait for another
    // one.
    if (chunk == nullptr) return true;
  }
  a.m_pReplChunkMsg = chunk;
  // One chunk fewer pending: at the threshold the next list is fetched while
  // this chunk is copied.
  WakeControllerIfHungry();
  // Read only at this point, since the code above may have put a different list into the holder.
  const ZRA_AuxCopyReadDataReq_t* message = m_CopyRequest.message;
  if (a.m_bPerChunkReporting)
    a.InsertToReportStatusChunksList(chunk->m_ullChunkId, static_cast<unsigned long>(chunk->m_ullOstrCellId));
  else
    a.UpdateReportStatusChunksList(chunk->m_ullChunkId, static_cast<unsigned long>(chunk->m_ullOstrCellId));

  // The entries describe one chunk only. Leftovers from the previous chunk would also make the
  // size test further down see several archive files where there is one.
  a.m_DataList.clear();
  // Kept beyond this call: CSynthFullReplicator::InitializeRestoreFiles passes it on to the
  // restore library.
  a.m_ullSequenceNumber = message->m_ullSequenceNumber;
  // A chunk without archive files cannot be read or checked: an error of the
  // chunk, not a record to read through.
  if (chunk->m_uNumArchFiles == 0 || chunk->m_pArchFiles == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Chunk [%llu] has no archive files. Discarding the Chunk and Exiting Reader",
                   static_cast<unsigned long long>(chunk->m_ullChunkId));
    return StopOnError(3, 0, "Chunk has no archive files.");
  }
  const AuxCopyArchFileMsg_t& first = chunk->m_pArchFiles[0];
  // The source counts as deduplicated when its first archive file holds
  // single-instance data: the copy walk then refuses encrypted tags for a
  // destination whose writer does not encrypt.
  a.m_SrcStream.m_bDedup = (first.m_ullFlags & AuxCopyArchFileMsg_t::kFlagSI) != 0;
  size_t n = message->m_nNumDestStreams > 0 ? static_cast<size_t>(message->m_nNumDestStreams) : 0;
  // The message and the thread may disagree on the number of destinations. If the message names 3
  // and the thread holds 2, only 2 are visited; a negative count was already turned into 0.
  n = std::min(n, a.m_DestStreams.size());
  for (size_t i = 0; i < n; ++i) {
    ReplCopyStreamInfo& dest = a.m_DestStreams[i];
    // Destinations are matched to the target copies of the first archive file by copy id, not by
    // position. Without a match the destination counts as not deduplicated. m_bCommitOnAfileChange
    // is only ever cleared in this method, so once cleared here it stays so for later chunks as
    // far as this method goes.
    dest.m_bDedup = false;
    for (uint32_t t = 0; first.m_pTargetCopies != nullptr && t < first.m_uNumTargetCopies; ++t) {
      const AuxCopyTargetCopyMsg_t& target = first.m_pTargetCopies[t];
      if (target.m_ullCopyId != dest.m_ullCopyId) continue;
      dest.m_bDedup = (target.m_ullFlags & AuxCopyTargetCopyMsg_t::kFlagDedupCopy) != 0;
      if (dest.m_bDedup || (target.m_ullFlags & AuxCopyTargetCopyMsg_t::kFlagNoCommitOnAfileChange) != 0)
        dest.m_bCommitOnAfileChange = false;
      break;
    }
  }
  a.m_bSDM = (chunk->m_ullFlags & AuxCopyChunkMsg_t::kFlagSDM) != 0;

  // Has to follow the assignments above, because the log prints the dedup and SDM flags just
  // worked out.
  LogChunkParams(*chunk);
  OnNextChunk(chunk->m_ullChunkId);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "+++ Archive File Info +++");
  for (uint32_t i = 0; i < chunk->m_uNumArchFiles; ++i) {
    const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[i];
    AuxCopyDataInfo info;
    info.m_ullArchFileId = af.m_ullArchFileId;
    info.m_ullLastChunkNumber = af.m_ullLastChunkNumber;
    info.m_ullChunkNumber = af.m_ullChunkNumber;
    info.m_llPhysOffset = af.m_llPhysOffset;
    info.m_llLogicalOffset = af.m_llLogicalOffset;
    info.m_llPhysSize = af.m_llPhysSize;
    info.m_llLogicalSize = af.m_llLogicalSize;
    // The choice below starts from element 0, and LogArchFile walks the array without a null test,
    // so both rely on this check.
    if (af.m_uNumTargetCopies == 0 || af.m_pTargetCopies == nullptr) {
      m_Log.DebugTag(m_szLogTag, 1, jobId,
                     "Archive File ID [%lu] Offset Array is empty!! Discarding the Chunk and Exiting Reader",
                     static_cast<unsigned long>(af.m_ullArchFileId));
      return StopOnError(3, 0, "Archive file has no target copies.");
    }
    // Picks the target copy with the smallest physical start, so that the read begins no later
    // than any copy needs. For starts 4096, 0 and 8192 the second is chosen; on a tie the earlier
    // entry stays. The logical start comes from the same copy, so that the two offsets belong
    // together.
    const AuxCopyTargetCopyMsg_t* chosen = &af.m_pTargetCopies[0];
    for (uint32_t t = 1; t < af.m_uNumTargetCopies; ++t) {
      if (af.m_pTargetCopies[t].m_llPhysReadStartOffset < chosen->m_llPhysReadStartOffset)
        chosen = &af.m_pTargetCopies[t];
    }
    info.m_llPhysReadStartOffset = chosen->m_llPhysReadStartOffset;
    info.m_llLogicalReadStartOffset = chosen->m_llLogicalReadStartOffset;
    info.m_bSI = (af.m_ullFlags & AuxCopyArchFileMsg_t::kFlagSI) != 0;
    info.m_bZRSI = (af.m_ullFlags & AuxCopyArchFileMsg_t::kFlagZRSI) != 0;
    info.m_bZRSIWeb = (af.m_ullFlags & AuxCopyArchFileMsg_t::kFlagZRSIWeb) != 0;
    info.m_nBackupJobId = static_cast<int32_t>(af.m_ullBackupJobId);
    info.m_nAppId = static_cast<int32_t>(af.m_ullAppId);
    info.m_nIDATypeId = static_cast<int32_t>(af.m_ullIDATypeId);
    info.m_nClientId = static_cast<int32_t>(af.m_ullClientId);
    info.m_uWord56 = static_cast<uint32_t>(af.m_ullWord56);
    info.m_uEncrypted = (af.m_ullExtraFlags & AuxCopyArchFileMsg_t::kExtraFlagEncrypted) != 0 ? 1 : 0;
    info.m_ullFlags = af.m_ullFlags;
    info.m_ullExtraFlags = af.m_ullExtraFlags;
    info.m_ullWord16 = af.m_ullWord16;
    info.m_ullWord24 = af.m_ullWord24;
    LogArchFile(i, af, info);
    a.m_DataList.push_back(info);
  }
  // A chunk that holds two or more archive files turns off the commit at an archive file change
  // for all destinations, not only for those named in the message.
  if (a.m_DataList.size() > 1) {
    for (ReplCopyStreamInfo& d : a.m_DestStreams) d.m_bCommitOnAfileChange = false;
  }

  const uint64_t chunkSrcType = message->m_SrcStream.m_ullDrivePoolType;
  // Only the first destination of the message is looked at. If it has none, the source type is
  // used for the comparison.
  const uint64_t chunkDstType = (message->m_nNumDestStreams > 0 && message->m_pDestStreams != nullptr)
                                    ? message->m_pDestStreams[0].m_ullDrivePoolType
                                    : chunkSrcType;
  const uint64_t nas = ZR_DRIVEPOOL_TYPE_NAS;
  // One NAS type among the four is enough to require that the chunk and the stream agree on both
  // ends. If the stream writes to NAS but the chunk names another destination type, the stream
  // stops; differing types are accepted when none of the four is NAS.
  const bool anyNas = chunkSrcType == nas || chunkDstType == nas || a.m_ullSrcDrivePoolType == nas ||
                      a.m_ullDestDrivePoolType == nas;
  if (anyNas && (chunkSrcType != a.m_ullSrcDrivePoolType || chunkDstType != a.m_ullDestDrivePoolType)) {
    SetError(5, 0, "NAS drive pool types for stream and chunk doesn't match. Exiting.");
    m_bStopOnError = true;
    ErrorHandler();
    return true;
  }
  // The meaning flips here: true from GetNextChunkSpecific says that the chunk is accepted, which
  // this method reports as false, do not stop.
  if (GetNextChunkSpecific()) return false;
  StopOnError(3, 0, "The chunk cannot be processed by this stream.");
  ErrorHandler();
  return true;
}

// Only logs, but reads the source and destination state that GetNextChunk has just updated, so
// calling it earlier would show the values of the previous chunk.
void ReplicatorBase::LogChunkParams(const AuxCopyChunkMsg_t& chunk) {
  const JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  // Matches the values to the %lu format. Where unsigned long has 32 bits, as on Windows, the log
  // shows only the low half of a larger id.
  auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };
  const ReplCopyStreamInfo& src = a.m_SrcStream;
  m_Log.DebugTag(m_szLogTag, 2, jobId, "+++ JobReplicator Thread Params +++");
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Storage Policy      [%s] ID [%lu]", a.m_strArchGroupName.c_str(),
                 ul(a.m_ullArchGroupId));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Source Copy         [%s] ID [%lu] Is Dedup Copy [%d]", src.m_strCopyName.c_str(),
                 ul(src.m_ullCopyId), src.m_bDedup ? 1 : 0);
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Soruce Stream       [%lu] MediaGroup ID [%lu]", ul(src.m_ullStreamNumber),
                 ul(src.m_ullMediaGroupId));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Source DrivePool ID [%lu] Type [%lu]", ul(src.m_ullDrivePoolId),
                 ul(src.m_ullDrivePoolType));
  for (const ReplCopyStreamInfo& d : a.m_DestStreams) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, " Target Copy         [%s] ID [%lu] Is Dedup Copy [%d]", d.m_strCopyName.c_str(),
                   ul(d.m_ullCopyId), d.m_bDedup ? 1 : 0);
    m_Log.DebugTag(m_szLogTag, 2, jobId, " Target Stream       [%lu] MediaGroup ID [%lu]", ul(d.m_ullStreamNumber),
                   ul(d.m_ullMediaGroupId));
    m_Log.DebugTag(m_szLogTag, 2, jobId, " Target DrivePool ID [%lu] Type [%lu]", ul(d.m_ullDrivePoolId),
                   ul(d.m_ullDrivePoolType));
    m_Log.DebugTag(m_szLogTag, 2, jobId, " Target RC ID        [%lu] Source RC ID [%lu]", ul(d.m_ullRCId),
                   ul(src.m_ullRCId));
  }
  m_Log.DebugTag(m_szLogTag, 2, jobId, "+++ Source Chunk Info +++");
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Source ChunkId      [%lld]", static_cast<long long>(chunk.m_ullChunkId));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " OstrCellId          [%lu]", ul(chunk.m_ullOstrCellId));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Source VolumeId     [%lu]", ul(chunk.m_ullVolumeId));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " File Marker Number  [%lu]", ul(chunk.m_ullFileMarkerNumber));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Chunk Physical Size [%lld]", static_cast<long long>(chunk.m_llPhysicalSize));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Chunk Logical Size  [%lld]", static_cast<long long>(chunk.m_llLogicalSize));
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Number of ArchFiles [%u]", chunk.m_uNumArchFiles);
  m_Log.DebugTag(m_szLogTag, 2, jobId, " isSDM [%d] ", a.m_bSDM ? 1 : 0);
}

// Takes the received record as well as the entry derived from it, so info must be filled in before
// the call. Entries and target copies are numbered from 1 in the log: index 0 prints as 1.
void ReplicatorBase::LogArchFile(uint32_t index, const AuxCopyArchFileMsg_t& af, const AuxCopyDataInfo& info) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };
  auto ll = [](int64_t v) { return static_cast<long long>(v); };
  m_Log.DebugTag(m_szLogTag, 2, jobId, "%lu. Archive File ID [%lu]", ul(index + 1), ul(af.m_ullArchFileId));
  m_Log.DebugTag(m_szLogTag, 2, jobId, "   Backup JobId  [%d] ClientId [%d] iDATypeId [%d] AppId [%d]",
                 info.m_nBackupJobId, info.m_nClientId, info.m_nIDATypeId, info.m_nAppId);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "   Logical  Size [%lld] offset [%lld]", ll(info.m_llLogicalSize),
                 ll(info.m_llLogicalOffset));
  m_Log.DebugTag(m_szLogTag, 2, jobId, "   Physical Size [%lld] offset [%lld]", ll(info.m_llPhysSize),
                 ll(info.m_llPhysOffset));
  m_Log.DebugTag(m_szLogTag, 2, jobId, "   Chunk Number  [%lu] Last Chunk Number [%lu]", ul(info.m_ullChunkNumber),
                 ul(info.m_ullLastChunkNumber));
  m_Log.DebugTag(m_szLogTag, 2, jobId, "   Encrypted [%d] SI [%d] ZR SI [%d] ZR SI WEB [%d] Flags [%lu] Extra Flags [%lu]",
                 static_cast<int>(info.m_uEncrypted), info.m_bSI ? 1 : 0, info.m_bZRSI ? 1 : 0, info.m_bZRSIWeb ? 1 : 0,
                 ul(info.m_ullFlags), ul(info.m_ullExtraFlags));
  for (uint32_t t = 0; t < af.m_uNumTargetCopies; ++t) {
    const AuxCopyTargetCopyMsg_t& target = af.m_pTargetCopies[t];
    m_Log.DebugTag(m_szLogTag, 2, jobId, "  %lu. Target Copy ID [%lu]", ul(t + 1), ul(target.m_ullCopyId));
    m_Log.DebugTag(m_szLogTag, 2, jobId, "     Encryption Type [%lu] Key Len [%lu]", ul(target.m_ullEncryptionType),
                   ul(target.m_ullKeyLen));
    m_Log.DebugTag(m_szLogTag, 2, jobId, "     Physical ReadStartoffset [%lld] Logical ReadStartoffset [%lld]",
                   ll(target.m_llPhysReadStartOffset), ll(target.m_llLogicalReadStartOffset));
  }
}

// Checks the current chunk against the chunk numbers each destination has already seen, kept per
// archive file in m_mLastChunkNumbers. A known archive file must continue its sequence; a new one
// must have its read start inside the chunk. A failure records the error and returns false, and
// entries updated earlier in the same call stay updated.
bool ReplicatorBase::ValidateChunkSequence() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;
  // Without a current chunk or archive files there is nothing to compare, which counts as valid.
  if (chunk == nullptr || chunk->m_pArchFiles == nullptr) return true;
  for (ReplCopyStreamInfo& dest : a.m_DestStreams) {
    for (uint32_t i = 0; i < chunk->m_uNumArchFiles; ++i) {
      const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[i];
      const AuxCopyTargetCopyMsg_t* target = nullptr;
      for (uint32_t t = 0; af.m_pTargetCopies != nullptr && t < af.m_uNumTargetCopies; ++t) {
        if (af.m_pTargetCopies[t].m_ullCopyId == dest.m_ullCopyId) {
          target = &af.m_pTargetCopies[t];
          break;
        }
      }
      // The archive file is not meant for this destination, so it neither gets checked nor leaves
      // an entry in the map.
      if (target == nullptr) continue;
      auto it = dest.m_mLastChunkNumbers.find(af.m_ullArchFileId);
      if (it != dest.m_mLastChunkNumbers.end()) {
        // The same number is allowed because a chunk may be handed over again. After chunk 7, both
        // 7 and 8 pass, while 6 and 9 are rejected.
        if (af.m_ullChunkNumber != it->second && af.m_ullChunkNumber != it->second + 1) {
          m_Log.DebugTag(m_szLogTag, 1, jobId,
                         "Chunk:[%llu] for Afile:[%lu] CopyId:[%lu] is not in seqence.Last ChunkNumber:[%lu],Current "
                         "ChunkNumber:[%lu]",
                         static_cast<unsigned long long>(chunk->m_ullChunkId),
                         static_cast<unsigned long>(af.m_ullArchFileId), static_cast<unsigned long>(dest.m_ullCopyId),
                         static_cast<unsigned long>(it->second), static_cast<unsigned long>(af.m_ullChunkNumber));
          SetError(3, kMMErrorChunkSequence, "Chunks are not sent in sequence.");
          return false;
        }
        it->second = af.m_ullChunkNumber;
        continue;
      }
      // The first chunk seen for an archive file may have any number; it becomes the start of the
      // sequence for this destination.
      dest.m_mLastChunkNumbers[af.m_ullArchFileId] = af.m_ullChunkNumber;
      // An empty range contains no offset, so with size 0 the test below would reject every start.
      if (af.m_llPhysSize != 0) {
        const uint64_t start = static_cast<uint64_t>(target->m_llPhysReadStartOffset);
        const uint64_t begin = static_cast<uint64_t>(af.m_llPhysOffset);
        const uint64_t end = begin + static_cast<uint64_t>(af.m_llPhysSize);
        // The end is exclusive: for offset 1000 and size 500, starts 1000 to 1499 pass and 1500
        // fails. Because of the unsigned casts a negative start becomes a huge number and fails
        // the upper bound of an ordinary range.
        if (start < begin || start >= end) {
          m_Log.DebugTag(m_szLogTag, 1, jobId,
                         "Read Start Offset [%llu] is not falling in the chunk boundary. Chunk [%llu] Afile [%lu] Copy "
                         "[%lu] Start [%llu] End [%llu]",
                         static_cast<unsigned long long>(start), static_cast<unsigned long long>(chunk->m_ullChunkId),
                         static_cast<unsigned long>(af.m_ullArchFileId), static_cast<unsigned long>(dest.m_ullCopyId),
                         static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end));
          SetError(3, kMMErrorChunkSequence, "Chunks are not sent in sequence.");
          return false;
        }
      }
    }
  }
  return true;
}

// Volume counterpart of GetNextChunk with the same result: false when m_pCurrentVolume is set,
// true when the worker should stop. It takes from the current volume list first and waits on the
// queue only when that list is used up.
bool ReplicatorBase::GetNextVolume() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  a.m_pCurrentVolume = nullptr;
  if (CheckQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit Flag Set ");
    NoteControllerStop();
    return true;
  }
  AM_ChunkHandler_VolMsg* volume = nullptr;
  {
    ZrCriticalSectionLock lock(&a.m_csQueue);
    volume = m_VolumeRequest.getNextVolume(&m_Log, jobId);
  }
  if (volume == nullptr) {
    bool stop = true;
    GetNextRequestFromReplQueue(stop);
    if (stop) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "No more msgs to process");
      return true;
    }
    ZrCriticalSectionLock lock(&a.m_csQueue);
    volume = m_VolumeRequest.getNextVolume(&m_Log, jobId);
    // As with chunks, a new list without a volume ends the stream.
    if (volume == nullptr) return true;
  }
  a.m_pCurrentVolume = volume;
  WakeControllerIfHungry();
  m_Log.DebugTag(m_szLogTag, 2, jobId, "+++ Source Volume Info +++");
  m_Log.DebugTag(m_szLogTag, 2, jobId,
                 "MPId [%lu] VolumeId  [%lu] minChunkId [%lld] maxChunkId [%lld] ostrCellId [%lu] numChunks [%u]",
                 static_cast<unsigned long>(volume->m_ullMountPathId), static_cast<unsigned long>(volume->m_ullVolumeId),
                 static_cast<long long>(volume->m_llMinChunkId), static_cast<long long>(volume->m_llMaxChunkId),
                 static_cast<unsigned long>(volume->m_ullOstrCellId), volume->m_uNumChunks);
  // Built for the log only. Chunks 4 and 9 give "4,9," and a missing array gives an empty list.
  std::string list;
  for (uint32_t i = 0; volume->m_pChunks != nullptr && i < volume->m_uNumChunks; ++i)
    list += std::to_string(volume->m_pChunks[i].chunkId) + ",";
  m_Log.DebugTag(m_szLogTag, 2, jobId, " Chunk list [%s]", list.c_str());
  return false;
}
