// DataMoverSimulator: the process-wide set-up surface and call log of the
// stand-in data movers and the archive manager.
//
// Set-up: the data-mover type flags the archive manager answers for a copy
// (default 0: a plain data mover); a failure of the Nth call of an operation
// (counted since Reset) or of every call, with the media error number the
// data mover then reports; whether corrupted data may be passed over.
// Mount paths of copies are ZRChunkStore's.
//
// A hold instead of a failure: the Nth call of an operation waits until a
// file appears at a given path, then goes on as it would, so that a test can
// stop a job while its chunk is written part-way, whatever the machine's
// speed (ZrCallHolds). Without a hold set nothing is looked at.
//
// Call log: every operation with the data mover's kind, the chunk id and the
// result; every hold and whether it ended; the data movers made and alive.
// Thread safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/ZrCallHolds.h"

extern const char* const kDMOpGetType;     // ArchiveManagerDS::getDatamoverType
extern const char* const kDMOpInitialize;
extern const char* const kDMOpOpen;
extern const char* const kDMOpRead;
extern const char* const kDMOpSeek;
extern const char* const kDMOpUndo;
extern const char* const kDMOpClose;       // close of the archive files
extern const char* const kDMOpCloseMedia;
extern const char* const kDMOpQuit;
extern const char* const kDMOpOnError;
extern const char* const kDMOpResetError;
extern const char* const kDMOpCounters;
extern const char* const kDMOpVerifyRead;  // ReadForVerification
extern const char* const kDMOpStoreBad;    // StoreBadChunks
extern const char* const kDMOpInitPrimaryFile;
extern const char* const kDMOpReadPrimaryFiles;
extern const char* const kDMOpReadPrimaryIds;
extern const char* const kDMOpClosePrimaryFile;

struct DMCall {
  std::string op;
  std::string kind;   // the data mover's kind, empty for the archive manager
  uint64_t chunkId;   // the open chunk, 0 when none
  int result;
};

class DataMoverSimulator {
 public:
  static DataMoverSimulator& Instance();
  void Reset();

  // --- set-up ---
  void SetTypeFlags(uint64_t copyId, uint64_t flags);
  uint64_t TypeFlags(uint64_t copyId) const;
  // The nth call (1-based) of `op` fails; the data mover reports errorCode.
  void FailAt(const std::string& op, int n, int errorCode);
  // The nth call (1-based) of `op` waits until a file stands at `path`
  // (looked for every 10 ms of real time), then goes on as it would.
  void HoldAt(const std::string& op, int n, const std::string& path);
  // Every call of `op` fails with errorCode while it is not 0.
  void FailAlways(const std::string& op, int errorCode);
  // Whether a data mover agrees to pass over corrupted data (default false).
  void SetCorruptionSkippable(bool skippable);
  bool CorruptionSkippable() const;
  // Deduplicated stores: a mount path set offline by the user; a chunk in use
  // by a backup for its next `reads` verification reads (0: not in use); a
  // container file of a chunk in use likewise.
  void SetMountPathOffline(uint32_t mountPathId, bool offline);
  bool MountPathOffline(uint32_t mountPathId) const;
  void SetChunkInUse(uint64_t chunkId, int reads);
  void SetContainerInUse(uint64_t chunkId, uint32_t container, int reads);
  // Counts one read of the chunk (container); true while it is in use.
  bool ChunkInUse(uint64_t chunkId);
  bool ContainerInUse(uint64_t chunkId, uint32_t container);

  // --- call log ---
  std::vector<DMCall> Calls() const;
  std::vector<ZrCallHold> Holds() const;
  size_t CallCount(const std::string& op) const;
  // Kinds of the data movers made since Reset, in order.
  std::vector<std::string> KindsMade() const;
  size_t Live() const;
  // Chunk ids stored as bad, in order (totals: a chunk once per store).
  std::vector<uint64_t> BadChunks() const;
  void NoteBadChunk(uint64_t chunkId);

  // --- used by the stand-ins ---
  // Counts the call; true (and the error number) when it is to fail. A held
  // call waits here, outside the lock.
  bool ShouldFail(const std::string& op, int* errorCode);
  void Record(const std::string& op, const std::string& kind, uint64_t chunkId, int result);
  void Made(const std::string& kind);
  void Destroyed();

 private:
  DataMoverSimulator() = default;
  mutable std::mutex m_mu;
  std::map<uint64_t, uint64_t> m_typeFlags;
  std::map<uint32_t, bool> m_offline;
  std::map<uint64_t, int> m_chunkInUse;
  std::map<std::pair<uint64_t, uint32_t>, int> m_containerInUse;
  std::map<std::string, std::map<int, int>> m_failAt;
  std::map<std::string, int> m_failAlways;
  ZrCallHolds m_holds;
  std::map<std::string, int> m_counts;  // every operation but reads
  std::atomic<uint64_t> m_reads{0};
  std::atomic<bool> m_readFaults{false};  // a read failure or hold was set up since Reset
  std::vector<DMCall> m_calls;
  std::vector<std::string> m_kinds;
  size_t m_live = 0;
  std::vector<uint64_t> m_badChunks;
  bool m_skippable = false;
};
