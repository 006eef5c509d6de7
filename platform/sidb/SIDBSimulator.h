// SIDBSimulator: the process-wide set-up surface of the deduplication
// database stand-in. The database itself is real (SIDBStore, SQLite); this
// object decides where each store's database lives, injects failures in
// front of it, and logs the calls.
//
// Placement: a store placed with SetStorePath keeps its database in that
// file (it survives the process and is read back by the next one). Without
// one, when ZR_SIDB_DIR is set the store lives in $ZR_SIDB_DIR/store_<id>.db,
// else in a private in-memory database that lives until Reset.
//
// Failure injection, per operation (Op), counted from the injection:
// FailAt(op, code, n) makes the nth call answer `code` once; FailFrom(op,
// code, n) makes the nth and every later call answer it. FailAtChunk(op,
// code, n, chunk) makes the nth call about that chunk answer `code` once (a
// call is about the chunk its records belong to: AddRecordsForReConstruct,
// whose records are one chunk's). SetResult(store,
// op, code) makes every call of `op` on that store answer `code`. WaitOn(op,
// n) sets the caller's `wait` on the nth call of an enumeration. SetDelayMs
// delays every call of an operation (platform time). An injected failure
// changes nothing in the database.
//
// Call log: the last kCallLogSize calls with their arguments (flags, masks,
// batch sizes, the id batches as given), plus call totals per operation.
//
// Leaks and misuse: LiveHandles counts enumeration handles not released;
// LeakedHandles those a session released because it was destroyed without
// ending them; ConcurrentUses the calls that overlapped another call on the
// same session.
//
// Thread safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SIDBStore;

class SIDBSimulator {
 public:
  enum Step {
    kInitialize,
    kConnect,
    kCompactionProgress,
    kGetConfig,
    kSetJobId,
    kDisconnect,
    kStop,
    kConnectByEngineId,
    kSetRecoveryMode,
    kSetRecoveryPhase,
    kAddRecordsForReConstruct,
    kGetDedupChunkRecsStart,
    kGetDedupChunkRecs,
    kGetDedupChunkRecsEnd,
    kGetDataVerfMACount,
    kValidateDedupChunksCRC,
    kGetChunkIntegrityRecs,
    kQueryPrimaryRecord,
    kQueryPrimaryIds,
    kSendChunkIntegrityRecs,
    kUpdatePrimaryRecords,
    kSendDataMoverInfo,
    kGetMinSIDBDVVersion,
    kAddChunkForReConstruct,
    kNumSteps
  };
  typedef Step Op;

  struct Progress {
    uint64_t compactable = 0;
    uint64_t compacted = 0;
    uint64_t dataGain = 0;
  };

  // One logged call. `count` is the batch size asked for (max) or the number
  // of records or ids given; `ids` the ids or chunk ids given, in the order
  // given (primary ids of QueryPrimaryIds and UpdatePrimaryRecords, chunk ids
  // of GetChunkIntegrityRecs and SendChunkIntegrityRecs).
  struct Call {
    Op op = kInitialize;
    int storeId = 0;
    uint64_t jobId = 0;
    uint32_t groupMask = 0;
    uint32_t flags = 0;
    uint32_t attempt = 0;
    uint64_t count = 0;
    uint64_t chunkId = 0;
    std::vector<uint64_t> ids;
    int result = 0;
  };
  static constexpr size_t kCallLogSize = 512;

  static SIDBSimulator& Instance();
  static const char* OpName(Op op);

  // Forgets every injection, log, count and placement; drops in-memory stores.
  void Reset();

  // --- placement ---
  void SetStorePath(int storeId, const std::string& path);
  // The store's database, opened (and created) on first use; null with the
  // SQLite result in *code when it cannot be opened.
  std::shared_ptr<SIDBStore> OpenStore(int storeId, int* code);

  // --- scripted answers ---
  void SetResult(int storeId, Op op, int code);
  void FailAt(Op op, int code, int nth);
  void FailFrom(Op op, int code, int nth);
  void FailAtChunk(Op op, int code, int nth, uint64_t chunkId);
  void WaitOn(Op op, int nth);
  void SetDelayMs(Op op, uint32_t ms);
  // Compaction counts of a store (written into its database).
  void SetCompactionProgress(int storeId, const Progress& progress);

  // --- what happened ---
  int Calls(Op op) const;
  // The calls of `op` about chunk `chunkId`, as FailAtChunk counts them.
  int Calls(Op op, uint64_t chunkId) const;
  std::vector<Call> CallLog() const;
  std::vector<Call> CallLog(Op op) const;
  int LiveHandles() const;
  int LeakedHandles() const;
  int ConcurrentUses() const;

  // --- used by the client ---
  // Counts the call and answers the injected code (0 when none), sets *wait
  // when a wait is scripted for this call, and sleeps a scripted delay.
  // `chunkId`: the chunk the call is about (0: none), for FailAtChunk.
  int Enter(int storeId, Op op, bool* wait, uint64_t chunkId = 0);
  void Log(const Call& call);
  void HandleOpened();
  void HandleReleased(bool leaked);
  void ConcurrentUse();

 private:
  struct Injection {
    int code = 0;
    int nth = 0;
    bool persistent = false;
    uint64_t chunkId = 0;  // counts only calls about this chunk (0: every call)
    int seen = 0;
  };

  SIDBSimulator() {}
  std::string PathFor(int storeId) const;
  // Adds an injection of `code` at the nth call of `op` (of those about
  // `chunkId` when not 0), and at every later one when `persistent`.
  void Inject(Op op, int code, int nth, bool persistent, uint64_t chunkId);

  mutable std::mutex m_mu;
  std::map<int, std::string> m_paths;
  std::map<std::string, std::weak_ptr<SIDBStore>> m_open;
  std::map<int, std::shared_ptr<SIDBStore>> m_memoryStores;
  std::map<std::pair<int, int>, int> m_results;
  std::map<int, std::vector<Injection>> m_injections;
  std::map<int, std::pair<std::set<int>, int>> m_waits;  // op -> (call numbers, seen)
  std::map<int, uint32_t> m_delays;
  std::map<int, int> m_calls;
  std::map<std::pair<int, uint64_t>, int> m_chunkCalls;  // (op, chunk) -> calls
  std::deque<Call> m_log;
  int m_nLiveHandles = 0;
  int m_nLeakedHandles = 0;
  int m_nConcurrentUses = 0;
};
