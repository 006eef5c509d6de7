#include "platform/datamover/DataMoverSimulator.h"

const char* const kDMOpGetType = "getDatamoverType";
const char* const kDMOpInitialize = "Initialize";
const char* const kDMOpOpen = "OpenChunk";
const char* const kDMOpRead = "Read";
const char* const kDMOpSeek = "Seek";
const char* const kDMOpUndo = "UndoHeaderRead";
const char* const kDMOpClose = "CloseArchiveFiles";
const char* const kDMOpCloseMedia = "CloseMediaHandle";
const char* const kDMOpQuit = "Quit";
const char* const kDMOpOnError = "OnError";
const char* const kDMOpResetError = "ResetError";
const char* const kDMOpCounters = "UpdatePerfCounters";
const char* const kDMOpVerifyRead = "ReadForVerification";
const char* const kDMOpStoreBad = "StoreBadChunks";
const char* const kDMOpInitPrimaryFile = "InitPrimaryFile";
const char* const kDMOpReadPrimaryFiles = "ReadPrimaryFiles";
const char* const kDMOpReadPrimaryIds = "ReadPrimaryIds";
const char* const kDMOpClosePrimaryFile = "ClosePrimaryFile";

DataMoverSimulator& DataMoverSimulator::Instance() {
  // The object is allocated and not deleted, so it stays usable while other statics are destroyed
  // at exit. The language makes this first-time construction safe across threads.
  static DataMoverSimulator* sim = new DataMoverSimulator();
  return *sim;
}

// m_live is left alone: data movers made before the reset are still alive, and their Destroyed
// calls must still find their count. Call numbers start again at 1 after this.
void DataMoverSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_typeFlags.clear();
  m_failAt.clear();
  m_failAlways.clear();
  m_holds.Reset();
  m_counts.clear();
  m_reads = 0;
  m_readFaults = false;
  m_calls.clear();
  m_kinds.clear();
  m_badChunks.clear();
  m_skippable = false;
  m_offline.clear();
  m_chunkInUse.clear();
  m_containerInUse.clear();
}

void DataMoverSimulator::SetMountPathOffline(uint32_t mountPathId, bool offline) {
  std::lock_guard<std::mutex> l(m_mu);
  m_offline[mountPathId] = offline;
}

bool DataMoverSimulator::MountPathOffline(uint32_t mountPathId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_offline.find(mountPathId);
  return it != m_offline.end() && it->second;
}

void DataMoverSimulator::SetChunkInUse(uint64_t chunkId, int reads) {
  std::lock_guard<std::mutex> l(m_mu);
  m_chunkInUse[chunkId] = reads;
}

void DataMoverSimulator::SetContainerInUse(uint64_t chunkId, uint32_t container, int reads) {
  std::lock_guard<std::mutex> l(m_mu);
  m_containerInUse[{chunkId, container}] = reads;
}

// Uses up one read of the budget under the lock. With SetChunkInUse(7, 2), the first two calls for
// chunk 7 return true and the third returns false; a chunk without an entry is not in use.
bool DataMoverSimulator::ChunkInUse(uint64_t chunkId) {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_chunkInUse.find(chunkId);
  if (it == m_chunkInUse.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

bool DataMoverSimulator::ContainerInUse(uint64_t chunkId, uint32_t container) {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_containerInUse.find({chunkId, container});
  if (it == m_containerInUse.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void DataMoverSimulator::SetTypeFlags(uint64_t copyId, uint64_t flags) {
  std::lock_guard<std::mutex> l(m_mu);
  m_typeFlags[copyId] = flags;
}

uint64_t DataMoverSimulator::TypeFlags(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_typeFlags.find(copyId);
  return it == m_typeFlags.end() ? 0 : it->second;
}

void DataMoverSimulator::FailAt(const std::string& op, int n, int errorCode) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[op][n] = errorCode;
  // Without this flag ShouldFail returns for a read before it looks at the failure tables.
  if (op == kDMOpRead) m_readFaults = true;
}

void DataMoverSimulator::HoldAt(const std::string& op, int n, const std::string& path) {
  m_holds.HoldAt(op, n, path);
  // A hold needs the flag as much as a failure does, since the early return for reads also comes
  // before Take.
  if (op == kDMOpRead) m_readFaults = true;
}

std::vector<ZrCallHold> DataMoverSimulator::Holds() const { return m_holds.Taken(); }

void DataMoverSimulator::FailAlways(const std::string& op, int errorCode) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAlways[op] = errorCode;
  if (op == kDMOpRead) m_readFaults = true;
}

void DataMoverSimulator::SetCorruptionSkippable(bool skippable) {
  std::lock_guard<std::mutex> l(m_mu);
  m_skippable = skippable;
}

bool DataMoverSimulator::CorruptionSkippable() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_skippable;
}

std::vector<DMCall> DataMoverSimulator::Calls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_calls;
}

