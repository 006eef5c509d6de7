/*
 * Keeps scripted answers, call counts and open databases for client sessions, in maps guarded by
 * one mutex. A client call passes through Enter, which counts it and picks the code to answer; Log
 * then stores what the caller reports. OpenStore turns a store id into a database that sessions
 * share. Slow work that needs no map, such as a scripted sleep or dropping in-memory stores, is
 * kept outside the lock.
 */
#include "platform/sidb/SIDBSimulator.h"

#include <algorithm>
#include <cstdlib>

#include "platform/sidb/SIDBStore.h"
#include "platform/time/ZrTime.h"

SIDBSimulator& SIDBSimulator::Instance() {
  // Allocated once and not deleted, so code that runs during static destruction can still use it.
  static SIDBSimulator* instance = new SIDBSimulator();
  return *instance;
}

const char* SIDBSimulator::OpName(Op op) {
  // Indexed by the enum value, so the names must stay in the order of Step; a step added without a
  // name leaves a null entry.
  static const char* const kNames[kNumSteps] = {
      "InitializeByEngineId", "ConnectGroup", "GetCompactionProgress", "GetConfig", "SetJobId", "Disconnect",
      "Stop", "ConnectByEngineId", "SetRecoveryMode", "SetRecoveryPhase", "AddRecordsForReConstruct",
      "GetDedupChunkRecsStart", "GetDedupChunkRecs", "GetDedupChunkRecsEnd", "GetDataVerfMACount",
      "ValidateDedupChunksCRC", "GetChunkIntegrityRecs", "QueryPrimaryRecord", "QueryPrimaryIds",
      "SendChunkIntegrityRecs", "UpdatePrimaryRecords", "SendDataMoverInfo", "GetMinSIDBDVVersion",
      "AddChunkForReConstruct"};
  return op >= 0 && op < kNumSteps ? kNames[op] : "?";
}

void SIDBSimulator::Reset() {
  // Declared outside the locked block so that stores whose last reference is here are destroyed
  // after m_mu is released.
  std::map<int, std::shared_ptr<SIDBStore>> drop;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_paths.clear();
    m_open.clear();
    drop.swap(m_memoryStores);
    m_results.clear();
    m_injections.clear();
    m_waits.clear();
    m_delays.clear();
    m_calls.clear();
    m_chunkCalls.clear();
    m_log.clear();
    m_nLiveHandles = 0;
    m_nLeakedHandles = 0;
    m_nConcurrentUses = 0;
  }
}

void SIDBSimulator::SetStorePath(int storeId, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_paths[storeId] = path;
}

// Takes no lock itself: OpenStore already holds m_mu, which is not recursive. With
// ZR_SIDB_DIR=/tmp/a, store 7 without a path, or with an empty one, gives /tmp/a/store_7.db.
std::string SIDBSimulator::PathFor(int storeId) const {
  auto it = m_paths.find(storeId);
  if (it != m_paths.end() && !it->second.empty()) return it->second;
  const char* dir = std::getenv("ZR_SIDB_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/store_" + std::to_string(storeId) + ".db";
  return std::string();
}

// The lock spans lookup and open, so two threads cannot open the same file twice. *code is left
// untouched when an open store is found.
std::shared_ptr<SIDBStore> SIDBSimulator::OpenStore(int storeId, int* code) {
  std::lock_guard<std::mutex> lock(m_mu);
  const std::string path = PathFor(storeId);
  if (path.empty()) {
    auto it = m_memoryStores.find(storeId);
    if (it != m_memoryStores.end()) return it->second;
    std::shared_ptr<SIDBStore> store = SIDBStore::Open(std::string(), code);
    // A strong reference, since the data would vanish with the last session; file stores below are
    // held weakly and can close between sessions.
    if (store) m_memoryStores[storeId] = store;
    return store;
  }
  // One open database per file in the process, shared by its sessions.
  auto it = m_open.find(path);
  if (it != m_open.end()) {
    std::shared_ptr<SIDBStore> store = it->second.lock();
    if (store) return store;
  }
  std::shared_ptr<SIDBStore> store = SIDBStore::Open(path, code);
  if (store) m_open[path] = store;
  return store;
}

void SIDBSimulator::SetResult(int storeId, Op op, int code) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_results[{storeId, op}] = code;
}

