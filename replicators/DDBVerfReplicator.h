// DDBVerfReplicator: the worker of one stream of a deduplication-database
// verification phase (phases 1, 3 and 4). It takes no chunk requests: its
// thread runs the phase's passes once, each taking its work from the
// controller's shared chunk cache, then ends the stream by the error class
// the passes wrote (0 success, 5 failed and fail the job, else failed).
//
// Phase 1: content pass, then (when it did not fail) checksum pass. Phase 3:
// orphan chunk collection. Phase 4: compaction. Phases 3 and 4 need job flag 0x8, without which the controller starts no
// chunk collector: such a phase is refused (class 3) rather than left to
// wait for chunks that never come. The data reader must be a deduplicated
// one (DataMoverSingleInstancer); any other kind fails the stream (class 3).
#pragma once

#include <cstdint>
#include <string>

#include "platform/log/EvEvent.h"
#include "replicators/ReplicatorBase.h"

class DDBVerfController;
class DataMoverSingleInstancer;
class ZRMADataVerification;

class DDBVerfReplicator : public ReplicatorBase {
 public:
  DDBVerfReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~DDBVerfReplicator() override;

  bool GetMoreMsgs() override { return false; }
  void WorkerThread() override;
  bool SetupEncryptionKeys() override { return true; }
  int ProcessData() override { return 0; }
  bool InitSpecific(MediaManager::JobReplAssignStreamReq* req) override;
  int UpdateProgressToJM() override;
  int GetOstrcellId() override { return 2; }

  // Callbacks of the passes; the context is the worker. The quit test quits
  // the shared chunk cache when the quit is the whole job's
  // (DDBVerfController::OnWorkerQuit) before it answers.
  static bool UpdateProgressToJMBlocksVerfStatic(void* context, int status, int phase);
  static bool UpdateProgressToJMVolsProcessedStatic(void* context, int status, int phase);
  static bool UpdateProgressToJMChunksCompactedStatic(void* context, int status, int phase);
  static bool CheckQuitFlagStatic(void* context);

  int UpdateProgressToJMBlocksVerf() { return SendProgress(m_ullBlocksVerified); }
  int UpdateProgressToJMVolsProcessed() { return SendProgress(m_ullVolsProcessed); }
  int UpdateProgressToJMChunksCompacted() { return SendProgress(m_ullChunksCompacted); }
  bool SendStreamStatus(int errorClass);

 private:
  int SendProgress(unsigned long long& counter);
  // The worker's data reader as the deduplicated kind; null (class 3) else.
  DataMoverSingleInstancer* DedupReader(int& errorClass);
  bool CheckDedupData(int& status, int& errorClass, int& subCode, std::string& text);
  bool CheckDedupDataIds(int& status, int& errorClass, int& subCode, std::string& text);
  bool GatherOrphanChunks(int& status, int& errorClass);
  bool CompactData(int& status, int& errorClass, int& subCode, std::string& text);
  void OnWorkerExit(int errorClass);

  ZRMADataVerification* m_pDataVerf;
  DDBVerfController* m_pDDBVerfController;
  unsigned long long m_ullBlocksVerified;
  unsigned long long m_ullVolsProcessed;
  unsigned long long m_ullChunksCompacted;
  unsigned long long m_ullLastCompactedChunk;
  char* m_pszCompactFailure;
  EvEvent m_DDBVerfEvent;
};
