/*
 * Runs one session with a deduplication database, kept in a SIDBStore, behind a simulator that can
 * fail calls and logs them. A typical operation takes a CallGuard, notes its arguments in a Call,
 * asks the simulator's Enter for a result, checks Ready and its own arguments, works on the store
 * and leaves through Finish. Initialising opens the store and a connect fills the set of groups,
 * and Ready refuses work until both are done. Enumerations keep their position in heap objects
 * that the session owns and tracks in m_sHandles. The verification tables are shared between jobs,
 * so the calls that depend on them compare the owner with the session's job id first.
 */
#include "platform/sidb/CSIDBClientApi.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/sidb/SIDBStore.h"
#include "platform/sys/ZrCallHolds.h"

// The state of one enumeration; the handle points at it.
struct SIDBEnumeration {
  // The two kinds are walked by different methods, GetDedupChunkRecs and ValidateDedupChunksCRC,
  // and each refuses a handle of the other kind. GetDedupChunkRecsEnd takes both.
  enum Kind { kChunks, kRevalidation };
  Kind kind = kChunks;
  // Fixed at the start as the requested groups that were connected then. A group connected later
  // does not join a walk already under way.
  uint32_t groupMask = 0;
  uint32_t flags = 0;
  // Chosen once at the start, so every batch of a walk filters chunks by the same rule.
  SIDBChunkSelect select = SIDBChunkSelect::kAll;
  uint64_t cursor = 0;      // last chunk id handed out
  uint64_t pivot = 0;       // first chunk id made after the start
  bool pivotSent = false;
  // Decided at the start and told to the caller as a flag on the pivot record.
  bool readyToMarkGood = false;
  uint64_t sequence = 0;    // records handed out so far
};

namespace {

// Used when the store holds no version of its own. It meets the minimum of 6 that
// GetDedupChunkRecsStart asks for, so such a store can still be ready to mark good.
constexpr uint32_t kDefaultDVVersion = 6;

// Every call is logged with the arguments tests check.
SIDBSimulator::Call MakeCall(SIDBSimulator::Op op, int storeId, uint64_t jobId) {
  SIDBSimulator::Call c;
  c.op = op;
  c.storeId = storeId;
  c.jobId = jobId;
  return c;
}

// Logs the call with its result and passes the result through, so that an exit can be written as
// one return. A return that bypasses it leaves the call out of the log.
int Finish(SIDBSimulator::Call& call, int result) {
  call.result = result;
  SIDBSimulator::Instance().Log(call);
  return result;
}

const char kReconChunk[] = "a reconstruction's chunk";

// For tests: the first chunk a reconstruction adds in a process waits until
// the file ZR_HOLD_RECON_CHUNK names exists, so that a test can time out or
// stop a job while one of its streams is inside a chunk. Never destroyed: a
// held stream may still wait as the process ends.
void TakeReconChunkHold() {
  // The holds, the flag and the counter are shared by the whole process, so the first chunk is
  // counted across sessions, not per session. The environment is read once; changing the variable
  // after the first chunk has no effect.
  static ZrCallHolds* holds = new ZrCallHolds();
  static std::once_flag fromEnvironment;
  static std::atomic<int> chunks{0};
  std::call_once(fromEnvironment, [] {
    const char* path = std::getenv("ZR_HOLD_RECON_CHUNK");
    if (path != nullptr && *path != '\0') holds->HoldAt(kReconChunk, 1, path, true);
  });
  // The counter is raised before its value is used, so the first chunk takes number 1, the number
  // the hold was set for.
  holds->Take(kReconChunk, ++chunks);
}

}  // namespace

// Flags a session entered by a second thread while a first one is inside.
class CSIDBClientApi::CallGuard {
 public:
  // The const_cast lets const methods such as GetConfig be counted too.
  explicit CallGuard(const CSIDBClientApi* api) : m_api(const_cast<CSIDBClientApi*>(api)) {
    // fetch_add gives the count before the increment, so anything but 0 means another guarded call
    // is still inside. The overlap is reported but not blocked. A guarded method that called
    // another guarded one would count as an overlap with itself, which is why helpers such as
    // Ready and ReleaseHandle take no guard.
    if (m_api->m_nCallsInside.fetch_add(1) != 0) SIDBSimulator::Instance().ConcurrentUse();
  }
  ~CallGuard() { m_api->m_nCallsInside.fetch_sub(1); }

 private:
  CSIDBClientApi* m_api;
};

CSIDBClientApi::CSIDBClientApi(EvDebug*)
    : m_nStoreId(0),
      m_nOpenError(0),
      m_bInitialized(false),
      m_bStopped(false),
      m_bResilient(true),
      m_ullJobId(0),
      m_uRCId(0),
      m_nRecoveryPhase(0),
      m_nCallsInside(0) {}

