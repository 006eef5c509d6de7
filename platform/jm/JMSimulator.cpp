/*
 * Keeps the scripted answers, the call log and the link tables of the job manager's clients in one
 * process-wide object behind one mutex. Set-up methods write the scripts; a client's request goes
 * through Call, which counts it, logs it and picks its answer, while the values handed back beside
 * that answer are fetched by separate getters. Callbacks are copied under the lock and run after
 * it is released, so they may call back into the simulator. Links move from active to idle to
 * closed, apart from the call log.
 */
#include "platform/jm/JMSimulator.h"

#include <algorithm>

JMSimulator& JMSimulator::Instance() {
  // Never destroyed: clients may still log calls while the process exits.
  static JMSimulator* instance = new JMSimulator();
  return *instance;
}

JMSimulator::JMSimulator() {}

// Goes back to the defaults of a fresh object, except that m_nextLink keeps counting: a client
// that outlives the reset then leaves a link number no newer client holds, and LeaveLink ignores
// it.
void JMSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_calls.clear();
  m_counts.clear();
  m_results.clear();
  m_failAt.clear();
  m_lastError = 0;
  m_lastErrorSource = nullptr;
  m_granted = 0;
  m_timedOut = false;
  m_allocError.clear();
  m_freeResult = 0;
  m_ostrServer = "ostrserver";
  m_focus = 1;
  m_invalidPlatform = 0;
  m_quitAll = false;
  m_quit.clear();
  m_quitSets = 0;
  m_hook = nullptr;
  m_options.clear();
  m_active.clear();
  m_idle.clear();
}

// Holds for all jobs until ClearResult or Reset; a call number given to FailAt still fails when
// `ok` is true.
void JMSimulator::SetResult(const std::string& op, bool ok) {
  std::lock_guard<std::mutex> l(m_mu);
  m_results[op] = ok;
}

void JMSimulator::ClearResult(const std::string& op) {
  std::lock_guard<std::mutex> l(m_mu);
  m_results.erase(op);
}

// Adds to the numbers already given for `op`. They are compared with the count over all jobs:
// after FailAt("freeStreams", 2) the first call succeeds, the second fails and the third succeeds,
// whichever jobs make them.
void JMSimulator::FailAt(const std::string& op, int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[op].push_back(n);
}

void JMSimulator::SetLastError(int value) {
  std::lock_guard<std::mutex> l(m_mu);
  m_lastError = value;
}

void JMSimulator::SetAllocationResponse(int granted, bool timedOut, const std::string& errorText) {
  std::lock_guard<std::mutex> l(m_mu);
  m_granted = granted;
  m_timedOut = timedOut;
  m_allocError = errorText;
}

void JMSimulator::SetFreeResult(int reason) {
  std::lock_guard<std::mutex> l(m_mu);
  m_freeResult = reason;
}

int JMSimulator::FreeResult() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_freeResult;
}

void JMSimulator::SetOstrServerHostName(const std::string& name) {
  std::lock_guard<std::mutex> l(m_mu);
  m_ostrServer = name;
}

void JMSimulator::SetFocusResult(int value) {
  std::lock_guard<std::mutex> l(m_mu);
  m_focus = value;
}

void JMSimulator::SetInvalidPlatform(int value) {
  std::lock_guard<std::mutex> l(m_mu);
  m_invalidPlatform = value;
}

// Clearing job 0 lifts only the flag for every job; flags set for single jobs stay.
void JMSimulator::SetQuitFlag(int64_t jobId, bool quit) {
  std::lock_guard<std::mutex> l(m_mu);
  if (jobId == 0)
    m_quitAll = quit;
  else
    m_quit[jobId] = quit;
  // Counts sets and is not lowered when a flag is cleared, so non-zero means only that QuitFlag
  // must look under the lock.
  if (quit) m_quitSets.fetch_add(1, std::memory_order_release);
}

void JMSimulator::SetTaskOption(int64_t jobId, uint32_t option, bool value) {
  std::lock_guard<std::mutex> l(m_mu);
  m_options[{jobId, option}] = value;
}

std::vector<JMCall> JMSimulator::Calls(int64_t jobId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_calls.find(jobId);
  return it == m_calls.end() ? std::vector<JMCall>() : it->second;
}