size_t DataMoverSimulator::CallCount(const std::string& op) const {
  // Reads have no entry in m_counts; their number comes from the atomic, without the lock.
  if (op == kDMOpRead) return static_cast<size_t>(m_reads.load());
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counts.find(op);
  return it == m_counts.end() ? 0 : static_cast<size_t>(it->second);
}

std::vector<std::string> DataMoverSimulator::KindsMade() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_kinds;
}

size_t DataMoverSimulator::Live() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_live;
}

// The number a call gets decides its fate. After FailAt("OpenChunk", 2, 2100) the first open gets
// n = 1 and passes, the second gets n = 2 and fails with 2100, and the third passes again. A
// failure set for every call is looked up first and wins over one set for a number.
bool DataMoverSimulator::ShouldFail(const std::string& op, int* errorCode) {
  // A stream reads twice per tag it copies: reads are counted apart and take
  // the lock only when a read failure was set up.
  const bool read = op == kDMOpRead;
  const int readNo = read ? static_cast<int>(++m_reads) : 0;
  if (read && !m_readFaults.load()) return false;
  std::unique_lock<std::mutex> l(m_mu);
  // The number is fixed in a local before the lock is dropped, so calls made by other threads
  // during a hold cannot change which failure this call matches.
  const int n = read ? readNo : ++m_counts[op];
  // A held call can wait a long time for its file. Keeping m_mu meanwhile would block every other
  // operation that needs it.
  l.unlock();
  m_holds.Take(op, n);
  l.lock();
  auto a = m_failAlways.find(op);
  if (a != m_failAlways.end() && a->second != 0) {
    if (errorCode != nullptr) *errorCode = a->second;
    return true;
  }
  auto f = m_failAt.find(op);
  if (f != m_failAt.end()) {
    auto g = f->second.find(n);
    if (g != f->second.end()) {
      if (errorCode != nullptr) *errorCode = g->second;
      return true;
    }
  }
  return false;
}

void DataMoverSimulator::Record(const std::string& op, const std::string& kind, uint64_t chunkId, int result) {
  // Reads are counted but not logged one by one: a large copy makes millions.
  if ((op == kDMOpRead || op == kDMOpVerifyRead) && result == 0) return;
  // For these two operations a result of 0 or more is a success, so only negative results reach
  // the log.
  if ((op == kDMOpReadPrimaryFiles || op == kDMOpReadPrimaryIds) && result >= 0) return;
  std::lock_guard<std::mutex> l(m_mu);
  m_calls.push_back(DMCall{op, kind, chunkId, result});
}

void DataMoverSimulator::Made(const std::string& kind) {
  std::lock_guard<std::mutex> l(m_mu);
  m_kinds.push_back(kind);
  ++m_live;
}

void DataMoverSimulator::Destroyed() {
  std::lock_guard<std::mutex> l(m_mu);
  // The count is unsigned; the test keeps a surplus call from wrapping it round to a huge number.
  if (m_live > 0) --m_live;
}

std::vector<uint64_t> DataMoverSimulator::BadChunks() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_badChunks;
}

void DataMoverSimulator::NoteBadChunk(uint64_t chunkId) {
  std::lock_guard<std::mutex> l(m_mu);
  m_badChunks.push_back(chunkId);
}