// Handles the caller did not end are still owned here: each is reported as leaked and then
// deleted.
CSIDBClientApi::~CSIDBClientApi() {
  for (SIDBEnumeration* e : m_sHandles) {
    SIDBSimulator::Instance().HandleReleased(true);
    delete e;
  }
}

// Takes the handle out of m_sHandles before deleting it, so that later membership checks refuse
// the old pointer. Pass true for leaked when the caller did not end the enumeration itself.
void CSIDBClientApi::ReleaseHandle(SIDBEnumeration* e, bool leaked) {
  m_sHandles.erase(e);
  SIDBSimulator::Instance().HandleReleased(leaked);
  delete e;
}

// The gate before store access: kOk means that m_pStore is set and at least one group is
// connected. Operations call it after Enter, so a failure from the simulator wins over
// kConnectLocal.
int CSIDBClientApi::Ready() const {
  if (!m_bInitialized || m_bStopped || m_sConnectedGroups.empty() || !m_pStore) return SIDBCode::kConnectLocal;
  return SIDBCode::kOk;
}

// Groups 0 and 2 give 1 | 4 = 5. Both connect methods insert only groups 0 to 31, which keeps the
// shift within the 32 bits of the mask.
uint32_t CSIDBClientApi::ConnectedMask() const {
  uint32_t mask = 0;
  for (int g : m_sConnectedGroups) mask |= 1u << g;
  return mask;
}

// --- session ---

int CSIDBClientApi::InitializeByEngineId(int storeId) {
  CallGuard guard(this);
  SIDBSimulator& sim = SIDBSimulator::Instance();
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kInitialize, storeId, m_ullJobId);
  // A failure here returns before any state changes, so the same object can be initialised again
  // afterwards.
  int code = sim.Enter(storeId, SIDBSimulator::kInitialize, nullptr);
  // An object is initialised once. A second attempt, or one after Stop, is refused even if the
  // store could not be opened the first time.
  if (code == 0 && (m_bInitialized || m_bStopped)) code = SIDBCode::kFailureNoText;
  if (code != 0) return Finish(call, code);
  m_nStoreId = storeId;
  int openCode = 0;
  m_pStore = sim.OpenStore(storeId, &openCode);
  m_bInitialized = true;
  // A database that cannot be read still initialises the client: the
  // connect reports it, as the callers expect.
  if (m_pStore) {
    // Without stored values the configuration is one group and no offline splits.
    m_config = CDBConfig(static_cast<int>(m_pStore->GetConfig(SIDBStore::kNumGroups, 1)),
                         static_cast<int>(m_pStore->GetConfig(SIDBStore::kOfflineSplits, 0)));
  } else {
    // Kept so that a later connect can answer with the reason the open failed.
    m_nOpenError = openCode;
  }
  return Finish(call, 0);
}

CDBConfig CSIDBClientApi::GetConfig() const {
  CallGuard guard(this);
  // The simulator sees the call, but its answer does not change the result: the copy taken at
  // initialisation is returned either way.
  SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetConfig, nullptr);
  return m_config;
}

int CSIDBClientApi::SetResiliencyMode(bool on) {
  m_bResilient = on;
  return 0;
}

// The id is stamped on the calls logged from now on and is the identity under which verification
// tables are claimed, so set it before starting an enumeration.
int CSIDBClientApi::SetJobId(uint64_t jobId) {
  CallGuard guard(this);
  m_ullJobId = jobId;
  return 0;
}

int CSIDBClientApi::ConnectGroup(int group) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kConnect, m_nStoreId, m_ullJobId);
  // The group is logged as a mask. A number outside 0 to 31 is logged as 0, because shifting by it
  // would be undefined.
  call.groupMask = group >= 0 && group < 32 ? 1u << group : 0;
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kConnect, nullptr);
  if (code != 0) return Finish(call, code);
  if (!m_bInitialized || m_bStopped) return Finish(call, SIDBCode::kConnectLocal);
  // The store is checked before the group range, since without a store m_config still holds its
  // defaults and says nothing about the real groups.
  if (!m_pStore) return Finish(call, m_nOpenError == 0 ? SIDBCode::kConnectLocal : m_nOpenError);
  // With two groups configured, 0 and 1 are accepted and 2 is refused. The limit of 32 comes from
  // the width of the mask.
  if (group < 0 || group >= m_config.GetNumGroups() || group >= 32) return Finish(call, SIDBCode::kConnectLocal);
  m_sConnectedGroups.insert(group);
  return Finish(call, 0);
}

bool CSIDBClientApi::IsConnected() const {
  return m_bInitialized && !m_bStopped && !m_sConnectedGroups.empty();
}

