// ReplicatorBase: the source side of a chunk. Chooses, makes and initialises
// the data reader of the source copy, re-makes it when a chunk needs another
// kind, opens and closes the chunk's archive files, classifies read errors
// into the error classes that decide whether the stream goes on, and decides
// for the NAS workers whether a chunk takes the NAS path.
//
// The data reader is made, replaced and deleted only on the worker's thread;
// the controller's thread (quit) and the pipeline's (counters) reach it too,
// so every change of the pointer and every call from those threads holds the
// per-reader data-reader lock.
#include <cinttypes>
#include <new>

#include "coordination/CopyStreamState.h"
#include "platform/datamover/ArchiveManagerDS.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/pipeline/ZRArchive.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

namespace {

const uint64_t kDrivePoolTypeCloudLibrary = 10001;
// These four are single-bit masks over a data record's m_ullFlags, so one record can carry several
// at once. For example 192 is 128 + 64: the record is raw and also not clean. CheckAndSetNASParams
// tests them on the last record of the data list.
const uint32_t kArchFileFlagDataNotClean1 = 1;
const uint32_t kArchFileFlagNRSData = 32;
const uint32_t kArchFileFlagDataNotClean64 = 64;
const uint32_t kArchFileFlagDataFormatRaw = 128;

// The low 32 bits of a data list record's archive-file id, as a signed value.
int64_t FirstArchFileId(const std::list<AuxCopyDataInfo>& list) {
  // An empty list gives 0 rather than touching front(), which would be undefined. Otherwise the
  // upper 32 bits are dropped and bit 31 becomes the sign: 0x100000005 gives 5, and 0xFFFFFFFF
  // gives -1.
  if (list.empty()) return 0;
  return static_cast<int64_t>(static_cast<int32_t>(list.front().m_ullArchFileId & 0xFFFFFFFFu));
}

}  // namespace

// Detaches the pointer under the lock and does the slow closing after releasing it. Once the
// pointer is null, a quit or counter call that takes the lock finds no reader, so it cannot reach
// an object that is being closed. A second call finds null and returns early, which is what makes
// repeating it harmless.
void DestroyDataReader(JobReplThreadArgs& args) {
  DataMoverBase* reader = nullptr;
  {
    ZrCriticalSectionLock lock(&args.m_csDataReader);
    reader = args.m_pDataReader;
    args.m_pDataReader = nullptr;
  }
  if (reader == nullptr) return;
  args.m_Log.DebugTag(args.m_szLogTag, 2, static_cast<int64_t>(args.m_ullJobId),
                      "Going to close the media handle of the source media ");
  // The archive files are closed before the media handle, and both before the delete. The results
  // of the two closes are not checked, because the reader is deleted whatever they return.
  int status = -1;
  reader->CloseArchiveFiles(&status);
  reader->CloseMediaHandle(0);
  delete reader;
}

void DestroyPipeline(ReplCopyStreamInfo& stream) {
  // Deleting null does nothing, and the reset to null makes a repeated call harmless. Only this
  // record's pointer is cleared: a copy of the record would still hold the old address, so pass
  // the owning record of the destination list.
  delete stream.m_pPipeline;
  stream.m_pPipeline = nullptr;
}

// Swaps the pointer under the lock and deletes the old reader after it. Other threads hold the
// same lock for the whole of their call, so once the swap has happened none of them can still be
// inside the old reader. Raw copies of the pointer taken earlier on the worker's thread are
// dangling afterwards and must be read again from m_ThreadArgs.
void ReplicatorBase::ReplaceDataReader(DataMoverBase* fresh) {
  DataMoverBase* old = nullptr;
  {
    ZrCriticalSectionLock lock(&m_ThreadArgs.m_csDataReader);
    old = m_ThreadArgs.m_pDataReader;
    m_ThreadArgs.m_pDataReader = fresh;
  }
  delete old;
}

