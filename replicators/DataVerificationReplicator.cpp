#include "replicators/DataVerificationReplicator.h"

#include <cstdlib>
#include <cstring>
#include <list>

#include "AuxCopy/DedupChunksCache.h"
#include "coordination/ZRJobReplController.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"
#include "replicators/ZRMADataVerificationODS.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

namespace {

const int kClassFailed = 3;
const int kClassJobFailed = 5;
const int kClassBadData = 6;
const int kCodeAllocFailed = 105;
const int kCodePrematureEnd = 1208;
const int kCodeNoIntegrityRecord = 993;
const int kDedupReadMode = 1;
// The cache may fail without a text; the chunk's error never goes empty.
const char kDedupCacheFailed[] = "Deduplication database verification failed.";

}  // namespace

DataVerificationReplicator::DataVerificationReplicator(CZRJobReplicatorController* controller,
                                                       CZRRepJobCtrlWrapper* wrapper)
    : ReplicatorBase(controller, wrapper),
      m_pDataVerf(nullptr),
      m_nDataVerfFlags(0),
      m_nLastErrorClass(0),
      m_pDedupChunksCache(nullptr),
      m_bCacheStopped(false) {}

DataVerificationReplicator::~DataVerificationReplicator() { delete m_pDataVerf; }

bool DataVerificationReplicator::InitSpecific(MediaManager::JobReplAssignStreamReq*) {
  // The first progress of the stream measures from its start.
  SetLastProgressTime(ZrTime::Now());
  return true;
}

bool DataVerificationReplicator::SetupEncryptionKeys() {
  // The first chunk's keys are fetched by the checker's own Initialize.
  if (m_pDataVerf == nullptr) return true;
  if (!m_pDataVerf->InitializeKeysForArchiveFiles(&m_ThreadArgs.m_DataList)) {
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                   "Cannot initialize the encryption keys for checking archive files.");
    return false;
  }
  return true;
}

bool DataVerificationReplicator::CreateChecker() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  unsigned long flags = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "AuxcopyDataVerfFlags", &flags) == 0) flags = 0;
  m_nDataVerfFlags = static_cast<int32_t>(flags);
  m_pDataVerf = new ZRMADataVerificationODS();
  const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  if (m_pDataVerf->Initialize(jobId, static_cast<unsigned long>(chunk->m_ullOstrCellId),
                              static_cast<long>(m_ThreadArgs.m_SrcStream.m_ullCopyId),
                              static_cast<unsigned long>(static_cast<uint32_t>(m_nDataVerfFlags)),
                              &m_ThreadArgs.m_DataList))
    return true;
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to initialize object for data verification");
  SetError(kClassFailed, 0, "Unable to initialize object for data verification. ");
  delete m_pDataVerf;
  m_pDataVerf = nullptr;
  return false;
}

void DataVerificationReplicator::ReportCheckerFailure(int code) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to read the archived data.");
  if (code == ZRMADataVerificationODS::kErrDecode) {
    SetError(kClassBadData, code, "Unable to decrypt/uncompress data.");
    // The tag asks for its chunk to be marked bad, but the chunk id it
    // names sits in a header that may be the damaged part: the chunk marked
    // is always the one being read.
    const unsigned long long named = m_pDataVerf->GetBadChunkId();
    const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
    const unsigned long long bad = named != 0 && chunk != nullptr ? chunk->m_ullChunkId : 0;
    if (named != bad && bad != 0)
      m_Log.DebugTag(m_szLogTag, 1, jobId, "The undecodable tag names chunk [%llu] while chunk [%llu] is read.", named,
                     bad);
    DataMoverBase* reader = m_ThreadArgs.m_pDataReader;
    if (bad != 0 && reader != nullptr) {
      std::list<unsigned long long> ids(1, bad);
      if (reader->StoreBadChunks(ids, 0, 0) == 0)
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Stored chunk [%llu] as bad in DB", bad);
      else
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to store bad chunks info in DB. Chunk[%llu]", bad);
    }
  } else if (code == ZRMADataVerificationODS::kErrNoMemory) {
    // A work buffer could not grow: a failure here, not bad data on media.
    SetError(kClassFailed, code, "Cannot decrypt / uncompress data.");
  } else {
    SetError(kClassBadData, 0, "Cannot decrypt / uncompress data.");
  }
}

