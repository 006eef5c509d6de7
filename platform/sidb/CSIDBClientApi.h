// CSIDBClientApi: the platform's client of a deduplication database. Each
// database session of the system owns one. Every operation returns 0 on
// success, else a result code (SIDBCode) whose text GetErrorString gives.
//
// Calling order: InitializeByEngineId once per object (after SetRecoveryMode
// for a reconstruction session); then GetConfig, SetResiliencyMode, SetJobId;
// then ConnectGroup per group of the mask (or ConnectByEngineId for a
// reconstruction session). Nothing but the setters and GetErrorString works
// before that: an operation before InitializeByEngineId or before a connect
// answers kConnectLocal. Disconnect drops the connection; Stop ends the
// session (every later call but GetErrorString answers kConnectLocal).
//
// Enumerations walk the chunks of the groups of the mask that the session
// connected, and hand out records in batches through a handle that the start
// fills and GetDedupChunkRecsEnd releases (both the chunk enumeration and the
// checksum-revalidation enumeration). A handle not ended is released with the
// session and counted by SIDBSimulator as leaked.
//
// A session is used by one thread at a time; a call that overlaps another
// call on the same session is counted by SIDBSimulator (ConcurrentUses).
//
// The database behind it is SQLite, one database per store (SIDBStore); the
// simulator in SIDBSimulator.h places stores, injects failures and logs calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sidb/SIDBRecords.h"
#include "platform/sidb/SIDBSimulator.h"

class EvDebug;
class SIDBStore;
struct SIDBEnumeration;

// Result codes of the database client that its callers tell apart.
namespace SIDBCode {
constexpr int kOk = 0;
constexpr int kConnectLocal = 53001;       // cannot connect (local)
constexpr int kConnectRemote = 53002;      // cannot connect (remote)
constexpr int kFailureNoText = 53012;      // failure without a media-manager text
constexpr int kCorrupted = 53027;          // database corrupted
constexpr int kCorrupted2 = 53042;         // database corrupted (second form)
constexpr int kEnumerationEnded = 53065;
constexpr int kTablesOfAnotherJob = 53066;  // verification tables belong to another job
constexpr int kNoValidationRecordForAnHour = 53067;
constexpr int kRemoteGroupsNotTold = 53068;
constexpr int kUnexpectedJobResume = 53070;
constexpr int kRecordsFollow = 53071;       // records follow / enumeration started
constexpr int kRemoteCollectorFailed = 53073;
constexpr int kNewChecksumNotSupported = 53074;
}  // namespace SIDBCode

// Enumeration flags the callers pass (the meaning of each to this database).
namespace SIDBEnumFlags {
constexpr uint32_t kQuickCheck = 0x10;          // start: quick check
constexpr uint32_t kIncremental = 0x20;         // start: only chunks not validated yet
constexpr uint32_t kOrphanListing = 0x8;        // start: prepare orphan listing
constexpr uint32_t kCompaction = 0x1000;        // start and batches: compaction chunks
}  // namespace SIDBEnumFlags

// Integrity-record request flags.
namespace SIDBIntegrityFlags {
constexpr uint32_t kQuickCheck = 0x1;
constexpr uint32_t kPendingChunks = 0x2;
}  // namespace SIDBIntegrityFlags

// Flags QueryPrimaryIds may add to its in-out flags.
constexpr uint32_t kSIDBQueryChunkNotCommitted = 0x4000;
// Request type of UpdatePrimaryRecords that marks primaries good.
constexpr int kSIDBUpdateMarkGood = 1;

// The configuration of a store, as GetConfig hands it out.
class CDBConfig {
 public:
  CDBConfig() : m_nNumGroups(1), m_nOfflineSplits(0) {}
  CDBConfig(int numGroups, int offlineSplits) : m_nNumGroups(numGroups), m_nOfflineSplits(offlineSplits) {}
  int GetNumGroups() const { return m_nNumGroups; }
  int GetOfflineSplitsCount() const { return m_nOfflineSplits; }

 private:
  int m_nNumGroups;
  int m_nOfflineSplits;
};

// An opaque enumeration handle.
typedef SIDBEnumeration* SIDBHandle_t;

class CSIDBClientApi {
 public:
  explicit CSIDBClientApi(EvDebug* log);
  ~CSIDBClientApi();
  CSIDBClientApi(const CSIDBClientApi&) = delete;
  CSIDBClientApi& operator=(const CSIDBClientApi&) = delete;

  // --- session ---
  int InitializeByEngineId(int storeId);
  // The configuration read by InitializeByEngineId (defaults before it).
  CDBConfig GetConfig() const;
  int SetResiliencyMode(bool on);
  int SetJobId(uint64_t jobId);
  int ConnectGroup(int group);
  bool IsConnected() const;
  int Disconnect();
  int Stop(int flags, int timeoutSecs);

