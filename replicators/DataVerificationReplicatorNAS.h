// DataVerificationReplicatorNAS: the data-verification worker of a stream
// whose source drive pool is NAS attached (type 3).
//
// Chunk by chunk it decides (from the drive-pool types and the chunk's last
// archive file: no NAS index, raw data format) whether the NAS copy library
// validates the chunk on the NAS device, or whether the chunk is read and
// checked as DataVerificationReplicator does. The NAS path opens nothing and
// reads nothing itself: a data mover left by an ordinary chunk is closed and
// deleted first, and the next ordinary chunk has a new one made. A NAS chunk
// holds exactly one archive file; the library's failure reason becomes the
// chunk's class-3 error. The NAS path reports failed chunks only. Chunk
// numbers are not checked against their sequence on either path.
#pragma once

#include "replicators/DataVerificationReplicator.h"

class NasAuxCopy;

class DataVerificationReplicatorNAS : public DataVerificationReplicator {
 public:
  DataVerificationReplicatorNAS(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~DataVerificationReplicatorNAS() override;

  bool ValidateChunkSequence() override { return true; }
  bool InitializeDataReader() override;
  bool OpenSourceArchiveFile() override;
  bool CloseSourceArchiveFile() override;
  int ProcessData() override;
  bool GetNextChunkSpecific() override;

  // Has the library validate the current chunk; non-zero on failure.
  int ProcessNASData();

 private:
  NasAuxCopy* m_pNasAuxCopy;
  bool m_bNASChunk;
};