CDedupChunksCache* DataVerificationReplicator::GetDedupChunksCache() {
  if (m_pJobCtrlWrapper == nullptr || !m_pJobCtrlWrapper->IsDDBVerf()) return nullptr;
  return m_pDedupChunksCache;
}

int DataVerificationReplicator::IsPrimaryValid(void* context, const CPrimaryRecord& record, bool complete,
                                               unsigned long long) {
  DataVerificationReplicator* self = static_cast<DataVerificationReplicator*>(context);
  CDedupChunksCache* cache = self != nullptr ? self->GetDedupChunksCache() : nullptr;
  if (cache == nullptr) return kCodeNoIntegrityRecord;
  const int result = cache->IsPrimaryValid(record, complete);
  // A stopping cache answers this for every primary it would have to look
  // up: no verdict on the data. Other answers still judge the primary.
  if (result == kCodeNoIntegrityRecord && cache->IsQuitting()) self->m_bCacheStopped = true;
  return result;
}

bool DataVerificationReplicator::CheckDedupChunksCache(CDedupChunksCache* cache) {
  const int code = cache->GetCompletedCode();
  if (code >= 0) return false;
  const char* text = cache->GetErrorStr();
  if (text == nullptr || text[0] == '\0') text = kDedupCacheFailed;
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "%s", text);
  SetError(code == -2 ? kClassJobFailed : kClassFailed, 0, text);
  return true;
}

int DataVerificationReplicator::ProcessData() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_nLastErrorClass = 0;
  const bool dedupMode = m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsDDBVerf();
  CDedupChunksCache* cache = GetDedupChunksCache();
  if (dedupMode && cache == nullptr) {
    // Without the job's chunk cache no verdict on a deduplicated chunk can be
    // given: fail it rather than report it checked.
    SetError(kClassFailed, 0, "The deduplication database's chunk cache is not available to verify the data.");
    return 1;
  }
  int failed = 0;
  bool endOfChunk = false;
  bool stopping = false;  // left unverified because the cache stops
  char* buffer = static_cast<char*>(std::malloc(kReadBufferSize));
  if (buffer == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to allocate data buffer for archive check");
    SetError(kClassFailed, kCodeAllocFailed, "Unable to allocate data buffer for archive check");
  } else if (m_pDataVerf == nullptr && !CreateChecker()) {
    failed = 1;
  } else {
    unsigned char header[96] = {};
    DmVerifyReadParams params;
    params.m_byFirstRead = 1;
    for (;;) {
      if (CheckQuitFlag()) break;
      m_MediaReadSpeed.Start();
      m_bCacheStopped = false;
      DataMoverBase* reader = m_ThreadArgs.m_pDataReader;
      int rc = -1;
      if (reader != nullptr && dedupMode)
        rc = reader->ReadForVerification(buffer, kReadBufferSize, header, &params, &endOfChunk, kDedupReadMode,
                                         &DataVerificationReplicator::IsPrimaryValid, this);
      else if (reader != nullptr)
        rc = reader->ReadForVerification(buffer, kReadBufferSize, header, &params, &endOfChunk, 0, nullptr, nullptr);
      // A failed cache explains a failed read: it is looked at first.
      if (dedupMode && CheckDedupChunksCache(cache)) {
        failed = 1;
        break;
      }
      if (rc != 0 && m_bCacheStopped) {
        // The job is stopping: the cache answered for a primary without
        // looking at it, which says nothing about the data. Ended like a
        // quit, not reported bad. (A failing cache sets its completion code
        // before it stops, so such a failure was caught just above.)
        m_Log.DebugTag(m_szLogTag, 1, jobId, "The chunk cache is stopping; chunk [%llu] is left unverified.",
                       static_cast<unsigned long long>(m_ThreadArgs.m_pReplChunkMsg->m_ullChunkId));
        stopping = true;
        break;
      }
      if (rc != 0) {
        // Reported with its class; the stream goes on with the next chunk
        // whatever the class, so the error is spent here: it must not keep
        // the stream going past a later chunk's failure.
        HandleReadErrors();
        DataReaderResetError();
        m_bContinueOnError = false;
        break;
      }
      if (params.physicalBytesRead > 0) {
        const int code = m_pDataVerf->OnBufferRead(buffer, static_cast<int>(params.bytesInBuffer));
        if (code != 0) {
          ReportCheckerFailure(code);
          failed = 1;
          break;
        }
      }
      m_MediaReadSpeed.Add(params.physicalBytesRead);
      m_MediaReadSpeed.Stop();
      if (endOfChunk) {
        ReportChunkStatus(0, 0, "");
        break;
      }
    }
  }
  std::free(buffer);
  // Like a quit: no verdict and no progress for a chunk that was not checked.
  if (stopping || CheckQuitFlag()) return 1;
  if (endOfChunk) {
    DataMoverBase* reader = m_ThreadArgs.m_pDataReader;
    if (reader != nullptr && reader->IsEndOfChunkReached()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Reached EndOfChunk for DV");
    } else {
      m_Log.DebugTag(m_szLogTag, 1, jobId,
                     "End of chunk is reached but not all data from chunk is read. Reporting failure.");
      SetError(kClassBadData, kCodePrematureEnd, "Premature End of chunk is reached");
      failed = 1;
    }
  }
  if (UpdateProgressToJMForChunk() != 0) m_Log.DebugTag(m_szLogTag, 1, jobId, "Unable to send update to JM for chu");
  return failed;
}

