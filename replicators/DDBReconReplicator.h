// DDBReconReplicator: the worker of one stream (reader) of a
// deduplication-database reconstruction job (job type 131). It rebuilds the
// corrupted sub-stores of one store: it connects to the store's database in
// recovery mode, then takes volume after volume from its queue, resolves the
// volume's mount path (cached for the whole process), reads the chunk
// metadata file of every chunk of the volume and adds its link records to
// the database in batches, classifies every failed read, and hands every
// chunk's status to the controller's volume report. None of the base worker's
// chunk-data steps runs for it.
//
// Stream end: 7 when no volume is left (an empty volume list, the quit flag);
// 8 when the database could not be reached, when a volume step failed, or
// when the stream was ended because its volume list could not be fetched;
// 9 when the last chunk error was 53027 (the database is corrupted).
//
// Read errors (after a failed chunk read):
//   class 6: bad data on media (the rest of the volume is read), or a missing
//            volume folder (801; the rest of the volume is reported 801
//            unread), chunk folder (68006) or metadata file (1005): the
//            queued volumes are discarded, a report forced, and the stream
//            goes on with a new volume list;
//   class 16: the metadata file is being healed (the stream goes on with a
//            new list), or any other read error (the stream ends);
//   class 3: any error after a database failure (the stream ends).
//
// Threads: the worker's own thread runs everything here; the controller's
// thread calls GetMoreMsgs and posts volume lists under the hand-off
// semaphore, which the error handler holds while it empties the queue.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/base/CKaError.h"
#include "platform/mm/MMReconSimulator.h"
#include "platform/sidb/CSIDBClientApi.h"
#include "platform/sis/CLinkReader.h"
#include "replicators/DDBReconRecords.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRSharedRecords.h"

class CFSInterface;
class DDBReconController;

// The state of one volume's step. The item owns the file-system object; the
// volume and chunk records belong to the current volume message.
struct SDDBReconWorkItem {
  SDDBReconWorkItem() : m_pVolume(nullptr), m_pChunk(nullptr), m_pFS(nullptr) {}
  ~SDDBReconWorkItem();
  SDDBReconWorkItem(const SDDBReconWorkItem&) = delete;
  SDDBReconWorkItem& operator=(const SDDBReconWorkItem&) = delete;

  AM_ChunkHandler_VolMsg* m_pVolume;
  AM_ChunkHandler_VolChunkMsg* m_pChunk;
  CFSInitParams m_FSInitParams;
  CFSInterface* m_pFS;
};

class DDBReconReplicator : public ReplicatorBase {
 public:
  static constexpr uint32_t kDefaultBatchSize = 250;

  DDBReconReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~DDBReconReplicator() override;

  // --- base slots replaced ---
  bool GetMoreMsgs() override;
  void WorkerThread() override;
  bool SetupEncryptionKeys() override { return true; }
  int ProcessData() override;
  bool InitSpecific(MediaManager::JobReplAssignStreamReq* req) override;
  bool DiscardQueuedRequests() override;

  // --- own slots ---
  using ReplicatorBase::ErrorHandler;
  // True: go on with the stream.
  virtual bool ErrorHandler(SDDBReconWorkItem& item);
  // One volume (the current one); true: go on with the next volume.
  virtual bool ProcessData(int& lastError);

  // 0 or the database client's result code.
  int ConnectToRIZI();
  // 0, 364 (not resolvable) or 789 (unsupported data-server type).
  int GetFSInitParamsForMP(AM_ChunkHandler_VolMsg* volume, CFSInitParams& params);

  // Paths of a work item's chunk.
  std::string GetVolumePath(SDDBReconWorkItem& item);
  std::string GetChunkPath(SDDBReconWorkItem& item);
  std::string GetChunkMetaDataPath(SDDBReconWorkItem& item);
  // Reads the current chunk's metadata file into the database: 0 or a
  // media-manager error number.
  int64_t ProcessChunk(SDDBReconWorkItem& item);
  // 0 or 30017.
  int ConvertFromNBOToHBO(SDDBReconWorkItem& item, _PIPE_LINE_TAG_HEADER* tagIn, SILinkHdr* linkIn,
                          _PIPE_LINE_TAG_HEADER* tagOut, SILinkHdr* linkOut);

  // --- chunk status and read errors ---
  // True: go on with the next chunk of the volume.
  bool ProcessChunkStatus(SDDBReconWorkItem& item, unsigned int index, int* lastError);
  void HandleReadErrors(SDDBReconWorkItem& item);
  bool IsHealingInProgress(SDDBReconWorkItem& item);
  CKaError GetPathExistsError(SDDBReconWorkItem& item, int& pathError);
  CKaError PathExists(CFSInterface* fs, const char* path, bool& exists);
  static bool IsChunkBad(int code);

  // --- observers (tests) ---
  uint32_t GetBatchSize() const { return m_uBatchSize; }
  uint32_t GetEngineId() const { return m_uEngineId; }
  bool DatabaseFailed() const { return m_bDBFailure; }
  uint64_t LinksAdded() const { return m_ullLinksAdded; }
  const VolReportPerReaderStatus& ReaderRecord() const { return m_ReaderRecord; }
  // Forgets the process-wide mount-path cache (tests).
  static void ClearFSInitParamsCache();

 protected:
  uint32_t m_uEngineId;
  uint64_t m_ullRCId;
  std::vector<MMIdxRIZISubStoreInfo> m_CorruptSubStores;
  std::string m_strJobToken;
  uint32_t m_uBatchSize;
  bool m_bMediaCRC;
  CSIDBClientApi m_RIZIClient;
  CAverageCounter m_LinkReadTimes;
  CAverageCounter m_LinkInsertTimes;
  VolReportPerReaderStatus m_ReaderRecord;
  DDBReconController* m_pReconController;
  bool m_bDBFailure;
  bool m_bVolumeStop;
  bool m_bNoSubStores;
  uint64_t m_ullLinksAdded;
};
