// OfflineSnapReplicator: the auxiliary-copy worker of an offline-snapshot
// source (drive-pool type 100001).
//
// The chunks of such a copy hold no data to read: their archive files stand
// for snapshot volumes made by primary snapshot jobs. The worker runs a loop
// of its own in place of the base's template method (no data mover, no
// pipeline): it gathers the archive files of consecutive chunks into one
// volume list per primary snapshot job and has the snapshot client replicate
// that list into the destination copy when an archive file of another
// primary snapshot job comes, and once more at the end of the stream.
//
// The primary snapshot job of an archive file is its snapshot job id when
// extra-flag 0x200 is set and that id is not 0, else its backup job id. The
// source and destination copy ids are fixed by the first archive file of the
// stream; a change of either fails the chunk with a class-3 error. Errors go
// to the media manager in the reader's chunk report; a stream during which
// any error was recorded ends with STREAM_COMPLETED_FAILURE, else with
// STREAM_COMPLETED_SUCCESS.
#pragma once

#include <string>

#include "platform/snap/ZRSnapClientAPI.h"
#include "replicators/ReplicatorBase.h"

class OfflineSnapReplicator : public ReplicatorBase {
 public:
  OfflineSnapReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~OfflineSnapReplicator() override;

  void WorkerThread() override;
  bool SetupEncryptionKeys() override { return true; }
  // Adds the current chunk's archive files to the volume lists; non-zero on
  // failure.
  int ProcessData() override;
  bool HandleDestErrorsForParallelCopy() override { return true; }
  // Replicates the gathered volume list; true when done (or nothing to do).
  bool ProcessVolSnapInfo();

 private:
  // Records an error for the reader and remembers that the stream had one.
  void RecordError(int errorClass, int mmError, const std::string& text);

  uint32_t m_nCurSnapJobId;
  uint32_t m_nSrcCopyId;
  uint32_t m_nTargetCopyId;
  SMVolSnapInfo m_VolSnapInfo;
  CZRJobReplicatorController* m_pReplController;
  ZRSnapClientAPI m_SnapClient;
  // The archive files gathered for the current snapshot job, as " id[copy]".
  std::string m_strArchFiles;
  bool m_bErrorInStream;
};