  // --- reconstruction session ---
  int SetRCId(uint32_t rcId);
  int SetJobToken(const std::string& token);
  int SetRecoveryMode(const uint32_t* subStoreIds, int count);
  int ConnectByEngineId(int storeId, int timeoutSecs);
  int SetRecoveryPhase(int phase);
  // Stores `count` records for the reconstruction. 0, -1 (bad arguments) or
  // a result code.
  int AddRecordsForReConstruct(const RIZIReconstructAddRequestParam* records, int count);
  // Makes the chunk known as its metadata file describes it, before its
  // records are added: its row, and as its stored checksum the `count` and
  // `checksum` words (SIDBStore::Checksum) of the primaries the file holds.
  // A chunk row or stored checksum the database has already stays. 0 or a
  // result code.
  int AddChunkForReConstruct(uint64_t chunkId, uint32_t mountPathId, uint32_t volumeId, uint32_t count,
                             const uint64_t checksum[4]);

  // --- enumerations ---
  // Starts a chunk enumeration: fills *handle, hands out no records. Answers
  // kRecordsFollow (0 for a compaction enumeration, which counts as started).
  int GetDedupChunkRecsStart(SIDBHandle_t* handle, uint32_t groupMask, uint32_t attempt, uint32_t flags,
                             bool& wait);
  // Appends up to `max` records to *list: the pivot marker first in the
  // first batch, then chunks. 0 while records come; kEnumerationEnded once
  // every chunk was handed out (nothing appended); -1 for a max of 0.
  int GetDedupChunkRecs(SIDBHandle_t handle, uint32_t groupMask, uint32_t max, uint32_t attempt,
                        std::vector<SDedupChunkRecordCore>* list, bool& wait, uint32_t flags, int clientVersion,
                        int clientRevision);
  int GetDedupChunkRecsEnd(SIDBHandle_t handle);
  // The data-path media-server count of the store (negative on failure).
  int GetDataVerfMACount(SIDBHandle_t handle);
  // Checksum revalidation: starts the enumeration when *handle is null, then
  // appends up to `max` chunks with their stored checksums; kEnumerationEnded
  // at the end; -1 for a max of 0. The handle is released with
  // GetDedupChunkRecsEnd.
  int ValidateDedupChunksCRC(SIDBHandle_t* handle, uint32_t groupMask, uint32_t max,
                             std::vector<SDedupChunkRecordCore>* list, bool& wait);

  // --- records ---
  // *list holds keys (chunk id, SFile group; group all ones = every group) on
  // entry and the stored records on return (fewer when some have none);
  // with SIDBIntegrityFlags::kPendingChunks only the pending records.
  int GetChunkIntegrityRecs(uint32_t groupMask, uint32_t flags, std::vector<CChunkIntegrityRecordCore>* list);
  // Fills `rec` by its chunk id and primary id; a primary marked good comes
  // back with CPrimaryRecord::kFlagGoodInCorruptContainer set.
  int QueryPrimaryRecord(CPrimaryRecord& rec, int flags);
  // Puts into `missing` (sorted) the ids of *ids the database does not know
  // for `chunkId`; adds kSIDBQueryChunkNotCommitted to `flags` when the chunk
  // is not committed; `invalid` receives chunk id -> reason for ids known
  // under another chunk.
  int QueryPrimaryIds(const std::vector<uint64_t>* ids, uint64_t chunkId, uint32_t& flags,
                      std::vector<uint64_t>& missing, std::map<uint64_t, int32_t>& invalid);
  int SendChunkIntegrityRecs(uint32_t groupMask, const std::vector<SChunkIntegrityRecord>* records,
                             uint32_t replyTimeoutSecs);
  int UpdatePrimaryRecords(const std::vector<PrimaryId>& ids, int requestType, int flags);
  int SendDataMoverInfo(SIDBHandle_t handle, uint32_t groupMask, int32_t clientId,
                        const std::vector<DVMountPathInfo>& mountPaths);
  int GetMinSIDBDVVersion(uint32_t& version, int clientVersion, int clientRevision);
  int GetCompactionProgress(uint64_t& compactable, uint64_t& compacted, uint64_t& dataGain);

  std::string GetErrorString(int code) const;

 private:
  class CallGuard;
  friend class CallGuard;

  int Ready() const;
  // The groups this session connected, as a mask.
  uint32_t ConnectedMask() const;
  void ReleaseHandle(SIDBEnumeration* e, bool ended);

  int m_nStoreId;
  int m_nOpenError;  // why the store could not be opened (0: it was)
  bool m_bInitialized;
  bool m_bStopped;
  bool m_bResilient;
  uint64_t m_ullJobId;
  uint32_t m_uRCId;
  int m_nRecoveryPhase;
  std::string m_strJobToken;
  std::vector<uint32_t> m_vRecoverySubStores;
  std::set<int> m_sConnectedGroups;
  CDBConfig m_config;
  std::shared_ptr<SIDBStore> m_pStore;
  std::set<SIDBEnumeration*> m_sHandles;
  std::atomic<int> m_nCallsInside;
};
