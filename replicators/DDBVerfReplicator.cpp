/*
 * Runs the passes of one verification phase on a worker thread and reports how they ended.
 * WorkerThread chooses the pass from the controller's phase number and job flags. Each pass method
 * hands a ZrAuxCopy function the controller's shared chunk cache together with static callbacks
 * that have this worker as context. Through them the pass sends its counters to the controller and
 * asks whether to quit. The error class a pass writes goes to OnWorkerExit, which turns it into
 * the stream's final state, clears the queue and sets the exit flag last.
 */
#include "replicators/DDBVerfReplicator.h"

#include <cstdlib>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "coordination/ZRJobReplController.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/time/ZrTime.h"
#include "replicators/ZRMADataVerf.h"

// The cast gives null for a controller of another type. WorkerThread then sees phase 0 and refuses
// to run, which is why the pass methods use m_pDDBVerfController without testing it.
DDBVerfReplicator::DDBVerfReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : ReplicatorBase(controller, wrapper),
      m_pDataVerf(nullptr),
      m_pDDBVerfController(dynamic_cast<DDBVerfController*>(controller)),
      m_ullBlocksVerified(0),
      m_ullVolsProcessed(0),
      m_ullChunksCompacted(0),
      m_ullLastCompactedChunk(0),
      m_pszCompactFailure(nullptr) {}

// The two members need different releases: the verification object goes with delete, the C string
// with free. Both accept null, so a worker that never ran a pass needs no test.
DDBVerfReplicator::~DDBVerfReplicator() {
  delete m_pDataVerf;
  free(m_pszCompactFailure);
}

bool DDBVerfReplicator::InitSpecific(MediaManager::JobReplAssignStreamReq*) {
  SetLastProgressTime(ZrTime::Now());
  return true;
}

// True means the send failed; a null context gives false. The context must be the
// DDBVerfReplicator pointer itself, because the cast from void* cannot adjust a pointer to a base
// class. The two integers are not used.
bool DDBVerfReplicator::UpdateProgressToJMBlocksVerfStatic(void* context, int, int) {
  return context != nullptr && static_cast<DDBVerfReplicator*>(context)->UpdateProgressToJMBlocksVerf() != 0;
}

// Same contract, for the volume counter of the orphan collection.
bool DDBVerfReplicator::UpdateProgressToJMVolsProcessedStatic(void* context, int, int) {
  return context != nullptr && static_cast<DDBVerfReplicator*>(context)->UpdateProgressToJMVolsProcessed() != 0;
}

// Same contract, for the chunk counter of the compaction.
bool DDBVerfReplicator::UpdateProgressToJMChunksCompactedStatic(void* context, int, int) {
  return context != nullptr && static_cast<DDBVerfReplicator*>(context)->UpdateProgressToJMChunksCompacted() != 0;
}

// A null context answers true, so a pass without a worker quits; the progress callbacks answer
// false in that case.
bool DDBVerfReplicator::CheckQuitFlagStatic(void* context) {
  if (context == nullptr) return true;
  DDBVerfReplicator* self = static_cast<DDBVerfReplicator*>(context);
  if (!self->CheckQuitFlag()) return false;
  // Before the pass leaves on it, perhaps with a chunk in hand.
  if (self->m_pDDBVerfController != nullptr) self->m_pDDBVerfController->OnWorkerQuit();
  return true;
}

// The counter is cleared only after a successful send, so nothing counted is lost. If sending 40
// fails and the pass counts 10 more, the next call sends 50. A count of 0 returns 0 without
// calling the controller, and a controller that is down gives -1 and keeps the count.
int DDBVerfReplicator::SendProgress(unsigned long long& counter) {
  if (counter == 0) return 0;
  if (IsControllerDeInitialized()) return -1;
  int ret = m_pController->UpdateProgressToJM(this, static_cast<long long>(counter), 0, 0);
  if (ret == 0) counter = 0;
  return ret;
}

int DDBVerfReplicator::UpdateProgressToJM() {
  if (IsControllerDeInitialized()) return -1;
  return m_pController->UpdateProgressToJM(this);
}

// Class 0 becomes success, 5 fails the whole job, and any other value, such as 3, fails only the
// stream. False means the coordinator was not told. The controller is tested first because it must
// not be called once it is down.
bool DDBVerfReplicator::SendStreamStatus(int errorClass) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  CopyStreamState state = errorClass == 0   ? STREAM_COMPLETED_SUCCESS
                          : errorClass == 5 ? STREAM_FAILED_FAIL_THE_JOB
                                            : STREAM_COMPLETED_FAILURE;
  if (IsControllerDeInitialized()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send stream status as controller is de-inited.");
    return false;
  }
  if (!m_pController->SendStreamStatusToCoordinator(GetWorkerId(), state)) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send stream status [%s] to coordinator.", CopyStreamStateName(state));
    return false;
  }
  m_Log.DebugTag(m_szLogTag, 3, jobId, "Sent Stream Status [%s] to coordinator.", CopyStreamStateName(state));
  return true;
}

