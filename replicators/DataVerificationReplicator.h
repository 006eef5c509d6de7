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
// Deduplication-database verification mode (phase 2 of a job of type 106
// with a deduplication store): the data mover reads in its primary-validating
// mode and asks the job's shared chunk cache (CDedupChunksCache, one instance
// per job, phase and attempt, given to the worker by its controller) whether
// each primary it reads points at valid data; a primary that is not valid
// fails the read as bad data. After every read the cache's completion code is
// looked at first: -2 (the database belongs to another job) fails the chunk
// with class 5, any other negative code with class 3, with the cache's text
// (a fixed text when the cache has none). A read that fails because the
// cache, stopping without a failure (the job quits), could not look a primary
// up ends the chunk like a quit, with no status and no progress, rather than
// as bad data; a primary found bad on its own merits is still bad. Every chunk that becomes current
// counts as verified in the cache's phase statistics, every chunk failed with
// class 6 as bad (with its first archive file). Without a cache in this mode
// every chunk fails with class 3, so that no chunk is reported checked.
#pragma once

#include "replicators/ReplicatorBase.h"

class CDedupChunksCache;
class ZRMADataVerificationODS;
struct CPrimaryRecord;

class DataVerificationReplicator : public ReplicatorBase {
 public:
  // A tag holds up to 64 KiB of data; a coded one is stored with its
  // coding's overhead (zlib adds at most 33 bytes to 64 KiB, a cipher's
  // padding a block) and is decoded whole, so the data mover cannot hand it
  // over in pieces. Each read's buffer holds the largest such tag with its
  // header, with room to spare for the overhead.
  static constexpr uint32_t kMaxTagData = 65536;
  static constexpr uint32_t kCodingOverheadRoom = 1024;
  static constexpr uint32_t kReadBufferSize = 96 + kMaxTagData + kCodingOverheadRoom;
  static_assert(kReadBufferSize % 8 == 0, "tags are placed at multiples of 8");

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

  // The job's shared chunk cache (not owned; the controller holds the
  // reference), set before the worker starts. Used only in the
  // deduplication-database verification mode.
  void SetDedupChunksCache(CDedupChunksCache* cache) { m_pDedupChunksCache = cache; }
  // The cache in the deduplication-database verification mode, else null.
  CDedupChunksCache* GetDedupChunksCache();
  // The data mover's primary-validation callback; the context is the worker.
  // The cache's answer unchanged (0 valid); 993 without a cache.
  static int IsPrimaryValid(void* context, const CPrimaryRecord& record, bool complete, unsigned long long);

 protected:
  bool ReportChunkStatus(int errorClass, int mmError, const char* text);

 private:
  // Creates and initialises the checker for the current chunk; false (with
  // the error reported) when that fails.
  bool CreateChecker();
  // Reports what a failed checker walk means for the chunk.
  void ReportCheckerFailure(int code);

  // True (chunk failed and reported) when the cache has failed since the read.
  bool CheckDedupChunksCache(CDedupChunksCache* cache);

  ZRMADataVerificationODS* m_pDataVerf;
  int32_t m_nDataVerfFlags;
  int32_t m_nLastErrorClass;
  CDedupChunksCache* m_pDedupChunksCache;
  // The cache answered for a primary of the current read only because it
  // stops (set by IsPrimaryValid on this worker's thread).
  bool m_bCacheStopped;
};