// The lock is held across the call, not just while the pointer is read; otherwise
// ReplaceDataReader or DestroyDataReader could delete the reader in the middle of OnError.
void ReplicatorBase::DataReaderOnError() {
  ZrCriticalSectionLock lock(&m_ThreadArgs.m_csDataReader);
  if (m_ThreadArgs.m_pDataReader != nullptr) m_ThreadArgs.m_pDataReader->OnError();
}

void ReplicatorBase::DataReaderResetError() {
  ZrCriticalSectionLock lock(&m_ThreadArgs.m_csDataReader);
  if (m_ThreadArgs.m_pDataReader != nullptr) m_ThreadArgs.m_pDataReader->ResetError();
}

// Quit can get through while the worker is busy in a long media open, because
// OpenSourceArchiveFile calls the reader without holding this lock. Taking the lock around that
// open would make the quit wait until the open had finished.
void ReplicatorBase::DataReaderQuit() {
  ZrCriticalSectionLock lock(&m_ThreadArgs.m_csDataReader);
  if (m_ThreadArgs.m_pDataReader != nullptr) m_ThreadArgs.m_pDataReader->Quit();
}

namespace {

// Fills the initialisation record of a data reader from the worker's state.
void FillInitParams(DMInitParams& p, const JobReplThreadArgs& a, const CZRRepJobCtrlWrapper* wrapper, int ostrCellId,
                    uint64_t jobId) {
  p.m_uMediaGroupId = static_cast<uint32_t>(a.m_SrcStream.m_ullMediaGroupId);
  // The widening goes through a signed type, so a negative cell id is sign-extended: -1 becomes
  // 0xFFFFFFFFFFFFFFFF.
  p.m_ullOstrCellId = static_cast<uint64_t>(static_cast<int64_t>(ostrCellId));
  p.m_ullWord16 = 0;
  p.m_uRCId = static_cast<uint32_t>(a.m_SrcStream.m_ullRCId);
  p.m_ullWord32 = 0;
  p.m_uCopyId = static_cast<uint32_t>(a.m_SrcStream.m_ullCopyId);
  // An archive check puts all ones here and other jobs 0. The next test can then overwrite it with
  // the destination's copy id, but only for an aux copy with exactly one destination that is
  // deduplicated: with copy id 7 the field is 7, while with two such destinations it keeps the
  // value set here.
  p.m_uWord44 = (wrapper != nullptr && wrapper->IsArchiveCheck()) ? 0xFFFFFFFFu : 0;
  if (a.m_DestStreams.size() == 1 && wrapper != nullptr && wrapper->IsAuxCopy() && a.m_DestStreams[0].m_bDedup)
    p.m_uWord44 = static_cast<uint32_t>(a.m_DestStreams[0].m_ullCopyId);
  p.m_b48 = false;
  p.m_ullJobId = jobId;
  p.m_b64 = false;
  p.m_b65 = true;
  StringCbCopyA(p.m_szClientName, sizeof(p.m_szClientName),
                wrapper != nullptr ? wrapper->getLocalClientName().c_str() : "");
  p.m_uReaderId = static_cast<uint32_t>(a.m_ullReaderId);
}

}  // namespace