int CSIDBClientApi::Disconnect() {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kDisconnect, m_nStoreId, m_ullJobId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kDisconnect, nullptr);
  // The groups are dropped even when the simulator reports a failure. Open handles stay, the
  // session is not stopped, and a new connect makes it usable again.
  m_sConnectedGroups.clear();
  return Finish(call, code);
}

int CSIDBClientApi::Stop(int flags, int) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kStop, m_nStoreId, m_ullJobId);
  call.flags = static_cast<uint32_t>(flags);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kStop, nullptr);
  m_sConnectedGroups.clear();
  // Nothing resets this flag, so neither a connect nor a new initialisation can revive the object.
  // Handles still open can be ended afterwards, or are released by the destructor.
  m_bStopped = true;
  return Finish(call, code);
}

// --- reconstruction session ---

int CSIDBClientApi::SetRCId(uint32_t rcId) {
  // Only kept here; ConnectByEngineId writes it to the store, so it has to be set before that
  // call. The same holds for the job token.
  m_uRCId = rcId;
  return 0;
}

int CSIDBClientApi::SetJobToken(const std::string& token) {
  m_strJobToken = token;
  return 0;
}

int CSIDBClientApi::SetRecoveryMode(const uint32_t* subStoreIds, int count) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kSetRecoveryMode, m_nStoreId, m_ullJobId);
  call.count = count < 0 ? 0 : static_cast<uint64_t>(count);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kSetRecoveryMode, nullptr);
  // A count of 0 with a null pointer is accepted and leaves the list empty. The check has to come
  // before the assign below, which does pointer arithmetic with both values.
  if (code == 0 && (count < 0 || (count > 0 && subStoreIds == nullptr))) code = -1;
  if (code == 0 && m_bInitialized) code = SIDBCode::kFailureNoText;  // must come before the initialisation
  if (code != 0) return Finish(call, code);
  m_vRecoverySubStores.assign(subStoreIds, subStoreIds + count);
  for (uint32_t id : m_vRecoverySubStores) call.ids.push_back(id);
  return Finish(call, 0);
}

// Connects every group of the store at once and records in it which job, reconstruction and
// sub-stores the session works for. The store must already have been initialised under the same
// id; another id is refused with kConnectLocal.
int CSIDBClientApi::ConnectByEngineId(int storeId, int) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kConnectByEngineId, storeId, m_ullJobId);
  int code = SIDBSimulator::Instance().Enter(storeId, SIDBSimulator::kConnectByEngineId, nullptr);
  if (code != 0) return Finish(call, code);
  if (!m_bInitialized || m_bStopped || storeId != m_nStoreId) return Finish(call, SIDBCode::kConnectLocal);
  if (!m_pStore) return Finish(call, m_nOpenError == 0 ? SIDBCode::kConnectLocal : m_nOpenError);
  for (int g = 0; g < m_config.GetNumGroups() && g < 32; ++g) m_sConnectedGroups.insert(g);
  std::string subs;
  // The ids become one string with a space after each: 3 and 7 are stored as "3 7 ".
  for (uint32_t id : m_vRecoverySubStores) subs += std::to_string(id) + " ";
  m_pStore->SetRecoveryState("job_id", std::to_string(m_ullJobId));
  m_pStore->SetRecoveryState("rc_id", std::to_string(m_uRCId));
  m_pStore->SetRecoveryState("job_token", m_strJobToken);
  m_pStore->SetRecoveryState("sub_stores", subs);
  return Finish(call, 0);
}

int CSIDBClientApi::SetRecoveryPhase(int phase) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kSetRecoveryPhase, m_nStoreId, m_ullJobId);
  call.flags = static_cast<uint32_t>(phase);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kSetRecoveryPhase, nullptr);
  if (code == 0) code = Ready();
  if (code != 0) return Finish(call, code);
  m_nRecoveryPhase = phase;
  // The phase is also written to the store, and the result of that write is the result of the
  // call.
  return Finish(call, m_pStore->SetRecoveryState("phase", std::to_string(phase)));
}

int CSIDBClientApi::AddRecordsForReConstruct(const RIZIReconstructAddRequestParam* records, int count) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kAddRecordsForReConstruct, m_nStoreId, m_ullJobId);
  call.count = count < 0 ? 0 : static_cast<uint64_t>(count);
  // The records of one call are one chunk's links.
  const uint64_t chunkId = count > 0 && records != nullptr ? records[0].m_primary.m_ullChunkId : 0;
  // The chunk id of the first record goes to the simulator along with the operation. This happens
  // before the arguments are checked, hence the test for null and for an empty call above, which
  // passes 0 instead.
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kAddRecordsForReConstruct, nullptr, chunkId);
  if (code == 0) code = Ready();
  if (code == 0 && (count <= 0 || records == nullptr)) code = -1;
  if (code != 0) return Finish(call, code);
  call.ids.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) call.ids.push_back(records[i].m_primary.m_ullPrimaryId);
  return Finish(call, m_pStore->AddReconRecords(m_ullJobId, records, count));
}