bool DataVerificationReplicator::SetError(int errorClass, int mmError, const char* text) {
  if (m_ThreadArgs.m_pReplChunkMsg == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                   "Cannot set error as m_pReplChunkMsg is NULL. errorCode [%d], mmErrorCode [%d], errorString [%s].",
                   errorClass, mmError, text != nullptr ? text : "");
    return false;
  }
  m_nLastErrorClass = errorClass;
  CDedupChunksCache* cache = GetDedupChunksCache();
  if (cache != nullptr && errorClass == kClassBadData) {
    const std::list<AuxCopyDataInfo>& files = m_ThreadArgs.m_DataList;
    cache->UpdateChunkMetadataPhaseStats(0, 1, 0, files.empty() ? 0 : files.front().m_ullArchFileId);
  }
  return ReportChunkStatus(errorClass, mmError, text);
}

bool DataVerificationReplicator::ReportChunkStatus(int errorClass, int mmError, const char* text) {
  const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  if (chunk == nullptr || m_pController == nullptr) return false;
  AM_ChunkHandler_VolChunkMsg status;
  status.chunkId = chunk->m_ullChunkId;
  status.chunkOstrCellId = chunk->m_ullOstrCellId;
  if (errorClass == 0) {
    status.m_ullPhysicalSize = static_cast<uint64_t>(chunk->m_llPhysicalSize);
    status.m_ullLogicalSize = static_cast<uint64_t>(chunk->m_llLogicalSize);
  }
  status.errorCode = static_cast<uint64_t>(static_cast<int64_t>(errorClass));
  status.mmErrorCode = static_cast<uint64_t>(static_cast<int64_t>(mmError));
  StringCbCopyA(status.errorString, sizeof(status.errorString), text != nullptr ? text : "");
  return m_pController->ReportStatus(status, this);
}

bool DataVerificationReplicator::IsLastChunkRetryable() {
  return m_nLastErrorClass != 0 && m_nLastErrorClass != kClassBadData;
}

int DataVerificationReplicator::UpdateProgressToJMForChunk() {
  if (m_bControllerDeInit) return -1;
  if (IsLastChunkRetryable()) return 0;
  const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  if (chunk == nullptr) return 0;
  long long part = 0;
  for (uint32_t i = 0; i < chunk->m_uNumArchFiles; ++i) part += chunk->m_pArchFiles[i].m_llLogicalOffset;
  return m_pController->UpdateProgressToJM(this, chunk->m_llPhysicalSize, chunk->m_llPhysicalSize, part);
}

int DataVerificationReplicator::UpdateProgressToJM() {
  if (m_bControllerDeInit) return -1;
  return m_pController->UpdateProgressToJM(this);
}

bool DataVerificationReplicator::OnNextChunk(unsigned long long chunkId) {
  CDedupChunksCache* cache = GetDedupChunksCache();
  if (cache != nullptr) cache->UpdateChunkMetadataPhaseStats(chunkId, 0, 0, 0);
  return true;
}