// Asks the archive manager for the type flags of the source copy, builds the matching reader,
// initialises it and only then publishes it through ReplaceDataReader. An existing reader is kept
// as it is; fitting it to another kind of chunk is the job of ReInitializeIfNeeded. Each failure
// records an error of class 3 and leaves the data reader null, so the next call starts afresh.
bool ReplicatorBase::InitializeDataReader() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (a.m_pDataReader != nullptr) {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "DataReader is already initialised. No need to initialize again. ");
    return true;
  }
  GetDatamoverTypeArgsDS_t query;
  query.m_ullOstrCellId = static_cast<uint64_t>(static_cast<int64_t>(GetOstrcellId()));
  query.m_ullCopyId = a.m_SrcStream.m_ullCopyId;
  query.m_llArchFileId = FirstArchFileId(a.m_DataList);
  query.m_ullJobId = m_ullJobId;
  // The three flags describe the kind of reader in use, and ReInitializeIfNeeded compares them
  // with a chunk's record. They are cleared here so that the branches below need to set only the
  // ones that apply.
  a.m_bSI = a.m_bZRSI = a.m_bZRSIWeb = false;
  ArchiveManagerDS archiveManager;
  GetDatamoverTypeRetDS_t answer;
  if (archiveManager.getDatamoverType(&query, &answer) != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to query DataReader type from OstrServer");
    SetError(3, archiveManager.getErrorCode(), "Unable to find out DataReader type.");
    return false;
  }
  const uint64_t flags = answer.m_ullTypeFlags;
  DataMoverBase* reader = nullptr;
  // The first matching bit wins, so the order of the tests matters when an answer carries several.
  // The NAS drive pool is considered only when none of the flags matched, and the plain reader is
  // the last resort. As an example, DM_TYPE_ZR_SINGLE_INSTANCE sets m_bSI and m_bZRSI but leaves
  // m_bZRSIWeb false.
  if (flags & DM_TYPE_SINGLE_INSTANCE) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DM_TYPE_SINGLE_INSTANCE");
    reader = new (std::nothrow) DataMoverSingleInstancer(false, false);
    a.m_bSI = true;
  } else if (flags & DM_TYPE_ZR_SINGLE_INSTANCE) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DM_TYPE_ZR_SINGLE_INSTANCE");
    reader = new (std::nothrow) DataMoverSingleInstancer(true, false);
    a.m_bSI = a.m_bZRSI = true;
  } else if (flags & DM_TYPE_EXTERNAL_REMOTE_HOST) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DM_TYPE_EXTERNAL_REMOTE_HOST");
    reader = new (std::nothrow) DataMoverWebStorage();
  } else if (flags & DM_TYPE_EXTERNAL_REMOTE_HOST_SINGLE_INSTANCE) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DM_TYPE_EXTERNAL_REMOTE_HOST_SINGLE_INSTANCE");
    reader = new (std::nothrow) DataMoverSingleInstancer(true, true);
    a.m_bSI = a.m_bZRSI = a.m_bZRSIWeb = true;
  } else if (flags & DM_TYPE_HP_STOREONCE) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DM_TYPE_HP_STOREONCE");
    // This reader is built with the destination's type flags, so a second query is made with the
    // first destination's copy id and the same archive file, cell and job. Without a destination
    // the type stays 1.
    int type = 1;
    if (!a.m_DestStreams.empty()) {
      query.m_ullCopyId = a.m_DestStreams[0].m_ullCopyId;
      GetDatamoverTypeRetDS_t destAnswer;
      if (archiveManager.getDatamoverType(&query, &destAnswer) != 0) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to query destination datamover type from OstrServer. archCopyId [%lu].",
                       static_cast<unsigned long>(a.m_DestStreams[0].m_ullCopyId));
        SetError(3, archiveManager.getErrorCode(), "Unable to find out DataReader type.");
        return false;
      }
      type = static_cast<int>(static_cast<uint32_t>(destAnswer.m_ullTypeFlags));
    }
    reader = new (std::nothrow) DataMoverHPStoreOnce(type);
    a.m_bSI = true;
  } else if (a.m_SrcStream.m_ullDrivePoolType == ZR_DRIVEPOOL_TYPE_NAS) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is NAS");
    reader = new (std::nothrow) DataMoverNAS();
  } else {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DM_TYPE_BASE");
    reader = new (std::nothrow) DataMoverBase();
  }
  if (reader == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot initialize data reader.");
    SetError(3, 105, "Unable to allocate memory while initializing DataReader.");
    return false;
  }
  DMInitParams params;
  FillInitParams(params, a, m_pJobCtrlWrapper, GetOstrcellId(), m_ullJobId);
  // The new reader is still local at this point, so a failure can delete it directly without the
  // lock. Its error code has to be read before the delete.
  if (reader->Initialize(&params, 0) != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot initialize data reader.");
    SetError(3, reader->getErrorCode(), "Unable to initialize data reader to read data.");
    delete reader;
    return false;
  }
  reader->SetSequenceNumber(static_cast<long long>(a.m_ullSequenceNumber));
  reader->setStoragePolicyAndCopyName(a.m_strArchGroupName, a.m_SrcStream.m_strCopyName);
  ReplaceDataReader(reader);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Data reader initialization completed.");
  return true;
}

