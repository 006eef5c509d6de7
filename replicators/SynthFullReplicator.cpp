/*
 * Copies the data of a synthetic full job by asking the index which objects each archive file
 * holds and passing them one by one to a restore library. The worker thread loops over archive
 * files: it picks the next one from the current chunk or fetches a new chunk, sets up the filter
 * and restore objects the first time, then pages through the index until no objects are left. The
 * current archive file id, its index in the chunk and the restart object number carry the position
 * between these steps. When the loop ends, the restore is finalized before the stream status goes
 * to the coordinator, and marking the worker as exited comes last.
 */
#include "replicators/SynthFullReplicator.h"

#include <cinttypes>

#include "coordination/ZRJobReplController.h"
#include "platform/clients/ZRClient.h"
#include "platform/jm/ZRBkpJobClient.h"
#include "platform/messages/DataBrowseMsgs.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "replicators/CJobReplSynthFullFilter.h"
#include "service/ZRReplJobCtrlWrapper.h"

using namespace databrowse;

namespace {

const char kFilterTag[] = "[REPL_FILTER]";
const int kDefaultPageSize = 1000;
const int kMinPageSize = 10;
const int kInitFlags = 0x200;
const int kDataTypeVSA = 106;
const uint64_t kIdxAppTypeVSA = 200108;

}  // namespace

// An archive file id of 0 stands for "none yet" and makes SetupNextArchiveFile fetch the first
// chunk. The three helper objects stay null until InitializeRestoreFiles creates them.
CSynthFullReplicator::CSynthFullReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : ReplicatorBase(controller, wrapper),
      m_pSynthFullFilter(nullptr),
      m_pRestoreFiles(nullptr),
      m_pRestoreCallBack(nullptr),
      m_bRestoreInitialized(false),
      m_nCurArchFileId(0),
      m_nCurArchFileIdx(0),
      m_nRestartObjectNumber(0),
      m_nCurOstrCellId(0),
      m_nQueryPageSize(kDefaultPageSize),
      m_bInvalidRestoreVector(false),
      m_bArchFileInProgress(false) {}

// These objects belong to this class, and deleting one that was never created does nothing. The
// restore object goes before the callback, since it was given a pointer to it.
CSynthFullReplicator::~CSynthFullReplicator() {
  delete m_pRestoreFiles;
  delete m_pRestoreCallBack;
  delete m_pSynthFullFilter;
}

// Asks for a new list only when the queue is empty and no archive file is in work, so no pending
// chunks are counted here. A queued element of any type, even an end request, makes it false.
bool CSynthFullReplicator::GetMoreMsgs() {
  if (!IsRunning() || CheckQuitFlag() || !m_ThreadArgs.m_bReadMore.load() || m_bArchFileInProgress.load()) return false;
  ZrCriticalSectionLock lock(&m_ThreadArgs.m_csQueue);
  return m_ThreadArgs.m_Queue.empty();
}

