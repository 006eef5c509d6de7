// AuxCopyReplicator: the worker of an auxiliary-copy or media-refresh stream.
//
// For every chunk the base template method opens the source through the data
// reader; this class keeps one copy pipeline writer per destination copy,
// reads the chunk once tag by tag and writes each tag into the raw pipeline
// buffer of every destination that still needs it (ProcessData, the tag walk),
// sets each destination's encryption properties for the chunk, commits when
// the archive file changes, and after a good chunk drops the destinations that
// failed: their pipelines are closed and their streams handed back to the
// coordinator through the controller, while the others go on.
//
// Records in a raw buffer are header plus payload, 8-aligned, chained by the
// next-header offset; a buffer is handed to its pipeline only when the next
// record does not fit or the chunk ends. A tag that cannot fit even a fresh
// buffer, a short read and a deduplicated chunk with several archive files
// fail the chunk; nothing is ever written past a buffer.
//
// Threads: everything runs on the worker's thread except OnUpdatePerfCounter,
// which the copy pipeline may call on its own: it reads only counters and asks
// the data reader for its counters under the data-reader lock.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "replicators/ReplicatorBase.h"

class AuxCopyReplicator : public ReplicatorBase {
 public:
  AuxCopyReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~AuxCopyReplicator() override;

  void OnUpdatePerfCounter(void* counters) override;
  time_t GetLastStatusUpdateTime() override;
  bool SetupEncryptionKeys() override;
  // The tag walk of the current chunk: 0 copied, non-zero failed.
  int ProcessData() override;
  bool SetupPipeline() override;
  bool ClosePipeline() override;
  bool SignalStartDataTransfer() override;
  bool SignalStopDataTransfer() override;
  bool HandleDestErrorsForParallelCopy() override;
  bool InitSpecific(MediaManager::JobReplAssignStreamReq* req) override;
  bool OnNextChunk(unsigned long long chunkId) override;
  // Hands a destination's filled raw buffer to its pipeline; true when it was
  // written or there was nothing to write.
  virtual bool FlushBuffer(ReplCopyStreamInfo* dest);
  // After a failed read: sets `cont` when the walk may pass over the
  // corrupted data. Always true.
  virtual bool HandleChunkCorruptionErrors(bool header, bool& cont);

  bool CommitDataOnAfChange();

 protected:
  // The walk's result when the chunk failed.
  static const int kChunkFailed = 1;

  // A payload read that returned nothing: at the chunk's end the tag header
  // just read is handed back to the data mover. False when that fails (the
  // read error is then recorded).
  bool OnEmptyRead(DataMoverBase* dm, const char* header, bool endOfChunk, int line);
  // A read that returned fewer bytes than asked: a read error of the chunk.
  void OnShortRead(uint32_t asked, uint32_t got, bool endOfChunk);
  // Hands back every destination's raw buffer at the end of a walk.
  void EndWalkBuffers();

  bool m_bAllowCopyCorruptedDedupChunk;
  bool m_bDisableChunkConcatenation;
  uint32_t m_uLastArchFileId;
  // Destinations whose stream was already handed back (copy id, stream).
  std::set<std::pair<uint64_t, uint64_t>> m_FreedStreams;
};