// Returns 0 when the current reader fits the chunk or has been successfully replaced, and non-zero
// otherwise. The first record of the data list decides. For example, a reader with m_bSI and
// m_bZRSI set meets a record with only m_bSI: the flags differ, so the reader is replaced by a
// DataMoverSingleInstancer(false, false), or by the StoreOnce reader if the archive manager
// reports that type.
int ReplicatorBase::ReInitializeIfNeeded() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (a.m_pDataReader == nullptr) return -1;
  if (a.m_DataList.empty()) return 0;
  const AuxCopyDataInfo& info = a.m_DataList.front();
  if (info.m_bSI == a.m_bSI && info.m_bZRSI == a.m_bZRSI && info.m_bZRSIWeb == a.m_bZRSIWeb) return 0;
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Going to RE-INIT the DataReader object");
  // The old reader goes before the query. If the query or the allocation then fails, there is no
  // reader and the flags are clear, and the next OpenSourceArchiveFile makes one through
  // InitializeDataReader.
  ReplaceDataReader(nullptr);
  a.m_bSI = a.m_bZRSI = a.m_bZRSIWeb = false;

  GetDatamoverTypeArgsDS_t query;
  query.m_ullOstrCellId = static_cast<uint64_t>(static_cast<int64_t>(GetOstrcellId()));
  query.m_ullCopyId = a.m_SrcStream.m_ullCopyId;
  query.m_llArchFileId = FirstArchFileId(a.m_DataList);
  query.m_ullJobId = m_ullJobId;
  ArchiveManagerDS archiveManager;
  GetDatamoverTypeRetDS_t answer;
  const int rc = archiveManager.getDatamoverType(&query, &answer);
  if (rc != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, " Failed to GET the DataMover type");
    SetError(3, archiveManager.getErrorCode(), "Unable to find out DataMover type.");
    return rc;
  }
  DataMoverBase* reader = nullptr;
  // Here the record's own flags choose the kind. The archive manager's answer serves only to tell
  // a StoreOnce source from the other single-instance sources.
  if (!info.m_bSI) {
    if (a.m_SrcStream.m_ullDrivePoolType == ZR_DRIVEPOOL_TYPE_NAS) {
      m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DataMoverNAS");
      reader = new (std::nothrow) DataMoverNAS();
    } else {
      m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DataMoverBase");
      reader = new (std::nothrow) DataMoverBase();
    }
  } else if ((answer.m_ullTypeFlags & DM_TYPE_HP_STOREONCE) == 0) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "DataMover Type is DataMoverSingleInstancer");
    reader = new (std::nothrow) DataMoverSingleInstancer(info.m_bZRSI, info.m_bZRSIWeb);
  } else {
    int type = 1;
    if (!a.m_DestStreams.empty()) {
      query.m_ullCopyId = a.m_DestStreams[0].m_ullCopyId;
      GetDatamoverTypeRetDS_t destAnswer;
      if (archiveManager.getDatamoverType(&query, &destAnswer) != 0) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to query destination datamover type from OstrServer. archCopyId [%lu].",
                       static_cast<unsigned long>(a.m_DestStreams[0].m_ullCopyId));
        SetError(3, archiveManager.getErrorCode(), "Unable to find out DataReader type.");
        return -1;
      }
      type = static_cast<int>(static_cast<uint32_t>(destAnswer.m_ullTypeFlags));
    }
    reader = new (std::nothrow) DataMoverHPStoreOnce(type);
  }
  if (reader == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to RE-INIT the DataReader object");
    SetError(3, 105, "Unable to allocate memory while re-initializing DataReader.");
    return 5004;
  }
  if (info.m_bSI) {
    a.m_bSI = true;
    a.m_bZRSI = info.m_bZRSI;
    a.m_bZRSIWeb = info.m_bZRSIWeb;
  }
  DMInitParams params;
  FillInitParams(params, a, m_pJobCtrlWrapper, GetOstrcellId(), m_ullJobId);
  const int init = reader->Initialize(&params, 0);
  // Kept whether or not it initialised: a later chunk of this kind tries again.
  ReplaceDataReader(reader);
  // The reader already belongs to m_ThreadArgs here, so unlike in InitializeDataReader it must not
  // be deleted on failure; the local pointer remains valid for reading the error code.
  if (init != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to Initialize DataReader object");
    SetError(3, reader->getErrorCode(), "Failed to Initialize DataReader object.");
    return init;
  }
  reader->setStoragePolicyAndCopyName(a.m_strArchGroupName, a.m_SrcStream.m_strCopyName);
  return 0;
}