// Thread body: runs the loop over archive files, then settles the result. Success needs the loop
// to end for lack of chunks, with no recorded stop on error and a successful finalize.
void CSynthFullReplicator::WorkerThread() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread Started.");
  bool noMoreChunks = false;
  bool failed = false;
  for (;;) {
    // Its return value says nothing about the end of work; only the flag does.
    SetupNextArchiveFile(noMoreChunks);
    if (noMoreChunks) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "No more archive files to process for stream.");
      break;
    }
    // Delayed to this point because the setup needs ids and text from the first chunk. Once done
    // it is not repeated, so the later archive files go through the same restore object.
    if (!m_bRestoreInitialized && !InitializeRestoreFiles()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot initialize restore files.");
      failed = true;
      break;
    }
    if (!ProcessArchiveFile()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot process archive file [%ld]", static_cast<long>(m_nCurArchFileId));
      failed = true;
      break;
    }
    // Leaving here keeps noMoreChunks false, so an interrupted stream is not reported as a
    // success.
    if (CheckQuitFlag()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "The quit flag has been set for the WorkerThread");
      break;
    }
  }
  // A stop that an error caused (a chunk without archive files, a chunk list
  // that could not be fetched) recorded that error: the stream did not
  // complete.
  const bool stoppedOnError = noMoreChunks && StoppedOnError();
  if (stoppedOnError) noMoreChunks = false;
  if (m_bRestoreInitialized) {
    // Runs after a failed copy too, as long as the restore was set up. Any result other than 1
    // turns an otherwise complete stream into a failed one, so it must come before the status is
    // chosen.
    const int rc = m_pRestoreFiles->finalize(0, 0, true);
    if (rc != 1) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot finalize restore. Error [%d]", rc);
      noMoreChunks = false;
      failed = true;
    }
  }
  if (failed) {
    SetError(6, 44147, "Cannot copy data.");
    ReportStatus();
  } else if (stoppedOnError) {
    ReportStatus();
  }
  // Failure is the default. An invalid restore vector makes ProcessArchiveFile return false, which
  // leaves noMoreChunks false and leads to the state that fails the whole job.
  CopyStreamState state = STREAM_COMPLETED_FAILURE;
  if (noMoreChunks)
    state = STREAM_COMPLETED_SUCCESS;
  else if (m_bInvalidRestoreVector)
    state = STREAM_FAILED_FAIL_THE_JOB;
  if (!m_bControllerDeInit) {
    if (!m_pController->SendStreamStatusToCoordinator(GetWorkerId(), state))
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send stream status [%s] to coordinator.", CopyStreamStateName(state));
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Sent Stream Status [%s] to coordinator.", CopyStreamStateName(state));
  }
  // Cleared before the queue is emptied, so that GetMoreMsgs does not ask for a new list in
  // between.
  m_ThreadArgs.m_bReadMore = false;
  DiscardQueuedRequests();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread is exiting");
  // Last: from here the controller may join and delete this worker.
  m_ThreadArgs.m_bExited = true;
}

// Moves on to the next archive file and loads its id, start object and cell into the members that
// ProcessArchiveFile uses. The end of work is reported through noMoreChunks, while the result is
// true on each path.
bool CSynthFullReplicator::SetupNextArchiveFile(bool& noMoreChunks) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  if (m_nCurArchFileId != 0 && chunk != nullptr) {
    // Skips entries that repeat the current id. With ids 7, 7, 9 and index 0 just done, index 1 is
    // passed over and the loop stops at index 2. Only the current id is compared, so in 7, 9, 7
    // the last entry is processed again.
    for (++m_nCurArchFileIdx; m_nCurArchFileIdx < static_cast<int32_t>(chunk->m_uNumArchFiles); ++m_nCurArchFileIdx) {
      const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[m_nCurArchFileIdx];
      if (af.m_ullArchFileId == m_nCurArchFileId) {
        m_Log.DebugTag(m_szLogTag, 2, jobId, "Skipping AFID [%ld] from Chunk [%llu] as afid is already processed.",
                       static_cast<long>(af.m_ullArchFileId), static_cast<unsigned long long>(chunk->m_ullChunkId));
        continue;
      }
      break;
    }
  }
  if (m_nCurArchFileId == 0 || chunk == nullptr || m_nCurArchFileIdx >= static_cast<int32_t>(chunk->m_uNumArchFiles)) {
    noMoreChunks = GetNextChunk();
    // A new chunk starts at its first archive file even if that has the same id as the last one,
    // because the skipping above works only within a chunk.
    m_nCurArchFileIdx = 0;
    chunk = m_ThreadArgs.m_pReplChunkMsg;
    if (noMoreChunks || chunk == nullptr || chunk->m_uNumArchFiles == 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "No more chunks to copy.");
      noMoreChunks = true;
      m_bArchFileInProgress = false;
      return true;
    }
  }
  const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[m_nCurArchFileIdx];
  m_nCurArchFileId = af.m_ullArchFileId;
  // The logical offset serves here as the object number at which the index query begins, not as a
  // byte position.
  m_nRestartObjectNumber = af.m_llLogicalOffset;
  m_nCurOstrCellId = static_cast<int32_t>(chunk->m_ullOstrCellId);
  m_Log.DebugTag(m_szLogTag, 1, jobId,
                 "Processing ArchFile [%ld], ArrayIdx [%d], OstrCellId [%d], RestartObjectNumber [%ld] from Chunk:[%llu].",
                 static_cast<long>(m_nCurArchFileId), m_nCurArchFileIdx, m_nCurOstrCellId,
                 static_cast<long>(m_nRestartObjectNumber), static_cast<unsigned long long>(chunk->m_ullChunkId));
  // Holds back requests for more lists until ProcessArchiveFile reaches the end of this archive
  // file.
  m_bArchFileInProgress = true;
  return true;
}