// The cast also gives null when there is no reader at all. errorClass is written only in that case
// and otherwise keeps its value. The reader stays with m_ThreadArgs, so callers must not delete
// it.
DataMoverSingleInstancer* DDBVerfReplicator::DedupReader(int& errorClass) {
  DataMoverSingleInstancer* dm = dynamic_cast<DataMoverSingleInstancer*>(m_ThreadArgs.m_pDataReader);
  if (dm == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                   "The data reader cannot read deduplicated container files.");
    errorClass = 3;
  }
  return dm;
}

// True means failed, also when the reader is of the wrong kind. The block counter starts at 0 here
// and is then shared between the pass, which receives it, and the progress callback, which sends
// and clears it.
bool DDBVerfReplicator::CheckDedupData(int& status, int& errorClass, int& subCode, std::string& text) {
  m_ullBlocksVerified = 0;
  DataMoverSingleInstancer* dm = DedupReader(errorClass);
  if (dm == nullptr) return true;
  DDBVerfController* c = m_pDDBVerfController;
  // This pass takes the pool's default controller, while CheckDedupDataIds takes the pool itself.
  // Without a pool, null is passed on.
  CDedupChunksCtlrPool* pool = c->GetDedupChunksCtlrPool();
  return ZrAuxCopyCheckDedupData(
      dm, static_cast<unsigned long>(GetOstrcellId()), pool != nullptr ? pool->GetDefaultCtlr() : nullptr,
      c->GetDedupChunksCache(), c->m_nJobFlags, c->m_nDataVerfRegFlags, GetWorkerId(), m_pDataVerf,
      static_cast<long long>(m_ullJobId), static_cast<unsigned long>(m_ThreadArgs.m_SrcStream.m_ullCopyId),
      m_ThreadArgs.m_DataList, static_cast<int>(c->m_RIZIStoreId), c->m_nSfileFragPercent, c->m_nPhaseAttemptNum,
      UpdateProgressToJMBlocksVerfStatic, this, CheckQuitFlagStatic, this, nullptr, nullptr, m_DDBVerfEvent,
      m_ullBlocksVerified, status, errorClass, subCode, text);
}

// True means failed. This pass receives no counter, so its progress callback can send only blocks
// that the content pass counted and has not yet sent.
bool DDBVerfReplicator::CheckDedupDataIds(int& status, int& errorClass, int& subCode, std::string& text) {
  DataMoverSingleInstancer* dm = DedupReader(errorClass);
  if (dm == nullptr) return true;
  DDBVerfController* c = m_pDDBVerfController;
  return ZrAuxCopyCheckDedupDataIds(dm, static_cast<unsigned long>(GetOstrcellId()), c->GetDedupChunksCtlrPool(),
                                    c->GetDedupChunksCache(), c->m_nDataVerfRegFlags, GetWorkerId(),
                                    static_cast<long long>(m_ullJobId), static_cast<int>(c->m_RIZIStoreId),
                                    UpdateProgressToJMBlocksVerfStatic, this, CheckQuitFlagStatic, this, nullptr,
                                    nullptr, m_DDBVerfEvent, status, errorClass, subCode, text);
}

// Here true means success, the opposite of the other three pass methods. It needs no data reader.
bool DDBVerfReplicator::GatherOrphanChunks(int& status, int& errorClass) {
  m_ullVolsProcessed = 0;
  DDBVerfController* c = m_pDDBVerfController;
  return ZrAuxCopyGatherOrphanChunks(static_cast<long long>(m_ullJobId), static_cast<int>(c->m_RIZIStoreId),
                                     c->GetDedupChunksCtlrPool(), c->GetDedupChunksCache(), c->m_nOCLFlags,
                                     UpdateProgressToJMVolsProcessedStatic, this, CheckQuitFlagStatic, this,
                                     m_DDBVerfEvent, m_ullVolsProcessed, status, errorClass);
}

