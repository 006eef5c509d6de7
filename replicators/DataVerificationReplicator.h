// DataVerificationReplicator: the worker of a data-verification stream.
//
// Nothing is copied. The base's template method takes chunk after chunk,
// opens it on the source media, and calls ProcessData, which reads the chunk
// back in 64 KiB blocks through the data mover's verification read and hands
// each block to the content checker (ZRMADataVerificationODS, made on the
// first chunk and kept). Every chunk gets a status through the controller,
// which buffers it for the reader: class 0 with the chunk's sizes when it
// checked clean; else the class, code and text of what went wrong (a chunk may
// get more than one). A tag that cannot be decoded also has the data mover
// store the chunk as bad. Progress goes to the job manager after each chunk
// that was checked, good or bad (class 6), not after other failures.
//
// Read errors of every class are reported for the chunk and the stream goes
// on with its next chunk. A local memory failure of the checker is reported
// as class 3, not as bad data.
//
// The deduplication-database verification mode (phase 2, with the job's
// shared chunk cache validating each primary) is not in this worker yet: in
// that mode every chunk fails with a class-3 error, so that no deduplicated
// chunk is reported checked.
#pragma once

#include "replicators/ReplicatorBase.h"

class ZRMADataVerificationODS;

class DataVerificationReplicator : public ReplicatorBase {
 public:
  static constexpr uint32_t kReadBufferSize = 65536;

  DataVerificationReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);
  ~DataVerificationReplicator() override;

  bool SetupEncryptionKeys() override;
  // 0: the chunk was handled (also when it was found bad by a read error);
  // non-zero: failure, the base's ErrorHandler decides whether to go on.
  int ProcessData() override;
  // Without a current chunk only logs and returns false; else reports the
  // chunk's status at once.
  bool SetError(int errorClass, int mmError, const char* text) override;
  bool InitSpecific(MediaManager::JobReplAssignStreamReq* req) override;
  int UpdateProgressToJM() override;
  bool OnNextChunk(unsigned long long chunkId) override;

  // The last chunk failed for a reason other than bad data.
  virtual bool IsLastChunkRetryable();
  virtual int UpdateProgressToJMForChunk();

 protected:
  bool ReportChunkStatus(int errorClass, int mmError, const char* text);

 private:
  // Creates and initialises the checker for the current chunk; false (with
  // the error reported) when that fails.
  bool CreateChecker();
  // Reports what a failed checker walk means for the chunk.
  void ReportCheckerFailure(int code);

  ZRMADataVerificationODS* m_pDataVerf;
  int32_t m_nDataVerfFlags;
  int32_t m_nLastErrorClass;
};