// Creates the filter, restore object and callback if they do not exist yet and opens the restore
// with values from the current chunk. m_bRestoreInitialized is set only after the last step, so
// after a failure WorkerThread does not call finalize.
bool CSynthFullReplicator::InitializeRestoreFiles() {
  if (m_bRestoreInitialized) return true;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  if (chunk == nullptr) return false;
  const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[m_nCurArchFileIdx];
  const uint64_t sequenceNumber = m_ThreadArgs.m_ullSequenceNumber;
  const int appId = static_cast<int>(af.m_ullAppId);
  const int dataType = static_cast<int>(af.m_ullIDATypeId);
  const int ostrCellId = static_cast<int>(chunk->m_ullOstrCellId);
  typedef ZrEntities::SubClientEntity S;
  S sub;
  if (m_pJobCtrlWrapper != nullptr) sub = m_pJobCtrlWrapper->getSubClient();
  const int64_t srcClientId = sub.getint64(S::kClientId);

  // Created once, with the type id of the archive file that is current at the first call.
  if (m_pSynthFullFilter == nullptr) {
    m_pSynthFullFilter = new CJobReplSynthFullFilter(m_pJobCtrlWrapper);
    m_pSynthFullFilter->setAppTypeID(static_cast<unsigned long>(af.m_ullIDATypeId));
    if (!m_pSynthFullFilter->Initialize()) {
      m_Log.DebugTag(kFilterTag, 1, jobId, "Cannot initialize synth full filter");
      return false;
    }
  }
  if (m_pRestoreFiles == nullptr) {
    m_pRestoreFiles = new ZRRestoreFiles();
    m_pRestoreFiles->SetReaderId(m_ThreadArgs.m_ullReaderId);
    unsigned long odsOff = 0;
    // A setting that cannot be read counts as 0, so ODS mode stays on unless the value is present
    // and not zero.
    if (ZRPlatformInfo::getNumber("RovarUreru", "TurnOffSynthFullODSMode", &odsOff) == 0) odsOff = 0;
    if (odsOff == 0) {
      m_Log.DebugTag(kFilterTag, 1, jobId, "Using SynthFull library in ODS mode.");
      m_pRestoreFiles->EnableODSMode();
    } else {
      m_Log.DebugTag(kFilterTag, 1, jobId, "Use has elected not to use ODS mode for synth full library.");
    }
    unsigned long pageSize = 0;
    if (ZRPlatformInfo::getNumber("RovarUreru", "RestoreVectorQueryPageSize", &pageSize) == 0) pageSize = 0;
    // A missing value was turned into 0 and falls below the minimum. So 0 or 5 keeps the default
    // of 1000, while 500 is used; the upper bound makes the cast to 32 bits fit.
    if (pageSize >= static_cast<unsigned long>(kMinPageSize) && pageSize <= 0x7FFFFFFFul) {
      m_nQueryPageSize = static_cast<int32_t>(pageSize);
      m_Log.DebugTag(kFilterTag, 1, jobId,
                     "User has overwritten Query page sizse via registry. Page Size to use = [%d].", m_nQueryPageSize);
    }
  }
  const std::string localClient = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getLocalClientName() : "";
  std::string mangled;
  if (ZRClient(localClient, 0, 0).getNetworkHostnameMangled(mangled) != 0) {
    m_Log.DebugTag(kFilterTag, 1, jobId, "Failed to get mangled host name for client name [%s].", localClient.c_str());
    return false;
  }
  if (chunk->m_pszText == nullptr || chunk->m_pszText[0] == '\0') {
    m_Log.DebugTag(kFilterTag, 1, jobId, "Invalid subclient name received in copy chunk message.");
    return false;
  }
  CExtendedOptions options("");
  options.setOption("UseIndexingV2", "1");
  if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsBlockLevel()) options.setOption("fsBlockLevelRestore", "1");
  // The archive file's data type and the application type of the index client must both match
  // before this option is set.
  if (dataType == kDataTypeVSA && m_pSynthFullFilter->GetIdxBrowseClient()->getIdxAppType() == kIdxAppTypeVSA)
    options.setOption("IndexingV2VSASynthFull", "1");
  const std::string extended = options.getOptions();

  m_pRestoreFiles->SetJobID(jobId);
  m_pRestoreFiles->setFocusClientName(localClient);
  const char* paths[] = {"/", nullptr};
  int one = 1;
  const int rc = m_pRestoreFiles->init_v3(mangled.c_str(), mangled.c_str(), chunk->m_pszText, paths, &one, 1, paths, 1,
                                          kInitFlags, 0, sequenceNumber, jobId, appId, dataType, ostrCellId, nullptr,
                                          0, srcClientId, nullptr, 0, nullptr, 0,
                                          extended.empty() ? nullptr : extended.c_str());
  // This library reports success as 1, whereas the host name lookup above and the Browse call in
  // ProcessArchiveFile report it as 0.
  if (rc != 1) {
    m_Log.DebugTag(kFilterTag, 1, jobId, "Cannot initialize restore files object.");
    return false;
  }
  if (m_pRestoreCallBack == nullptr) m_pRestoreCallBack = new SynthFullODSRestoreCallBack();
  m_pRestoreFiles->setServerNotifyCallBack(m_pRestoreCallBack);
  m_Log.DebugTag(kFilterTag, 1, jobId, "Restore file initialization completed. ReaderId [%lu].",
                 static_cast<unsigned long>(m_ThreadArgs.m_ullReaderId));
  m_bRestoreInitialized = true;
  return true;
}

