// SIDBStore: the deduplication database of one store, kept in SQLite.
//
// One database per store: a file (it outlives the process) or, with an
// empty path, a private in-memory database. The store holds the store's
// configuration, its chunks with their stored checksums, its primary
// records, the primaries marked good, the integrity records per (chunk,
// container-file group), the data-mover information, and the
// reconstruction records and recovery state.
//
// Every statement is prepared with bound parameters. 64-bit unsigned values
// are kept as their two's-complement SQLite integers. Thread safe: one
// connection per store, used under the store's lock; sessions (the client)
// are logical.
//
// Result codes are those of the client (SIDBCode): a database that cannot be
// read as one (corrupted, not a database) answers kCorrupted, any other
// SQLite failure kFailureNoText; a write the file system refused also goes
// into ZrWriteFailures with the system's reason (a full one: ENOSPC).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sidb/SIDBRecords.h"

struct sqlite3;
struct sqlite3_stmt;

// A chunk as the store keeps it.
struct SIDBChunkRow {
  // Chunk flags the store keeps (the bits of SDedupChunkRecordCore).
  static constexpr uint32_t kBad = 0x2;
  static constexpr uint32_t kNotCommitted = 0x20;
  static constexpr uint32_t kNotCommitted2 = 0x4000;

  uint64_t chunkId = 0;
  uint32_t mountPathId = 0;
  uint32_t volumeId = 0;
  uint32_t group = 0;       // database group the chunk belongs to
  uint32_t flags = 0;       // kBad, kNotCommitted, kNotCommitted2
  uint64_t hints = 0;       // compaction hints (SDedupChunkRecordCore::kHint*); 0 = not compactable
  bool validated = false;   // verified by the current verification run
  bool pending = false;     // (read only) an integrity record waits to be resumed
  // The stored checksum of the chunk's primary ids.
  uint32_t blockCount = 0;
  uint64_t sumLow = 0, sumHigh = 0, squareLow = 0, squareHigh = 0;
};

// Which chunks an enumeration walks.
enum class SIDBChunkSelect {
  kAll,            // every chunk of the groups
  kNotValidated,   // chunks not validated yet, and pending ones
  kCompactable,    // chunks with compaction hints
};

class SIDBStore {
 public:
  // Configuration keys.
  static constexpr const char* kNumGroups = "num_groups";            // default 1
  static constexpr const char* kOfflineSplits = "offline_splits";    // default 0
  static constexpr const char* kDVVersion = "dv_version";            // default 6
  // 0: the database cannot take good marks of primaries yet (it says so on
  // the pivot marker of each chunk walk); default 1.
  static constexpr const char* kMarkGoodReady = "mark_good_ready";
  static constexpr const char* kVerfOwnerJob = "verf_owner_job";      // 0 = none
  static constexpr const char* kMACount = "ma_count";                // default 1
  static constexpr const char* kCompactable = "compactable";
  static constexpr const char* kCompacted = "compacted";
  static constexpr const char* kDataGain = "data_gain";
  // The job id of the last phase 1 over the store that ended with every
  // stream done (0 = none): only then does each chunk hold its verdict.
  static constexpr const char* kPhaseOneEnded = "phase1_ended";

  // Opens (creating when needed) the database at `path`; "" for memory.
  // Null with the result code in *code when it cannot be used.
  static std::shared_ptr<SIDBStore> Open(const std::string& path, int* code);
  // Whether the database file `path` holds a store's tables (its chunks
  // table), looked at without changing it: opened read-only as immutable, so
  // no lock is taken and no side file is made (a write-ahead log is not read).
  // A file whose schema cannot be read counts as holding them: the job that
  // opens it says what is wrong with it.
  static bool HoldsStoreTables(const std::string& path);
  // Whether the database file `path` holds what a content pass of a
  // verification leaves: an integrity record that closed a chunk. Looked at
  // as HoldsStoreTables does; a file that cannot be read holds none.
  static bool HoldsContentRecords(const std::string& path);
  // Whether the database file `path` says a phase 1 over the store ended
  // with every stream done (kPhaseOneEnded): one cut short leaves records
  // of some chunks only. Looked at as HoldsStoreTables does; a file that
  // cannot be read says nothing.
  static bool HoldsEndedPhaseOne(const std::string& path);
  ~SIDBStore();
  SIDBStore(const SIDBStore&) = delete;
  SIDBStore& operator=(const SIDBStore&) = delete;

  const std::string& Path() const { return m_strPath; }

  // --- configuration ---
  int64_t GetConfig(const char* key, int64_t defaultValue);
  int SetConfig(const char* key, int64_t value);
  // Records that phase 1 job `jobId` ended with every stream done
  // (kPhaseOneEnded), written through to the database file so that
  // HoldsEndedPhaseOne, which reads no write-ahead log, sees it.
  int MarkPhaseOneEnded(uint64_t jobId);
  void SetCompactionProgress(uint64_t compactable, uint64_t compacted, uint64_t dataGain);
  // The chunks to compact: those a verification recorded compactable (an
  // integrity record with flag 0x40), plus the count SetCompactionProgress
  // gave. A record stays after its chunk is compacted, so that compacted
  // counts are measured against every chunk of the round.
  uint64_t CompactableChunks();
  // The verification tables belong to one job at a time. TakeVerificationTables
  // gives them to `jobId` when free (take true) and answers the owner found
  // before (0: none); ReleaseVerificationTables frees them when `jobId` owns
  // them. Each is one step under the store's lock.
  uint64_t TakeVerificationTables(uint64_t jobId, bool take);
  void ReleaseVerificationTables(uint64_t jobId);

