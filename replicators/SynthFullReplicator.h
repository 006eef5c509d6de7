// CSynthFullReplicator: the worker of a synthetic-full stream (job type 14).
//
// It reads no chunk data. For every archive file named in its chunks it asks
// the index, through CJobReplSynthFullFilter, for the objects of that
// archive file page by page (the restore vector) and hands each object to the
// restore library, which restores it into the new synthetic full. Its own
// thread loop replaces the base's template method. An archive file named by
// consecutive entries is restored once; the restart object number of the
// first entry of each chunk says where its archive file continues, so a
// restarted job goes on where it stopped. A data page without objects ends
// the archive file (as a missing page does).
//
// The stream ends STREAM_COMPLETED_SUCCESS when every chunk was done and the
// restore library finalised; STREAM_FAILED_FAIL_THE_JOB after the index
// reported an invalid restore vector (the job manager's indexing-failure
// flag is set); else STREAM_COMPLETED_FAILURE with "Cannot copy data."
// recorded for the reader. The controller feeds it only between archive
// files, with an empty queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/messages/TqMessageBase.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "replicators/ReplicatorBase.h"

class CJobReplSynthFullFilter;

// The restore library's notifications, taken as the library's own.
class SynthFullODSRestoreCallBack : public ServerNotifyCallBack {};

class CSynthFullReplicator : public ReplicatorBase {
 public:
  CSynthFullReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~CSynthFullReplicator() override;

  bool GetMoreMsgs() override;
  void WorkerThread() override;
  bool SetupEncryptionKeys() override { return true; }
  // Not called: the worker's own loop restores objects instead.
  int ProcessData() override { return 1; }
  bool SetupPipeline() override { return true; }
  bool ClosePipeline() override { return true; }
  bool SignalStartDataTransfer() override { return true; }
  bool SignalStopDataTransfer() override { return true; }
  bool HandleDestErrorsForParallelCopy() override { return true; }

  // Makes the next archive file current; noMoreChunks when the stream ended.
  bool SetupNextArchiveFile(bool& noMoreChunks);
  // Creates and initialises the filter and the restore library once.
  bool InitializeRestoreFiles();
  // Restores the current archive file page by page; true when it is done.
  bool ProcessArchiveFile();

 private:
  // Handles the error responses of a page; true when there was one.
  bool HandleBrowseErrors(const TqMessageList& responses);
  void SetIndexingFailureFlag();

  CJobReplSynthFullFilter* m_pSynthFullFilter;
  ZRRestoreFiles* m_pRestoreFiles;
  SynthFullODSRestoreCallBack* m_pRestoreCallBack;
  bool m_bRestoreInitialized;
  uint64_t m_nCurArchFileId;
  int32_t m_nCurArchFileIdx;
  int64_t m_nRestartObjectNumber;
  int32_t m_nCurOstrCellId;
  int32_t m_nQueryPageSize;
  bool m_bInvalidRestoreVector;
  std::atomic<bool> m_bArchFileInProgress;
};