// Makes the current chunk's archive files readable: copies the chunk's fields into the open
// arguments, makes or re-makes the reader if needed, opens the chunk and sets up the encryption
// keys. True means that all of this worked and ProcessData can read.
bool ReplicatorBase::OpenSourceArchiveFile() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;
  if (chunk == nullptr) return false;
  const unsigned long spId = static_cast<unsigned long>(a.m_ullArchGroupId);
  const unsigned long srcCopy = static_cast<unsigned long>(a.m_SrcStream.m_ullCopyId);
  const long long chunkId = static_cast<long long>(chunk->m_ullChunkId);

  DmAuxCopyOpenChunkArgs args;
  args.m_ullChunkId = chunk->m_ullChunkId;
  args.m_ullVolumeId = chunk->m_ullVolumeId;
  args.m_ullFileMarker = chunk->m_ullFileMarkerNumber;
  args.m_ullOpenWord = chunk->m_ullOpenWord;
  args.m_llPhysicalSize = chunk->m_llPhysicalSize;
  args.m_llLogicalSize = chunk->m_llLogicalSize;
  if (chunk->m_pszText != nullptr) args.m_strText = chunk->m_pszText;
  // Destinations whose value is 0 are skipped, so positions in the result need not match those in
  // m_DestStreams: values 12, 0 and 9 give a list of 12 and 9.
  for (const ReplCopyStreamInfo& d : a.m_DestStreams)
    if (d.m_ullField14 != 0) args.m_vDestValues.push_back(static_cast<int>(static_cast<uint32_t>(d.m_ullField14)));

  if (a.m_pDataReader == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Data Reader has not been created for AG [%lu] Src copy [%lu] Chunk [%lld]",
                   spId, srcCopy, chunkId);
    if (!InitializeDataReader()) return false;
  }
  // The reader's kind is checked against the chunk only when the data list holds exactly one
  // record. With none or several, the present reader is used unchanged.
  if (a.m_DataList.size() == 1 && ReInitializeIfNeeded() != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to REINITIALIZE the Datamover for AG [%lu] Src copy [%lu] Chunk [%lld]",
                   spId, srcCopy, chunkId);
    return false;
  }
  // The pointer is fetched only now because both calls above may have replaced the reader.
  DataMoverBase* reader = a.m_pDataReader;
  if (reader == nullptr) return false;
  // Set before each open rather than once, since the reader may have just been re-made and a new
  // object would not have the mode.
  if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsDDBVerf())
    reader->SetDataMoverJobMode(DM_JOB_MODE_DDB_VERIFICATION, true);
  m_MediaOpenTimes.Start();
  const int rc = reader->OpenChunkForAuxCopy(&args, &a.m_DataList);
  m_MediaOpenTimes.Stop();
  if (rc == 0) {
    // Set before the key setup on purpose: if the keys fail, the files are still open on the
    // media, and CloseSourceArchiveFile closes them only when this flag is true.
    m_bSrcArchFilesOpen = true;
    if (SetupEncryptionKeys()) {
      m_Log.DebugTag(m_szLogTag, 2, jobId, "Successfully opened the archive files on the media...going to read data.");
      return true;
    }
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Error setting up encryption keys for AG [%lu] Src copy [%lu] Chunk [%lld]:",
                   spId, srcCopy, chunkId);
    return false;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed during Data Reader open for AG [%lu] Src copy [%lu] Chunk [%lld]:",
                 spId, srcCopy, chunkId);
  // Has to run while the failed reader is still in place, because the error code is taken from it.
  HandleReadErrors();
  m_bSrcArchFilesOpen = false;
  return false;
}