  // --- chunks, stored checksums, primaries ---
  int PutChunk(const SIDBChunkRow& row);
  int GetChunk(uint64_t chunkId, SIDBChunkRow* row);
  int DeleteChunk(uint64_t chunkId);
  uint64_t MaxChunkId();
  // Up to `limit` chunks of the groups in `groupMask` with ids above
  // `after`, in ascending id order.
  int NextChunks(uint32_t groupMask, uint64_t after, uint32_t limit, SIDBChunkSelect select,
                 std::vector<SIDBChunkRow>* rows);
  int ClearValidated(uint32_t groupMask);
  int PutPrimary(const CPrimaryRecord& rec);
  // Many at once, in one transaction.
  int PutPrimaries(const std::vector<CPrimaryRecord>& recs);
  // Fills rec by its primary id; 1 when found (rec's flags get
  // kFlagGoodInCorruptContainer when it was marked good), 0 when not.
  int GetPrimary(CPrimaryRecord* rec);
  int DeletePrimary(uint64_t primaryId);
  // The primary ids of a chunk, ascending.
  int PrimaryIdsOfChunk(uint64_t chunkId, std::vector<uint64_t>* ids);
  // For each id: its chunk id, or it is absent from the map when unknown.
  int ChunksOfPrimaries(const std::vector<uint64_t>& ids, std::map<uint64_t, uint64_t>* chunkOf);
  int MarkGood(const std::vector<PrimaryId>& ids);
  bool IsMarkedGood(uint64_t primaryId);

  // --- integrity records ---
  // Stores the record under (chunk, range), replacing an older one; a
  // record of the checksum pass (flag 0x800000) joins the chunk's records
  // of every range instead: its flags are added (a checksum verdict already there
  // gives way), its count and sums replace, the valid-file bitmap and end
  // position stay. A record of neither pass that carries a second flag word
  // (orphan or compacted) joins the chunk's records the same way, with only
  // that word added; a chunk without records gets it as its record. A
  // closing record of the content pass that is not pending
  // marks the chunk validated; content or checksum failures mark the chunk
  // bad.
  int PutIntegrity(const SChunkIntegrityRecord& rec);
  // Many at once, in one transaction: all or none.
  int PutIntegrity(const std::vector<SChunkIntegrityRecord>& recs);
  // Appends the records of (chunk, group); group all ones = every group.
  int GetIntegrity(uint64_t chunkId, uint32_t group, std::vector<CChunkIntegrityRecordCore>* out);
  // Every store, replacement or join of an integrity record stamps it with a
  // number higher than any before in the database's life; this is the
  // highest so far (0: none). A record kept from an earlier job, or renewed
  // unchanged, is told apart by it.
  uint64_t IntegrityWriteMark();
  // As GetIntegrity, only the records written after `mark` (one that
  // IntegrityWriteMark gave).
  int GetIntegrityWrittenAfter(uint64_t chunkId, uint32_t group, uint64_t mark,
                               std::vector<CChunkIntegrityRecordCore>* out);

  // --- data-mover information ---
  int PutDataMoverInfo(int32_t clientId, uint32_t groupMask, const std::vector<DVMountPathInfo>& mountPaths);
  int GetDataMoverInfo(int32_t clientId, std::vector<DVMountPathInfo>* mountPaths);

  // The stored checksum of a chunk holding `ids`: count, 128-bit sum of the
  // ids, 128-bit sum of the squares of their low 60 bits.
  static void Checksum(const std::vector<uint64_t>& ids, uint32_t* count, uint64_t words[4]);

  // --- reconstruction ---
  // Stores the records of a reconstruction batch, each also as the store's
  // primary record (replacing one with the same primary id); all or none.
  // The chunk of each record gets a chunk row when it has none (group 0, no
  // flags or compaction hints); its stored checksum is left as it is.
  int AddReconRecords(uint64_t jobId, const RIZIReconstructAddRequestParam* records, int count);
  // A chunk being rebuilt: its row as above, and the stored checksum given
  // (`count` and the words of Checksum) when it has none; both or none.
  int AddReconChunk(uint64_t chunkId, uint32_t mountPathId, uint32_t volumeId, uint32_t count,
                    const uint64_t words[4]);
  int64_t CountReconRecords();
  int SetRecoveryState(const std::string& key, const std::string& value);
  std::string GetRecoveryState(const std::string& key);

 private:
  explicit SIDBStore(const std::string& path);
  int Init();
  // The client's code of a SQLite result; a write the file system refused
  // (full, or an I/O error) is recorded in ZrWriteFailures with its reason.
  int Code(int sqliteResult);
  int Exec(const char* sql);
  int64_t GetConfigLocked(const char* key, int64_t defaultValue);
  int SetConfigLocked(const char* key, int64_t value);
  int PutIntegrityLocked(const SChunkIntegrityRecord& rec);
  // The records of (chunk, group) stamped above `mark` (-1: all of them).
  int ReadIntegrity(uint64_t chunkId, uint32_t group, int64_t mark, std::vector<CChunkIntegrityRecordCore>* out);
  // What a stored integrity record does to its chunk's row and the
  // compaction counts.
  int AfterIntegrityLocked(const SChunkIntegrityRecord& rec);
  int PutPrimaryLocked(const CPrimaryRecord& rec);
  // A SQLite result.
  int AddChunkLocked(uint64_t chunkId, uint32_t mountPathId, uint32_t volumeId);
  // The statement of `sql` (a text of static storage, the key by address),
  // prepared at its first use and kept for the connection; null with the
  // failure in *rc when it cannot be prepared. Reset after each use.
  sqlite3_stmt* PreparedLocked(const char* sql, int* rc);

  std::string m_strPath;
  sqlite3* m_db;
  std::map<const char*, sqlite3_stmt*> m_prepared;
  std::mutex m_mu;
};

// Maps a SQLite result to a client result code.
int SIDBCodeFromSqlite(int sqliteResult);