// True means failed. Like the orphan collection it works without the data reader; it takes its
// chunks through the controller's pool and cache.
bool DDBVerfReplicator::CompactData(int& status, int& errorClass, int& subCode, std::string& text) {
  m_ullChunksCompacted = 0;
  m_ullLastCompactedChunk = 0;
  // Frees the text of an earlier run before the pointer is handed to the pass again. Setting it to
  // null keeps the destructor from freeing the same text twice.
  free(m_pszCompactFailure);
  m_pszCompactFailure = nullptr;
  // The pass needs somewhere to put these two sizes; they are dropped when the method returns.
  unsigned long long orphanDirSize = 0, orphanBlockSize = 0;
  DDBVerfController* c = m_pDDBVerfController;
  return ZrAuxCopyCompactData(c->GetDedupChunksCtlrPool(), c->GetDedupChunksCache(), GetWorkerId(),
                              static_cast<unsigned long>(GetOstrcellId()), c->m_nDataVerfRegFlags,
                              static_cast<long long>(m_ullJobId), static_cast<int>(c->m_RIZIStoreId),
                              c->m_nSfileFragPercent, c->m_nOCLFlags, UpdateProgressToJMChunksCompactedStatic, this,
                              CheckQuitFlagStatic, this, nullptr, nullptr, m_DDBVerfEvent, orphanDirSize,
                              orphanBlockSize, m_ullChunksCompacted, m_ullLastCompactedChunk, m_pszCompactFailure,
                              status, errorClass, subCode, text);
}

// The return value of a pass chooses the log line and, in phase 1, whether the second pass runs.
// The error class alone decides how the stream ends.
void DDBVerfReplicator::WorkerThread() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  int status = 0, errorClass = 0, subCode = 0;
  std::string text;
  // Without a verification controller the phase reads as 0, which matches no branch and ends in
  // the refusal with class 3.
  const int phase = m_pDDBVerfController != nullptr ? m_pDDBVerfController->m_nPhaseNum : 0;
  const int jobFlags = m_pDDBVerfController != nullptr ? m_pDDBVerfController->m_nJobFlags : 0;
  if (phase == 1) {
    // Only phase 1 reads through the data reader, so only this branch sets it up. It must come
    // before CheckDedupData, which looks the reader up.
    if (!InitializeDataReader()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot initialize data reader.");
      errorClass = 3;
    } else if (CheckDedupData(status, errorClass, subCode, text)) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "CheckDedupData() failed.");
    } else {
      // The checksum pass starts from zero, so the final class is its own and not something left
      // by the content pass.
      status = errorClass = subCode = 0;
      text.clear();
      if (CheckDedupDataIds(status, errorClass, subCode, text))
        m_Log.DebugTag(m_szLogTag, 1, jobId, "CheckDedupDataIds() failed.");
    }
  } else if (phase == 3 && (jobFlags & 0x8)) {
    status = errorClass = 0;
    // The test is negated because this method returns true on success.
    if (!GatherOrphanChunks(status, errorClass)) m_Log.DebugTag(m_szLogTag, 1, jobId, "GatherOrphanChunks() failed.");
  } else if (phase == 4 && (jobFlags & 0x8)) {
    status = errorClass = subCode = 0;
    text.clear();
    if (CompactData(status, errorClass, subCode, text)) m_Log.DebugTag(m_szLogTag, 1, jobId, "CompactData() failed.");
  } else {
    // Phases 3 and 4 run only with job flag 0x8: without it no collector
    // feeds the cache, and the workers would wait for chunks for ever.
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Invalid m_nPhaseNum [%d] m_nJobFlags [%X].", phase, (unsigned)jobFlags);
    errorClass = 3;
  }
  // The passes end at the quit test, which holds also when the controller
  // went down on an error of its own: then the stream did not complete.
  if (errorClass == 0 && m_pController != nullptr && m_pController->StoppedOnError()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "The controller of the stream stopped on an error.");
    // Replaces only class 0. A class 5 written by a pass is kept and still fails the job.
    errorClass = 3;
  }
  OnWorkerExit(errorClass);
}

// Shared end of all phases, refused ones included. The progress and status calls test for a
// controller that is down themselves and their results are ignored, so the cleanup runs in either
// case.
void DDBVerfReplicator::OnWorkerExit(int errorClass) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  UpdateProgressToJM();
  SendStreamStatus(errorClass);
  // Set before the queue is emptied, so that the worker is no longer marked as taking requests
  // while it clears them.
  m_ThreadArgs.m_bReadMore = false;
  DiscardQueuedRequests();
  m_Log.DebugTag(m_szLogTag, 3, jobId, "Cleaning up worker threads arguments.");
  // Comes after DiscardQueuedRequests, which still works on the queue held in these arguments.
  m_ThreadArgs.Destroy();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread is exiting. nAuxCopyErr [%d].", errorClass);
  // Last: from here the controller may join and delete this worker.
  m_ThreadArgs.m_bExited = true;
}
