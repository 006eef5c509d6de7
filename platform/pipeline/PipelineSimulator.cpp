/*
 * Holds the settings that steer the copy pipeline writers and the log of what they did, all
 * guarded by m_mu. Each public method apart from Instance locks m_mu itself, and the mutex is not
 * recursive, so no method may call another while it holds the lock. A writer asks ShouldFail,
 * which counts the call, and reports the outcome through Record as a separate step. Readers get
 * copies, so a result stays valid while writers go on logging.
 */
#include "platform/pipeline/PipelineSimulator.h"

#include <algorithm>

const char* const kPLOpSetup = "setupCopyPipeline";
const char* const kPLOpStart = "StartRawDataTransferOverPipeLine";
const char* const kPLOpStop = "StopRawDataTransferOverPipeLine";
const char* const kPLOpAlloc = "allocateRawBuffer";
const char* const kPLOpWrite = "writeRawBuffer";
const char* const kPLOpFree = "freeBuffer";
const char* const kPLOpEncrypt = "SetEncryptProps";
const char* const kPLOpCommit = "CommitData";
const char* const kPLOpClose = "closePipeline";

namespace {

// The caller must hold m_mu. The new entry goes in before the oldest is dropped, so a log at its
// limit of 4096 reaches 4097 for a moment and ends at 4096 again.
template <class T>
void PushBounded(std::deque<T>& log, T value) {
  log.push_back(std::move(value));
  if (log.size() > PipelineSimulator::kLogLimit) log.pop_front();
}

}  // namespace

// The in-class initialiser is only a declaration before C++17; this definition is needed wherever
// the constant is bound to a reference.
const size_t PipelineSimulator::kLogLimit;

PipelineSimulator& PipelineSimulator::Instance() {
  // Created on first use, which the language makes thread safe, and never deleted, so a writer
  // destroyed during program exit can still report here.
  static PipelineSimulator* sim = new PipelineSimulator();
  return *sim;
}

void PipelineSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_bufferSize = kDefaultRawBufferSize;
  m_pollMs = 0;
  m_encType.clear();
  m_encFlags.clear();
  m_stopped.clear();
  m_failAt.clear();
  m_failAlways.clear();
  m_counts.clear();
  m_calls.clear();
  m_setups.clear();
  m_encrypts.clear();
  m_faults.clear();
  m_storeFailures.clear();
  m_counters.clear();
  // m_live is deliberately not cleared: writers that exist across a Reset still call
  // WriterDestroyed later, and the live count has to include them until then.
  m_made = 0;
}

void PipelineSimulator::SetRawBufferSize(uint32_t size) {
  std::lock_guard<std::mutex> l(m_mu);
  m_bufferSize = size;
}

uint32_t PipelineSimulator::RawBufferSize() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_bufferSize;
}

void PipelineSimulator::SetCounterPollMs(uint32_t ms) {
  std::lock_guard<std::mutex> l(m_mu);
  m_pollMs = ms;
}

uint32_t PipelineSimulator::CounterPollMs() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_pollMs;
}

void PipelineSimulator::SetEncryptionType(uint64_t copyId, uint32_t type) {
  std::lock_guard<std::mutex> l(m_mu);
  m_encType[copyId] = type;
}

uint32_t PipelineSimulator::EncryptionType(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_encType.find(copyId);
  // Looked up with find, since operator[] would insert an entry and cannot be used in a const
  // method. A copy with no setting reads as 0.
  return it == m_encType.end() ? 0 : it->second;
}

void PipelineSimulator::SetEncryptionFlags(uint64_t copyId, uint32_t flags) {
  std::lock_guard<std::mutex> l(m_mu);
  m_encFlags[copyId] = flags;
}

uint32_t PipelineSimulator::EncryptionFlags(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_encFlags.find(copyId);
  return it == m_encFlags.end() ? 0 : it->second;
}

void PipelineSimulator::SetStopPLReceived(uint64_t copyId, bool stopped) {
  std::lock_guard<std::mutex> l(m_mu);
  m_stopped[copyId] = stopped;
}

bool PipelineSimulator::StopPLReceived(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_stopped.find(copyId);
  return it != m_stopped.end() && it->second;
}

// n is 1-based and counts from the last Reset, not from this call: if the operation already ran
// twice, n = 3 hits the next one and n = 2 never matches. Repeated calls add further numbers to
// the list.
void PipelineSimulator::FailAt(const std::string& op, uint64_t copyId, int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[std::make_tuple(op, copyId)].push_back(n);
}

// Passing false lifts only this setting; numbers given to FailAt for the same key stay in force.
void PipelineSimulator::FailAlways(const std::string& op, uint64_t copyId, bool fail) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAlways[std::make_tuple(op, copyId)] = fail;
}

std::vector<PLCall> PipelineSimulator::Calls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return std::vector<PLCall>(m_calls.begin(), m_calls.end());
}