int CSIDBClientApi::AddChunkForReConstruct(uint64_t chunkId, uint32_t mountPathId, uint32_t volumeId, uint32_t count,
                                           const uint64_t checksum[4]) {
  // Taken before the guard, so a stream waiting here does not count as inside the session, and a
  // Stop from another thread during the wait is not reported as an overlap.
  TakeReconChunkHold();
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kAddChunkForReConstruct, m_nStoreId, m_ullJobId);
  call.count = count;
  call.ids.push_back(chunkId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kAddChunkForReConstruct, nullptr);
  if (code == 0) code = Ready();
  if (code == 0 && checksum == nullptr) code = -1;
  if (code != 0) return Finish(call, code);
  return Finish(call, m_pStore->AddReconChunk(chunkId, mountPathId, volumeId, count, checksum));
}

// --- enumerations ---

int CSIDBClientApi::GetDedupChunkRecsStart(SIDBHandle_t* handle, uint32_t groupMask, uint32_t attempt,
                                           uint32_t flags, bool& wait) {
  // Picks which chunks the walk will cover, claims the verification tables where needed and
  // registers a new handle. Apart from compaction, success is answered with kRecordsFollow, not 0,
  // so callers must not take every non-zero result for a failure.
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kGetDedupChunkRecsStart, m_nStoreId, m_ullJobId);
  call.groupMask = groupMask;
  call.attempt = attempt;
  call.flags = flags;
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetDedupChunkRecsStart, &wait);
  if (code == 0) code = Ready();
  if (code == 0 && handle == nullptr) code = -1;
  if (code != 0) return Finish(call, code);
  // Compaction walks do not touch the verification tables, so they skip the ownership check and
  // can start while another job holds them.
  const bool compaction = (flags & SIDBEnumFlags::kCompaction) != 0;
  if (!compaction) {
    // The verification tables belong to one job at a time.
    const bool take = (flags & SIDBEnumFlags::kOrphanListing) == 0;
    // An owner of 0 or this job's own id lets the call go on. An orphan listing passes false, so
    // it checks the owner without claiming the tables. The check comes before ClearValidated, so a
    // refused job does not wipe the marks of the job that owns them.
    const uint64_t owner = m_pStore->TakeVerificationTables(m_ullJobId, take);
    if (owner != 0 && owner != m_ullJobId) return Finish(call, SIDBCode::kTablesOfAnotherJob);
  }
  SIDBEnumeration* e = new SIDBEnumeration();
  e->kind = SIDBEnumeration::kChunks;
  e->groupMask = groupMask & ConnectedMask();
  e->flags = flags;
  // Compaction wins over the other flags. Otherwise the incremental flag or a repeated attempt
  // limits the walk to chunks not validated yet: attempt 0 without flags takes all chunks, attempt
  // 1 without flags resumes with the remaining ones.
  if (compaction) e->select = SIDBChunkSelect::kCompactable;
  else if ((flags & SIDBEnumFlags::kIncremental) != 0 || attempt > 0) e->select = SIDBChunkSelect::kNotValidated;
  else e->select = SIDBChunkSelect::kAll;
  // A full verification from scratch forgets what an earlier run validated.
  if (!compaction && e->select == SIDBChunkSelect::kAll && (flags & SIDBEnumFlags::kOrphanListing) == 0)
    m_pStore->ClearValidated(e->groupMask);
  // If the highest chunk id is 41, the pivot is 42: chunks with that id or a higher one came after
  // the start.
  e->pivot = m_pStore->MaxChunkId() + 1;
  e->readyToMarkGood = m_pStore->GetConfig(SIDBStore::kDVVersion, kDefaultDVVersion) >= 6 &&
                       m_pStore->GetConfig(SIDBStore::kMarkGoodReady, 1) != 0;
  // A handle of this session that the caller passes in again is released first and counted as
  // leaked, since it was not ended. A pointer the session does not know is just overwritten, so it
  // is not dereferenced.
  if (*handle != nullptr && m_sHandles.count(*handle) != 0) ReleaseHandle(*handle, true);
  *handle = e;
  m_sHandles.insert(e);
  SIDBSimulator::Instance().HandleOpened();
  return Finish(call, compaction ? SIDBCode::kOk : SIDBCode::kRecordsFollow);
}

