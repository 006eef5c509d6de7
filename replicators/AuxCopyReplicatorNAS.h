// AuxCopyReplicatorNAS: the auxiliary-copy worker of a stream whose source
// drive pool, or first destination drive pool, is a NAS drive pool.
//
// For every chunk it decides (GetNextChunkSpecific) whether the chunk goes
// through the NAS copy library, which moves the raw NAS data from drive to
// drive itself, or through the ordinary tag walk of AuxCopyReplicator. On the
// NAS path no data reader reads the source and no copy pipeline carries data:
// the worker fills the library's argument record for the chunk, calls the
// copy and maps its outcome onto the chunk result and report. Only the first
// destination takes part in a NAS chunk; a stream without destinations fails
// its NAS chunks. A stream may mix both kinds of chunks: switching to the NAS
// path stops and deletes the data reader and closes the first destination's
// pipeline; switching back makes them again.
#pragma once

#include "replicators/AuxCopyReplicator.h"

class NasAuxCopy;

class AuxCopyReplicatorNAS : public AuxCopyReplicator {
 public:
  AuxCopyReplicatorNAS(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~AuxCopyReplicatorNAS() override;

  time_t GetLastStatusUpdateTime() override;
  bool ValidateChunkSequence() override;
  bool InitializeDataReader() override;
  bool OpenSourceArchiveFile() override;
  bool CloseSourceArchiveFile() override;
  int ProcessData() override;
  bool SetupPipeline() override;
  bool SignalStartDataTransfer() override;
  bool HandleDestErrorsForParallelCopy() override;
  bool GetNextChunkSpecific() override;

  // Whether the current chunk takes the NAS path.
  bool UsesNasPath() const { return m_bUseNas; }

 private:
  // Copies the current chunk through the NAS library: 0 copied, else failed.
  int ProcessNASData();

  NasAuxCopy* m_pNasAuxCopy;
  bool m_bUseNas;
};