// Reads the counts ShouldFail keeps, so a call refused before it got that far is in Calls() but
// not here. Copy id 0 gives the total over all copies.
size_t PipelineSimulator::CallCount(const std::string& op, uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counts.find(std::make_tuple(op, copyId));
  return it == m_counts.end() ? 0 : static_cast<size_t>(it->second);
}

std::vector<PLSetupCall> PipelineSimulator::SetupCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_setups;
}

std::vector<PLEncryptCall> PipelineSimulator::EncryptCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return std::vector<PLEncryptCall>(m_encrypts.begin(), m_encrypts.end());
}

std::vector<std::string> PipelineSimulator::Faults() const {
  std::lock_guard<std::mutex> l(m_mu);
  return std::vector<std::string>(m_faults.begin(), m_faults.end());
}

std::vector<PLStoreFailure> PipelineSimulator::StoreFailures() const {
  std::lock_guard<std::mutex> l(m_mu);
  return std::vector<PLStoreFailure>(m_storeFailures.begin(), m_storeFailures.end());
}

std::vector<_JobPerfCounter> PipelineSimulator::Counters(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counters.find(copyId);
  return it == m_counters.end() ? std::vector<_JobPerfCounter>()
                                : std::vector<_JobPerfCounter>(it->second.begin(), it->second.end());
}

size_t PipelineSimulator::WritersLive() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_live;
}

size_t PipelineSimulator::WritersMade() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_made;
}

// Counts the call first and decides afterwards, so a call that is made to fail also uses up its
// number. With calls for copies 5, 9 and 5, the third has nAll = 3 and nCopy = 2, so both
// FailAt(op, 0, 3) and FailAt(op, 5, 2) would hit it.
bool PipelineSimulator::ShouldFail(const std::string& op, uint64_t copyId) {
  std::lock_guard<std::mutex> l(m_mu);
  const int nAll = ++m_counts[std::make_tuple(op, uint64_t(0))];
  // For copy id 0 both keys are the same entry, and a second increment would count the call twice.
  const int nCopy = copyId != 0 ? ++m_counts[std::make_tuple(op, copyId)] : nAll;
  for (uint64_t key : {uint64_t(0), copyId}) {
    auto a = m_failAlways.find(std::make_tuple(op, key));
    if (a != m_failAlways.end() && a->second) return true;
    auto f = m_failAt.find(std::make_tuple(op, key));
    const int n = key == 0 ? nAll : nCopy;
    if (f != m_failAt.end() && std::find(f->second.begin(), f->second.end(), n) != f->second.end()) return true;
  }
  return false;
}

void PipelineSimulator::Record(const std::string& op, uint64_t copyId, int result, uint64_t value) {
  std::lock_guard<std::mutex> l(m_mu);
  PushBounded(m_calls, PLCall{op, copyId, result, value});
}

void PipelineSimulator::RecordSetup(const PLSetupCall& call) {
  std::lock_guard<std::mutex> l(m_mu);
  // Set-ups are kept without a limit, unlike the per-buffer logs.
  m_setups.push_back(call);
}

void PipelineSimulator::RecordEncrypt(const PLEncryptCall& call) {
  std::lock_guard<std::mutex> l(m_mu);
  PushBounded(m_encrypts, call);
}

void PipelineSimulator::Fault(uint64_t copyId, const std::string& what) {
  std::lock_guard<std::mutex> l(m_mu);
  PushBounded(m_faults, "copy " + std::to_string(copyId) + ": " + what);
}

void PipelineSimulator::StoreFailed(uint64_t copyId, const std::string& what, int error) {
  std::lock_guard<std::mutex> l(m_mu);
  // Pushed directly instead of through Fault, which would lock m_mu a second time. The two logs
  // are trimmed independently, so a failure can outlast its line in Faults.
  PushBounded(m_faults, "copy " + std::to_string(copyId) + ": " + what);
  PushBounded(m_storeFailures, PLStoreFailure{copyId, what, error});
}

void PipelineSimulator::AddCounters(uint64_t copyId, const std::vector<_JobPerfCounter>& counters) {
  std::lock_guard<std::mutex> l(m_mu);
  std::deque<_JobPerfCounter>& kept = m_counters[copyId];
  // The limit applies to each copy's samples, so a busy copy cannot push out those of another.
  for (const _JobPerfCounter& c : counters) PushBounded(kept, c);
}

void PipelineSimulator::WriterMade() {
  std::lock_guard<std::mutex> l(m_mu);
  ++m_live;
  ++m_made;
}

void PipelineSimulator::WriterDestroyed() {
  std::lock_guard<std::mutex> l(m_mu);
  // The count is unsigned; without the test a decrement at 0 would wrap to a huge number.
  if (m_live > 0) --m_live;
}