// Hands out the next batch after the handle's cursor, appending to the list without clearing it. A
// live handle is recognised by membership in m_sHandles, tested before its kind is read, so a
// stale pointer is refused without being dereferenced.
int CSIDBClientApi::GetDedupChunkRecs(SIDBHandle_t handle, uint32_t groupMask, uint32_t max, uint32_t attempt,
                                      std::vector<SDedupChunkRecordCore>* list, bool& wait, uint32_t flags, int,
                                      int) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kGetDedupChunkRecs, m_nStoreId, m_ullJobId);
  call.groupMask = groupMask;
  call.attempt = attempt;
  call.flags = flags;
  call.count = max;
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetDedupChunkRecs, &wait);
  if (code == 0) code = Ready();
  // Asking for no records is refused: answering the end would make the
  // caller take a walk that has not started for a finished one.
  if (code == 0 && (handle == nullptr || m_sHandles.count(handle) == 0 || list == nullptr ||
                    handle->kind != SIDBEnumeration::kChunks || max == 0))
    code = -1;
  if (code != 0) return Finish(call, code);
  uint32_t room = max;
  size_t added = 0;
  // The pivot goes out once per walk and takes one place of the batch: with a max of 10, the first
  // call gives the pivot and up to 9 chunks. With a max of 1 it gives the pivot alone, and the
  // chunks start with the next call.
  if (!handle->pivotSent && room > 0) {
    SDedupChunkRecordCore pivot;
    pivot.m_ullChunkId = handle->pivot;
    if (handle->readyToMarkGood) pivot.m_nFlags = SDedupChunkRecordCore::kFlagPivotReadyToMarkGood;
    list->push_back(pivot);
    handle->pivotSent = true;
    --room;
    ++added;
  }
  std::vector<SIDBChunkRow> rows;
  if (room > 0) {
    // The mask of the batch can narrow the groups fixed at the start but not widen them.
    code = m_pStore->NextChunks(handle->groupMask & groupMask, handle->cursor, room, handle->select, &rows);
    if (code != 0) return Finish(call, code);
  }
  const bool compaction = handle->select == SIDBChunkSelect::kCompactable;
  for (const SIDBChunkRow& row : rows) {
    SDedupChunkRecordCore rec;
    rec.m_uMountPathId = row.mountPathId;
    rec.m_uVolumeId = row.volumeId;
    rec.m_uBlockCount = row.blockCount;
    rec.m_ullChunkId = row.chunkId;
    // Only the bad bit of the stored flags is passed on; the other flags are derived from the kind
    // of walk.
    int32_t f = static_cast<int32_t>(row.flags & SIDBChunkRow::kBad);
    if (compaction) {
      f |= SDedupChunkRecordCore::kFlagCompactable | SDedupChunkRecordCore::kFlagCompactionPhase;
      rec.m_ullWord3 = row.hints;
    } else if (row.pending) {
      f |= SDedupChunkRecordCore::kFlagPendingVerification;
    }
    rec.m_nFlags = f;
    // Numbers the chunks of the walk from 1 across batches. The pivot is not counted.
    rec.m_ullWord4 = ++handle->sequence;
    list->push_back(rec);
    call.ids.push_back(row.chunkId);
    // Moved on with each row, so the next batch continues after the last chunk handed out.
    handle->cursor = row.chunkId;
    ++added;
  }
  // The pivot counts as added, so a walk without matching chunks first answers 0 with the pivot
  // alone and reports the end on the following call.
  if (added == 0) return Finish(call, SIDBCode::kEnumerationEnded);
  return Finish(call, 0);
}

int CSIDBClientApi::GetDedupChunkRecsEnd(SIDBHandle_t handle) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kGetDedupChunkRecsEnd, m_nStoreId, m_ullJobId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetDedupChunkRecsEnd, nullptr);
  // When the simulator fails the call, the handle stays open and can be ended again; otherwise the
  // destructor releases it as leaked.
  if (code != 0) return Finish(call, code);
  if (handle == nullptr || m_sHandles.count(handle) == 0) return Finish(call, -1);
  // Ending is allowed after a disconnect: it only releases the handle.
  ReleaseHandle(handle, false);
  return Finish(call, 0);
}

int CSIDBClientApi::GetDataVerfMACount(SIDBHandle_t handle) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kGetDataVerfMACount, m_nStoreId, m_ullJobId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetDataVerfMACount, nullptr);
  if (code == 0) code = Ready();
  if (code == 0 && (handle == nullptr || m_sHandles.count(handle) == 0)) code = -1;
  // Positive values are counts here, so result codes are returned negated: 53001 becomes -53001,
  // while -1 stays as it is.
  if (code != 0) return Finish(call, code > 0 ? -code : code);
  return Finish(call, static_cast<int>(m_pStore->GetConfig(SIDBStore::kMACount, 1)));
}