// Filters a copy of the job's log. The lock is taken inside the other overload and must not be
// held here, since the mutex is not recursive.
std::vector<JMCall> JMSimulator::Calls(int64_t jobId, const std::string& op) const {
  std::vector<JMCall> all = Calls(jobId);
  std::vector<JMCall> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const JMCall& c) { return c.op == op; });
  return out;
}

size_t JMSimulator::CallCount(const std::string& op) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counts.find(op);
  return it == m_counts.end() ? 0 : static_cast<size_t>(it->second);
}

size_t JMSimulator::ActiveLinks() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_active.size();
}

size_t JMSimulator::IdleLinks() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_idle.size();
}

// Decides the answer in the order FailAt, SetResult, then true. Counting, logging and deciding
// share one locked section, so concurrent calls of one operation get distinct numbers and a
// scripted failure hits exactly one of them.
bool JMSimulator::Call(const std::string& op, int64_t jobId, std::vector<int64_t> args, const std::string& text) {
  std::function<void(const JMCall&)> hook;
  JMCall call{op, jobId, std::move(args), text};
  bool answer = true;
  {
    std::lock_guard<std::mutex> l(m_mu);
    int n = ++m_counts[op];
    m_calls[jobId].push_back(call);
    hook = m_hook;
    auto f = m_failAt.find(op);
    auto r = m_results.find(op);
    if (f != m_failAt.end() && std::find(f->second.begin(), f->second.end(), n) != f->second.end())
      answer = false;
    else if (r != m_results.end())
      answer = r->second;
  }
  // Runs unlocked, as the hook may read the log or change scripts; the answer is already fixed, so
  // such a change affects later calls only.
  if (hook) hook(call);
  return answer;
}

void JMSimulator::SetCallHook(std::function<void(const JMCall&)> hook) {
  std::lock_guard<std::mutex> l(m_mu);
  m_hook = std::move(hook);
}

void JMSimulator::SetLastErrorSource(std::function<int()> source) {
  std::lock_guard<std::mutex> l(m_mu);
  m_lastErrorSource = std::move(source);
}

// Copies the source under the lock and calls it after release; calling it while locked would
// deadlock as soon as it read the call log.
int JMSimulator::LastError() const {
  std::function<int()> source;
  {
    std::lock_guard<std::mutex> l(m_mu);
    if (!m_lastErrorSource) return m_lastError;
    source = m_lastErrorSource;
  }
  return source();
}

void JMSimulator::AllocationResponse(int* granted, bool* timedOut, std::string* errorText) const {
  std::lock_guard<std::mutex> l(m_mu);
  *granted = m_granted;
  *timedOut = m_timedOut;
  *errorText = m_allocError;
}

std::string JMSimulator::OstrServerHostName() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_ostrServer;
}

int JMSimulator::FocusResult() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_focus;
}

int JMSimulator::InvalidPlatform() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_invalidPlatform;
}

bool JMSimulator::QuitFlag(int64_t jobId) const {
  // Streams ask once per tag they copy: while no quit was ever set, they
  // need not queue on the simulator's lock.
  if (m_quitSets.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> l(m_mu);
  // The flag for every job wins over a job's own entry, even one set to false.
  if (m_quitAll) return true;
  auto it = m_quit.find(jobId);
  return it != m_quit.end() && it->second;
}

bool JMSimulator::TaskOption(int64_t jobId, uint32_t option, bool* value) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_options.find({jobId, option});
  if (it == m_options.end()) return false;
  *value = it->second;
  return true;
}

// Numbers start at 1, which leaves 0 free for clients to mean "no link".
uint64_t JMSimulator::OpenLink(int64_t jobId) {
  std::lock_guard<std::mutex> l(m_mu);
  uint64_t link = m_nextLink++;
  m_active[link] = jobId;
  return link;
}

// Keeps the job id while moving the link to the idle table. A link that is not active, such as one
// forgotten by Reset, is ignored.
void JMSimulator::LeaveLink(uint64_t link) {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_active.find(link);
  if (it == m_active.end()) return;
  m_idle[link] = it->second;
  m_active.erase(it);
}

size_t JMSimulator::CloseIdleLinks() {
  std::lock_guard<std::mutex> l(m_mu);
  size_t n = m_idle.size();
  m_idle.clear();
  return n;
}