bool ReplicatorBase::CloseSourceArchiveFile() {
  // Nothing open counts as success, so the call can be repeated. If the close fails, the flag
  // stays true and a later call tries again.
  if (!m_bSrcArchFilesOpen) return true;
  DataMoverBase* reader = m_ThreadArgs.m_pDataReader;
  if (reader == nullptr) return false;
  int status = -1;
  if (reader->CloseArchiveFiles(&status) != 0) return false;
  m_bSrcArchFilesOpen = false;
  return true;
}

// Turns the reader's error code into an error class and sets m_bContinueOnError. Bad media gives
// class 16 and bad data on the media class 6, and both allow continuing, since another chunk may
// still be readable. Media outside the library gives 19 and everything else 17, and neither allows
// it. The return value is true in every case, so callers learn the outcome from the recorded
// state.
bool ReplicatorBase::HandleReadErrors() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  DataMoverBase* reader = m_ThreadArgs.m_pDataReader;
  const int code = reader != nullptr ? reader->getErrorCode() : 0;
  char* text = new char[2048];
  text[0] = '\0';
  MMS2BaseError::getErrorStringForCode(code, text, 2048, 0);
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to read data from the source media. %s", text);
  // Both classification calls take this flag, so the same code may be judged differently for a
  // cloud library than for other drive pools.
  const bool cloud = m_ThreadArgs.m_SrcStream.m_ullDrivePoolType == kDrivePoolTypeCloudLibrary;
  if (MMS2BaseError::IsErrorBadMedia(code, cloud)) {
    SetError(16, code, text);
    m_bContinueOnError = true;
  } else if (MMS2BaseError::IsErrorBadDataOnMedia(code, cloud)) {
    SetError(6, code, text);
    m_bContinueOnError = true;
  } else if (code == kMMS2ErrMediaOutsideLibrary) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Reporting reservation failure error as DM error code is E_MM_DB_MEDIA_IS_OUTSIDE_LIBRARY");
    SetError(19, kMMS2ErrMediaOutsideLibrary, text);
    m_bContinueOnError = false;
  } else {
    SetError(17, code, text);
    m_bContinueOnError = false;
  }
  delete[] text;
  return true;
}

// A NAS source is enough for any job. A destination counts only for an aux copy, and then only the
// first one is looked at.
bool ReplicatorBase::IsDrivePoolTypeNAS() {
  const JobReplThreadArgs& a = m_ThreadArgs;
  if (a.m_SrcStream.m_ullDrivePoolType == ZR_DRIVEPOOL_TYPE_NAS) return true;
  return m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsAuxCopy() && !a.m_DestStreams.empty() &&
         a.m_DestStreams[0].m_ullDrivePoolType == ZR_DRIVEPOOL_TYPE_NAS;
}