// Starts and continues a walk in one method: a null *handle opens a new enumeration, and later
// calls pass the same handle back. It has no pivot and does not filter by validation state, so
// every chunk of the selected groups is covered.
int CSIDBClientApi::ValidateDedupChunksCRC(SIDBHandle_t* handle, uint32_t groupMask, uint32_t max,
                                           std::vector<SDedupChunkRecordCore>* list, bool& wait) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kValidateDedupChunksCRC, m_nStoreId, m_ullJobId);
  call.groupMask = groupMask;
  call.count = max;
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kValidateDedupChunksCRC, &wait);
  if (code == 0) code = Ready();
  if (code == 0 && (handle == nullptr || list == nullptr || max == 0)) code = -1;  // no records: as above
  // Membership is tested before the kind, so an unknown pointer is not dereferenced. A null
  // *handle is valid here and means a new walk.
  if (code == 0 && *handle != nullptr &&
      (m_sHandles.count(*handle) == 0 || (*handle)->kind != SIDBEnumeration::kRevalidation))
    code = -1;
  if (code != 0) return Finish(call, code);
  if (*handle == nullptr) {
    SIDBEnumeration* e = new SIDBEnumeration();
    e->kind = SIDBEnumeration::kRevalidation;
    e->groupMask = groupMask & ConnectedMask();
    *handle = e;
    m_sHandles.insert(e);
    SIDBSimulator::Instance().HandleOpened();
  }
  SIDBEnumeration* e = *handle;
  std::vector<SIDBChunkRow> rows;
  // If this fails on the first call, the new handle is already registered and in the caller's
  // hands, so it still has to be ended.
  code = m_pStore->NextChunks(e->groupMask & groupMask, e->cursor, max, SIDBChunkSelect::kAll, &rows);
  if (code != 0) return Finish(call, code);
  for (const SIDBChunkRow& row : rows) {
    SDedupChunkRecordCore rec;
    rec.m_uMountPathId = row.mountPathId;
    rec.m_uVolumeId = row.volumeId;
    rec.m_nFlags = static_cast<int32_t>(row.flags & (SIDBChunkRow::kBad | SIDBChunkRow::kNotCommitted |
                                                     SIDBChunkRow::kNotCommitted2));
    rec.m_uBlockCount = row.blockCount;
    rec.m_ullChunkId = row.chunkId;
    // These four words carry the stored checksum. In a chunk enumeration the last of them carries
    // the sequence number instead, so the records of the two walks must not be mixed.
    rec.m_ullWord1 = row.sumLow;
    rec.m_ullWord2 = row.sumHigh;
    rec.m_ullWord3 = row.squareLow;
    rec.m_ullWord4 = row.squareHigh;
    list->push_back(rec);
    call.ids.push_back(row.chunkId);
    e->cursor = row.chunkId;
  }
  // Reaching the end frees the tables but not the handle, which the caller still ends. A caller
  // that stops before this empty batch does not release the tables here.
  if (rows.empty()) {
    // The verification of this job is over: its tables are free again.
    m_pStore->ReleaseVerificationTables(m_ullJobId);
    return Finish(call, SIDBCode::kEnumerationEnded);
  }
  return Finish(call, 0);
}

// --- records ---

int CSIDBClientApi::GetChunkIntegrityRecs(uint32_t groupMask, uint32_t flags,
                                          std::vector<CChunkIntegrityRecordCore>* list) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kGetChunkIntegrityRecs, m_nStoreId, m_ullJobId);
  call.groupMask = groupMask;
  call.flags = flags;
  if (list != nullptr) {
    // The keys are logged before the checks, so a refused call still shows what was asked for.
    call.count = list->size();
    for (const CChunkIntegrityRecordCore& k : *list) call.ids.push_back(k.m_ullChunkId);
  }
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetChunkIntegrityRecs, nullptr);
  if (code == 0) code = Ready();
  if (code == 0 && list == nullptr) code = -1;
  if (code != 0) return Finish(call, code);
  const uint64_t owner = m_pStore->TakeVerificationTables(m_ullJobId, false);
  if (owner != 0 && owner != m_ullJobId) return Finish(call, SIDBCode::kTablesOfAnotherJob);
  // Results are gathered apart from the keys and swapped in at the end, so on any failure the
  // caller's list still holds its keys.
  std::vector<CChunkIntegrityRecordCore> out;
  for (const CChunkIntegrityRecordCore& key : *list) {
    code = m_pStore->GetIntegrity(key.m_ullChunkId, key.m_uSFileGroup, &out);
    if (code != 0) return Finish(call, code);
  }
  // Asked for the records of pending chunks, the database gives the record
  // each is to be resumed from, not the finished ranges before it.
  if ((flags & SIDBIntegrityFlags::kPendingChunks) != 0)
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const CChunkIntegrityRecordCore& r) {
                               return (r.m_uFlags & ChunkIntegrityFlags::kPending) == 0;
                             }),
              out.end());
  list->swap(out);
  return Finish(call, 0);
}