// Tells the job manager that the index is at fault. It returns nothing and only logs if the update
// does not get through, so the result of the stream does not depend on it. Without a destination
// stream the id passed is 0.
void CSynthFullReplicator::SetIndexingFailureFlag() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const int64_t rcId = m_ThreadArgs.m_DestStreams.empty() ? 0 : static_cast<int64_t>(m_ThreadArgs.m_DestStreams[0].m_ullRCId);
  ZRBkpJobClient client;
  if (m_pJobCtrlWrapper != nullptr &&
      client.init(m_pJobCtrlWrapper->getXSName(), jobId, rcId, 2, true, m_pJobCtrlWrapper->getJobToken())) {
    client.setIndexingFailureFlag(true, true);
    if (!client.updateInfo(true, nullptr))
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Faile to update Job manager setIndexingFailureFlag");
  } else {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Received INVALID_RESTORE_VECTOR_ERROR error from indexing");
  }
}

// Returns true when a response of the error type carries at least one error entry; an error
// response with an empty list is passed over. Only the first entry of the first such response is
// evaluated.
bool CSynthFullReplicator::HandleBrowseErrors(const TqMessageList& responses) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  for (size_t i = 0; i < responses.size(); ++i) {
    TqMessageBase* r = responses.at(i);
    if (GetInt(*r, BrowseResponse::kType) != kResponseError) continue;
    TqMessageList* errors = List(*r, BrowseResponse::kErrors, false);
    if (errors == nullptr || errors->empty()) continue;
    const int64_t code = GetInt(*errors->at(0), BrowseError::kCode);
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Received error message from indexing. Browse error code [%d]",
                   static_cast<int>(code));
    // The flag makes WorkerThread choose the state that fails the job. The job manager is told as
    // well, unless the controller is already shut down.
    if (code == kErrInvalidRestoreVector) {
      m_bInvalidRestoreVector = true;
      if (!m_bControllerDeInit) SetIndexingFailureFlag();
    }
    return true;
  }
  return false;
}