// The return value says whether the chunk can be processed at all, and useNas which path it takes.
// False is returned in one case: raw data with no NAS drive pool on either side, which also
// records an error of class 3.
bool ReplicatorBase::CheckAndSetNASParams(bool& useNas) {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const unsigned long srcType = static_cast<unsigned long>(a.m_ullSrcDrivePoolType);
  const unsigned long dstType = static_cast<unsigned long>(a.m_ullDestDrivePoolType);
  bool isDataClean = true;
  bool isDataFormatRaw = false;
  bool isNRSData = false;
  bool isNASIndex = true;
  if (!a.m_DataList.empty()) {
    // The last record stands for the whole chunk. With an empty list the defaults hold, clean and
    // not raw, so the regular path is chosen.
    const AuxCopyDataInfo& last = a.m_DataList.back();
    if ((last.m_ullFlags & kArchFileFlagDataNotClean64) || (last.m_ullFlags & kArchFileFlagDataNotClean1) ||
        (last.m_ullExtraFlags & 1))
      isDataClean = false;
    isDataFormatRaw = (last.m_ullFlags & kArchFileFlagDataFormatRaw) != 0;
    isNRSData = (last.m_ullFlags & kArchFileFlagNRSData) != 0;
  }
  if (srcType != ZR_DRIVEPOOL_TYPE_NAS && dstType != ZR_DRIVEPOOL_TYPE_NAS) {
    useNas = false;
    if (isDataFormatRaw) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Error: Source Drive pool type: [%lu], Destination Drive pool type: [%lu]",
                     srcType, dstType);
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Error: NAS attached drive pool is required to read data from the source media");
      SetError(3, 0, "NAS attached drive pool is required to read data from the source media");
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Sent ZRA_AUXCOPY_FAIL_COPY_STREAM. Exiting");
      return false;
    }
  } else {
    // The index flag matters only when a NAS pool is involved, so it is read from the chunk here;
    // without a current chunk it counts as not set.
    const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;
    isNASIndex = chunk != nullptr && (chunk->m_ullFlags & AuxCopyChunkMsg_t::kFlagNASIndex) != 0;
    useNas = DoNasAuxCopy(srcType, dstType, isDataClean, isDataFormatRaw, isNRSData, isNASIndex);
  }
  if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsArchiveCheck())
    m_Log.DebugTag(m_szLogTag, 2, jobId, useNas ? "%%%% Use NAS DV %%%%" : "%%%% Use Regular DV %%%%");
  else
    m_Log.DebugTag(m_szLogTag, 2, jobId, useNas ? "%%%% Use NAS AUX COPY %%%%" : "%%%% Use Regular AUX COPY %%%%");
  return true;
}

bool ReplicatorBase::DoNasAuxCopy(const unsigned long&, const unsigned long&, const bool& isDataClean,
                                  const bool& isDataFormatRaw, const bool& isNRSData, const bool& isNASIndex) {
  m_Log.DebugTag(m_szLogTag, 2, static_cast<int64_t>(m_ullJobId),
                 "isNASIndex [%d] isDataFormatRaw [%d] isDataClean [%d] isNRSData [%d]", isNASIndex ? 1 : 0,
                 isDataFormatRaw ? 1 : 0, isDataClean ? 1 : 0, isNRSData ? 1 : 0);
  // The index test comes first and wins over the raw format. With a NAS pool, record flags of 128
  // give true for an ordinary chunk and false for a NAS index chunk, while flags of 64 give false
  // for both. The clean and NRS values reach the log but do not change the result.
  if (isNASIndex) return false;
  if (isDataFormatRaw) return true;
  if (!isDataClean)
    m_Log.DebugTag(m_szLogTag, 2, static_cast<int64_t>(m_ullJobId),
                   "%%%% Data is either compressed or multiplexed or encrypted%%%%");
  return false;
}