void SIDBSimulator::Inject(Op op, int code, int nth, bool persistent, uint64_t chunkId) {
  std::lock_guard<std::mutex> lock(m_mu);
  Injection inj;
  inj.code = code;
  // Enter counts from 1, so a smaller nth means the next matching call.
  inj.nth = nth < 1 ? 1 : nth;
  inj.persistent = persistent;
  inj.chunkId = chunkId;
  m_injections[op].push_back(inj);
}

void SIDBSimulator::FailAt(Op op, int code, int nth) { Inject(op, code, nth, false, 0); }

void SIDBSimulator::FailFrom(Op op, int code, int nth) { Inject(op, code, nth, true, 0); }

void SIDBSimulator::FailAtChunk(Op op, int code, int nth, uint64_t chunkId) { Inject(op, code, nth, false, chunkId); }

void SIDBSimulator::WaitOn(Op op, int nth) {
  std::lock_guard<std::mutex> lock(m_mu);
  // The count starts at the first WaitOn for the operation and is not restarted by later ones:
  // adding 5 after three calls fires two calls later.
  m_waits[op].first.insert(nth);
}

void SIDBSimulator::SetDelayMs(Op op, uint32_t ms) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_delays[op] = ms;
}

void SIDBSimulator::SetCompactionProgress(int storeId, const Progress& progress) {
  int code = 0;
  std::shared_ptr<SIDBStore> store = OpenStore(storeId, &code);
  if (store) store->SetCompactionProgress(progress.compactable, progress.compacted, progress.dataGain);
}

int SIDBSimulator::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_calls.find(op);
  return it == m_calls.end() ? 0 : it->second;
}

int SIDBSimulator::Calls(Op op, uint64_t chunkId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_chunkCalls.find({op, chunkId});
  return it == m_chunkCalls.end() ? 0 : it->second;
}

std::vector<SIDBSimulator::Call> SIDBSimulator::CallLog() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return std::vector<Call>(m_log.begin(), m_log.end());
}

std::vector<SIDBSimulator::Call> SIDBSimulator::CallLog(Op op) const {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<Call> out;
  for (const Call& c : m_log)
    if (c.op == op) out.push_back(c);
  return out;
}

int SIDBSimulator::LiveHandles() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nLiveHandles;
}

int SIDBSimulator::LeakedHandles() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nLeakedHandles;
}

int SIDBSimulator::ConcurrentUses() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nConcurrentUses;
}

int SIDBSimulator::Enter(int storeId, Op op, bool* wait, uint64_t chunkId) {
  uint32_t delay = 0;
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    ++m_calls[op];
    if (chunkId != 0) ++m_chunkCalls[{op, chunkId}];
    auto d = m_delays.find(op);
    if (d != m_delays.end()) delay = d->second;
    auto w = m_waits.find(op);
    if (w != m_waits.end()) {
      // Advances even when the caller passes no wait pointer. *wait is only ever set to true, so
      // the caller must initialise it.
      const int n = ++w->second.second;
      if (wait != nullptr && w->second.first.count(n) != 0) *wait = true;
    }
    auto inj = m_injections.find(op);
    if (inj != m_injections.end()) {
      for (Injection& i : inj->second) {
        if (i.chunkId != 0 && i.chunkId != chunkId) continue;
        // Counts even if an earlier injection already chose the code. With FailAt(op, 5, 2) and
        // FailAt(op, 7, 3), four calls get 0, 5, 7, 0; when two match the same call, the first
        // added wins.
        ++i.seen;
        if (code == 0 && (i.seen == i.nth || (i.persistent && i.seen > i.nth))) code = i.code;
      }
    }
    // The per-store result is a fallback, used when no injection gave a nonzero code.
    if (code == 0) {
      auto r = m_results.find({storeId, op});
      if (r != m_results.end()) code = r->second;
    }
  }
  // Sleeps after the lock is released, so a delayed call does not hold up other sessions.
  if (delay != 0) KASLEEP(delay);
  return code;
}

void SIDBSimulator::Log(const Call& call) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_log.push_back(call);
  while (m_log.size() > kCallLogSize) m_log.pop_front();
}

void SIDBSimulator::HandleOpened() {
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_nLiveHandles;
}

void SIDBSimulator::HandleReleased(bool leaked) {
  std::lock_guard<std::mutex> lock(m_mu);
  // A leaked handle also leaves the live count: two opened and one leaked give 1 live, 1 leaked.
  --m_nLiveHandles;
  if (leaked) ++m_nLeakedHandles;
}

void SIDBSimulator::ConcurrentUse() {
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_nConcurrentUses;
}