// Feeds the objects of the current archive file to the restore library, one index page after
// another. True means that the index has no more objects for it; false covers errors and a quit
// request alike.
bool CSynthFullReplicator::ProcessArchiveFile() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (m_nRestartObjectNumber != 0)
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Restarting from Object Number [%ld] in restore vector for ArchFileID [%ld], OstrCellId [%d].",
                   static_cast<long>(m_nRestartObjectNumber), static_cast<long>(m_nCurArchFileId), m_nCurOstrCellId);
  for (;;) {
    // Each round starts where the last one ended. From object 0 with pages of 1000, the queries
    // begin at 0 and 1000; if the second page brings 250 objects, the third begins at 1250, comes
    // back empty and ends the archive file.
    if (!m_pSynthFullFilter->PrepareIndexingQuery(m_nCurArchFileId, m_nRestartObjectNumber, m_nQueryPageSize)) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to prepare indexing query");
      return false;
    }
    BrowseResponseList list;
    if (m_pSynthFullFilter->GetIdxBrowseClient()->Browse(nullptr, list) != 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Received error message from indexing.Browse failed");
      return false;
    }
    TqMessageList* responses = List(list, BrowseResponseList::kResponses, false);
    // Errors are looked for first, so a reply that holds both an error and data is not restored in
    // part.
    if (responses != nullptr && HandleBrowseErrors(*responses)) return false;
    TqMessageBase* page = nullptr;
    for (size_t i = 0; responses != nullptr && i < responses->size() && page == nullptr; ++i)
      if (GetInt(*responses->at(i), BrowseResponse::kType) == kResponseData) page = responses->at(i);
    TqMessageBase* data = page != nullptr ? Obj(*page, BrowseResponse::kData, false, 0, 0) : nullptr;
    TqMessageList* items = data != nullptr ? List(*data, BrowseResult::kItems, false) : nullptr;
    // A page without objects ends the archive file as a missing page does:
    // asking again from the same object number would get the same page.
    if (items == nullptr || items->empty()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "No more offsets left for archive file [%ld].",
                     static_cast<long>(m_nCurArchFileId));
      m_bArchFileInProgress = false;
      return true;
    }
    std::string text;
    page->serialize(text, false);
    m_Log.DebugTag(m_szLogTag, 5, jobId, "Browse dataResponse: [%s].", text.c_str());
    for (size_t i = 0; i < items->size(); ++i) {
      TqMessageBase* object = Obj(*items->at(i), DataResultItem::kObject, false, 0, 0);
      if (object == nullptr) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Browse data item [%zu] has no object.", i);
        return false;
      }
      const uint64_t afId = static_cast<uint64_t>(GetInt(*object, ObjectInfo::kArchFileId));
      // Guards against restoring objects that belong to another archive file under the position
      // kept for this one.
      if (afId != m_nCurArchFileId) {
        m_Log.DebugTag(m_szLogTag, 1, jobId,
                       "Archive File [%lu] received from Indexing doesn't match with the current archive File [%lu] "
                       "that is being processed.",
                       static_cast<unsigned long>(afId), static_cast<unsigned long>(m_nCurArchFileId));
        return false;
      }
      const uint64_t offset = static_cast<uint64_t>(GetInt(*object, ObjectInfo::kOffset));
      TqMessageBase* cell = Obj(*object, ObjectInfo::kOstrCell, false, 0, 0);
      const uint32_t ostrCellId = cell != nullptr ? static_cast<uint32_t>(GetInt(*cell, OstrCellEntity::kId)) : 0;
      const std::string name = GetText(*object, ObjectInfo::kName);
      const int64_t value = GetInt(*object, ObjectInfo::kValue);
      // Advanced before the call, so restoreFile receives the number counted from 1: the first
      // object of a query from 0 is passed as 1. The same value is where the next query begins.
      ++m_nRestartObjectNumber;
      m_Log.DebugTag(m_szLogTag, 5, jobId, "Sending Archive File [%ld], Offset [%llu], ObjectNumber [%ld]  for restore.",
                     static_cast<long>(afId), static_cast<unsigned long long>(offset),
                     static_cast<long>(m_nRestartObjectNumber));
      RestoreArchFileId id;
      id.ostrCellId = ostrCellId;
      id.storagePolicyId = static_cast<uint32_t>(m_ThreadArgs.m_ullArchGroupId);
      id.archFileId = static_cast<uint32_t>(afId);
      if (m_pRestoreFiles->restoreFile(id, offset, 0, 0, name, nullptr, 0, value, 0, nullptr, std::string(),
                                       m_nRestartObjectNumber) != 1) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot restore Archive File [%ld]. offset [%llu] ",
                       static_cast<long>(afId), static_cast<unsigned long long>(offset));
        return false;
      }
      // Tested after each object, so a quit does not have to wait for the rest of the page.
      // WorkerThread handles this false like any other failure of the archive file.
      if (CheckQuitFlag()) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "The quit flag has been set for the WorkerThread");
        return false;
      }
    }
  }
}