int CSIDBClientApi::QueryPrimaryRecord(CPrimaryRecord& rec, int flags) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kQueryPrimaryRecord, m_nStoreId, m_ullJobId);
  call.flags = static_cast<uint32_t>(flags);
  call.chunkId = rec.m_ullChunkId;
  call.ids.push_back(rec.m_ullPrimaryId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kQueryPrimaryRecord, nullptr);
  if (code == 0) code = Ready();
  if (code != 0) return Finish(call, code);
  // The lookup works on a copy, so rec is unchanged unless the primary is found under the
  // requested chunk.
  CPrimaryRecord found;
  found.m_ullPrimaryId = rec.m_ullPrimaryId;
  const int r = m_pStore->GetPrimary(&found);
  // The store reports errors as negative numbers; they are turned back into positive result codes.
  if (r < 0) return Finish(call, -r);
  // A primary of another chunk is not the record asked for.
  if (r == 0 || found.m_ullChunkId != rec.m_ullChunkId) return Finish(call, SIDBCode::kFailureNoText);
  rec = found;
  return Finish(call, 0);
}

// Sorts the ids into three cases by the chunk the store has for them. With chunk 7 and ids 1, 2
// and 3, where 1 is under 7, 2 is under 9 and 3 is unknown, missing becomes {3} and invalid[9]
// goes up by one.
int CSIDBClientApi::QueryPrimaryIds(const std::vector<uint64_t>* ids, uint64_t chunkId, uint32_t& flags,
                                    std::vector<uint64_t>& missing, std::map<uint64_t, int32_t>& invalid) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kQueryPrimaryIds, m_nStoreId, m_ullJobId);
  call.flags = flags;
  call.chunkId = chunkId;
  if (ids != nullptr) {
    call.ids = *ids;
    call.count = ids->size();
  }
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kQueryPrimaryIds, nullptr);
  if (code == 0) code = Ready();
  if (code == 0 && ids == nullptr) code = -1;
  if (code != 0) return Finish(call, code);
  std::map<uint64_t, uint64_t> chunkOf;
  code = m_pStore->ChunksOfPrimaries(*ids, &chunkOf);
  if (code != 0) return Finish(call, code);
  // Only missing is emptied. Counts in invalid and bits in flags are added to what the caller
  // passed in. An id listed twice is also reported twice.
  missing.clear();
  for (uint64_t id : *ids) {
    auto it = chunkOf.find(id);
    if (it == chunkOf.end()) {
      missing.push_back(id);
    } else if (it->second != chunkId) {
      // Known, but kept under another chunk: the caller lists that chunk.
      ++invalid[it->second];
    }
  }
  std::sort(missing.begin(), missing.end());
  SIDBChunkRow row;
  if (m_pStore->GetChunk(chunkId, &row) == 1 &&
      (row.flags & (SIDBChunkRow::kNotCommitted | SIDBChunkRow::kNotCommitted2)) != 0)
    flags |= kSIDBQueryChunkNotCommitted;
  return Finish(call, 0);
}

int CSIDBClientApi::SendChunkIntegrityRecs(uint32_t groupMask, const std::vector<SChunkIntegrityRecord>* records,
                                           uint32_t replyTimeoutSecs) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kSendChunkIntegrityRecs, m_nStoreId, m_ullJobId);
  call.groupMask = groupMask;
  // The timeout is logged in the flags field and has no other effect here.
  call.flags = replyTimeoutSecs;
  if (records != nullptr) {
    call.count = records->size();
    for (const SChunkIntegrityRecord& r : *records) call.ids.push_back(r.m_ullChunkId);
  }
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kSendChunkIntegrityRecs, nullptr);
  if (code == 0) code = Ready();
  if (code == 0 && records == nullptr) code = -1;
  if (code != 0) return Finish(call, code);
  // Passing false checks the owner without claiming the tables: a job that does not hold them may
  // write only while no other job does.
  const uint64_t owner = m_pStore->TakeVerificationTables(m_ullJobId, false);
  if (owner != 0 && owner != m_ullJobId) return Finish(call, SIDBCode::kTablesOfAnotherJob);
  return Finish(call, m_pStore->PutIntegrity(*records));
}

