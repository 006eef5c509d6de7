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
// record does not fit or the chunk ends. A tag header without its signature,
// or whose length cannot be right (it does not fit even a fresh buffer, or
// runs past the chunk's data), is bad data on the media: the chunk fails with
// class 6 and the records not yet handed to a pipeline are dropped, since the
// last of them may be the tag that ran into the bad header. A deduplicated
// chunk with several archive files fails too; nothing is ever written past a
// buffer. Only read errors that the data reader classifies as bad media or bad
// data let the stream go on after a failed chunk.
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

  // What one step of the tag walk came to.
  enum class WalkOutcome {
    kDone,         // the step's data is in place: a header read, a record written, a payload read over
    kPassedOver,   // the data mover passed over corrupted data: nothing of it to copy
    kDestFailed,   // this destination failed and takes no more data; the walk goes on
    kChunkFailed,  // the chunk failed, its error recorded: the walk stops
    kEnd,          // the source gave no more data: the end checks decide
  };
  struct TagWalk;

  // Steps of the walk (AuxCopyReplicatorWalk.cpp). StartWalk fills the
  // read-start offsets, commits and positions a deduplicated source; WalkTag
  // reads one header and hands the tag to every destination that needs it;
  // EndWalk hands back the buffers and gives the chunk's result.
  WalkOutcome StartWalk(TagWalk& w);
  WalkOutcome WalkTag(TagWalk& w);
  WalkOutcome ReadTagHeader(TagWalk& w);
  WalkOutcome CopyTagTo(ReplCopyStreamInfo& dest, TagWalk& w);
  // A raw buffer with room for the current record.
  WalkOutcome MakeRoom(ReplCopyStreamInfo& dest, TagWalk& w);
  // Reads `length` payload bytes; `started` when part of the payload was
  // read before. Only the first destination's read may pass over corrupted
  // data.
  WalkOutcome ReadPayload(char* into, uint32_t length, TagWalk& w, bool mayPassOver, int line, bool started);
  // Reads the current payload into the scratch buffer and drops it.
  WalkOutcome ReadOverPayload(TagWalk& w);
  // A read that returned fewer bytes than asked.
  WalkOutcome ShortRead(TagWalk& w, uint32_t asked, uint32_t got);
  // The current tag header cannot be right: bad data on the media.
  WalkOutcome CorruptTag(TagWalk& w, const char* why);
  int EndWalk(TagWalk& w, WalkOutcome last);
  // Hands back every destination's raw buffer at the end of a walk; with
  // `drop` nothing is written.
  void EndWalkBuffers(bool drop);
  bool AllDestinationsFailed() const;

  bool m_bAllowCopyCorruptedDedupChunk;
  bool m_bDisableChunkConcatenation;
  uint32_t m_uLastArchFileId;
  // Destinations whose stream was already handed back (copy id, stream).
  std::set<std::pair<uint64_t, uint64_t>> m_FreedStreams;
};