int CSIDBClientApi::UpdatePrimaryRecords(const std::vector<PrimaryId>& ids, int requestType, int flags) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kUpdatePrimaryRecords, m_nStoreId, m_ullJobId);
  // The request type is logged as flags and the flags as attempt, which matters when reading the
  // log.
  call.flags = static_cast<uint32_t>(requestType);
  call.attempt = static_cast<uint32_t>(flags);
  call.count = ids.size();
  for (const PrimaryId& p : ids) call.ids.push_back(p.m_ullPrimaryId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kUpdatePrimaryRecords, nullptr);
  if (code == 0) code = Ready();
  // Marking primaries good is the one request supported. The test follows Ready, so an unconnected
  // session answers kConnectLocal whatever the type.
  if (code == 0 && requestType != kSIDBUpdateMarkGood) code = SIDBCode::kFailureNoText;
  if (code != 0) return Finish(call, code);
  return Finish(call, m_pStore->MarkGood(ids));
}

int CSIDBClientApi::SendDataMoverInfo(SIDBHandle_t handle, uint32_t groupMask, int32_t clientId,
                                      const std::vector<DVMountPathInfo>& mountPaths) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kSendDataMoverInfo, m_nStoreId, m_ullJobId);
  call.groupMask = groupMask;
  call.flags = static_cast<uint32_t>(clientId);
  call.count = mountPaths.size();
  for (const DVMountPathInfo& m : mountPaths) call.ids.push_back(m.m_uMountPathId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kSendDataMoverInfo, nullptr);
  if (code == 0) code = Ready();
  // A null handle is allowed, so the information can be sent outside an enumeration. Any other
  // handle must be a live one of this session, of either kind.
  if (code == 0 && handle != nullptr && m_sHandles.count(handle) == 0) code = -1;
  if (code != 0) return Finish(call, code);
  return Finish(call, m_pStore->PutDataMoverInfo(clientId, groupMask, mountPaths));
}

int CSIDBClientApi::GetMinSIDBDVVersion(uint32_t& version, int clientVersion, int clientRevision) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kGetMinSIDBDVVersion, m_nStoreId, m_ullJobId);
  call.flags = static_cast<uint32_t>(clientVersion);
  call.attempt = static_cast<uint32_t>(clientRevision);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kGetMinSIDBDVVersion, nullptr);
  if (code == 0) code = Ready();
  if (code != 0) return Finish(call, code);
  // Written only on success. The client's version and revision are logged but do not influence the
  // answer.
  version = static_cast<uint32_t>(m_pStore->GetConfig(SIDBStore::kDVVersion, kDefaultDVVersion));
  return Finish(call, 0);
}

int CSIDBClientApi::GetCompactionProgress(uint64_t& compactable, uint64_t& compacted, uint64_t& dataGain) {
  CallGuard guard(this);
  SIDBSimulator::Call call = MakeCall(SIDBSimulator::kCompactionProgress, m_nStoreId, m_ullJobId);
  int code = SIDBSimulator::Instance().Enter(m_nStoreId, SIDBSimulator::kCompactionProgress, nullptr);
  if (code == 0) code = Ready();
  if (code != 0) return Finish(call, code);
  // The first figure is asked of the store at each call, while the other two are values kept in
  // its configuration, 0 if not set. On failure all three outputs keep what the caller had in
  // them.
  compactable = m_pStore->CompactableChunks();
  compacted = static_cast<uint64_t>(m_pStore->GetConfig(SIDBStore::kCompacted, 0));
  dataGain = static_cast<uint64_t>(m_pStore->GetConfig(SIDBStore::kDataGain, 0));
  return Finish(call, 0);
}

// Needs no connection and takes no guard, so it can explain a failed initialisation or connect. A
// code without its own case, such as 53012 or -1, gets the general text with its number.
std::string CSIDBClientApi::GetErrorString(int code) const {
  switch (code) {
    case SIDBCode::kOk:
      return "Success";
    case SIDBCode::kConnectLocal:
    case SIDBCode::kConnectRemote:
      return "Cannot connect to the deduplication database";
    case SIDBCode::kCorrupted:
    case SIDBCode::kCorrupted2:
      return "The deduplication database is corrupted";
    case SIDBCode::kEnumerationEnded:
      return "No more records";
    case SIDBCode::kTablesOfAnotherJob:
      return "The verification tables are in use by another job";
    case SIDBCode::kNoValidationRecordForAnHour:
      return "No chunk validation record received for an hour";
    case SIDBCode::kRemoteGroupsNotTold:
      return "Remote groups could not be told of the verification";
    case SIDBCode::kUnexpectedJobResume:
      return "Unexpected job resume";
    case SIDBCode::kRecordsFollow:
      return "Records follow";
    case SIDBCode::kRemoteCollectorFailed:
      return "Remote chunk collector failed";
    case SIDBCode::kNewChecksumNotSupported:
      return "New checksum not supported by the deduplication database";
    default:
      return "Deduplication database error " + std::to_string(code);
  }
}
