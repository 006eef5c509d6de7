/*
 * Turns a formatted log call into one text line and routes it to a file, to in-memory captures, or
 * to both. The print methods ask HasSink first, format with VFormat and pass the text to Emit,
 * which adds the heading, feeds EvDebugCapture::Record and picks a logger: the log's own, else the
 * thread's bound file, else the process log. A log gets its own logger in initialize, through the
 * shared table behind LoggerFor. The table, capture list, default logger and client name are
 * process-wide, each behind its own mutex.
 */
#include "platform/log/EvDebug.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/sys/ZrFileNames.h"
#include "platform/time/ZrTime.h"

namespace {

// One CKaLogger per file in the process, so that every log of a file rotates
// through one lock. Entries die with their last log.
struct LoggerTable {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<CKaLogger>> byPath;
};

LoggerTable& Loggers() {
  static LoggerTable* table = new LoggerTable();  // never destroyed: logs run at exit
  return *table;
}

// Finds or creates under one lock, so two threads asking for the same new path get the same
// logger. The table holds it weakly, so the caller must keep the pointer while it writes.
std::shared_ptr<CKaLogger> LoggerFor(const std::string& path) {
  LoggerTable& t = Loggers();
  std::lock_guard<std::mutex> l(t.mu);
  std::shared_ptr<CKaLogger> logger = t.byPath[path].lock();
  if (!logger) {
    // Expired entries are swept only when a logger is about to be made. The entry for this path
    // was just inserted by operator[] and is skipped because it is filled below.
    for (auto it = t.byPath.begin(); it != t.byPath.end();) {
      if (it->second.expired() && it->first != path) it = t.byPath.erase(it);
      else ++it;
    }
    logger = std::make_shared<CKaLogger>(path);
    int versions = EvDebug::getDefaultVersionReg();
    if (versions > 0) logger->SetDefaultMaxVersions(versions);
    t.byPath[path] = logger;
  }
  return logger;
}

struct CaptureSet {
  std::mutex mu;
  std::vector<EvDebugCapture*> active;
};

// Live captures, read without the lock to tell whether a line has anywhere to go.
std::atomic<int> g_captureCount{0};

CaptureSet& Captures() {
  static CaptureSet* set = new CaptureSet();  // never destroyed, as above
  return *set;
}

std::atomic<int> g_defaultVersionReg{0};

std::string LogFolder() {
  const char* dir = std::getenv("ZR_LOG_DIR");
  return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("./logs");
}

// One formatting pass for the usual short line; only a longer one is
// formatted twice.
std::string VFormat(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char small[512];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass works on a copy and args stays
  // unread for the second.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // n leaves out the terminating zero: 511 characters still fit, while 512 would be cut and go to
  // the second pass with 513 bytes.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string TimeStamp() {
  // 1234567 ms gives second 1234 and the suffix .567; a remainder of 7 is padded to .007.
  int64_t ms = ZrTime::NowMs();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm parts;
  localtime_r(&secs, &parts);
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

EvDebug::EvDebug() : m_pInstance(nullptr) {}
EvDebug::EvDebug(EvDebugFileInstance* instance) : m_pInstance(instance) {}
EvDebug::~EvDebug() = default;

namespace {

// The process's log: where a log object that was never initialised writes, as
// the platform's default log instance. Set by the first initialisation of the
// process log id.
const uint64_t kProcessLogId = 86153737;
std::mutex g_defaultLoggerMu;
std::shared_ptr<CKaLogger> g_defaultLogger;

std::shared_ptr<CKaLogger> DefaultLogger() {
  std::lock_guard<std::mutex> l(g_defaultLoggerMu);
  return g_defaultLogger;
}

}  // namespace

int EvDebug::initialize(uint64_t logId, int64_t jobId, bool /*flag*/, const char* name) {
  std::string base;
  if (name != nullptr && *name != '\0') base = name;
  else if (m_pInstance != nullptr && !m_pInstance->m_strName.empty()) base = m_pInstance->m_strName;
  else base = "log_" + std::to_string(logId);
  std::string folder = LogFolder();
  if (!ZrMakeFolders(folder, 0755)) return 0;
  std::string path = folder + "/" + ZrSafeFileName(base) + ".log";
  m_pLogger = LoggerFor(path);
  m_llJobId = jobId;
  if (logId == kProcessLogId) {
    std::lock_guard<std::mutex> l(g_defaultLoggerMu);
    // The first logger stays: later initialisations with this id do not replace it, and this
    // pointer keeps it alive after its log is gone.
    if (!g_defaultLogger) g_defaultLogger = m_pLogger;
  }
  if (m_pInstance != nullptr) m_pInstance->m_strPath = path;
  return 1;
}

int EvDebug::initialize(EvDebugFileInstance* instance, uint64_t logId, int64_t jobId, bool flag, const char* name) {
  // Bound first, because the call below may take the name from the instance and stores the path in
  // it.
  m_pInstance = instance;
  return initialize(logId, jobId, flag, name);
}

bool EvDebug::IsInitialized() const { return m_pLogger != nullptr; }

void EvDebug::setDefaultLogFileSize(uint64_t size) {
  if (IsInitialized()) m_pLogger->SetDefaultLogFileSize(size);
}

// Goes further than setMaxVersion: the count is also recorded for the process, so loggers created
// later, and logs that call refreshAllParams, take it up when it is above 0.
void EvDebug::setDefaultMaxVersion(int versions) {
  if (!IsInitialized()) return;
  m_pLogger->SetDefaultMaxVersions(versions);
  setDefaultVersionReg(versions);
}

void EvDebug::setDefaultVersionReg(int versions) { g_defaultVersionReg = versions; }
int EvDebug::getDefaultVersionReg() { return g_defaultVersionReg; }

void EvDebug::refreshAllParams() {
  if (!IsInitialized()) return;
  int versions = getDefaultVersionReg();
  if (versions > 0) m_pLogger->SetDefaultMaxVersions(versions);
}

int EvDebug::getMaxVersion() const { return IsInitialized() ? m_pLogger->DefaultMaxVersions() : 0; }

void EvDebug::setMaxVersion(int versions) {
  if (IsInitialized()) m_pLogger->SetDefaultMaxVersions(versions);
}

std::string EvDebug::fileName() const { return IsInitialized() ? m_pLogger->Path() : std::string(); }

void EvDebug::DebugTag(const char* tag, int level, int64_t jobId, const char* format, ...) {
  if (!HasSink()) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  std::string t = tag != nullptr ? tag : "";
  // Callers pass "[Tag]"; a bare tag is bracketed so every tagged line looks alike.
  if (t.empty() || t.front() != '[') t = "[" + t + "]";
  Emit(level, t.c_str(), jobId, text);
}

void EvDebug::DebugLvl(const char* label, int level, int64_t jobId, const char* format, ...) {
  if (!HasSink()) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(level, (label != nullptr && *label != '\0') ? label : "-", jobId, text);
}

void EvDebug::debugLvl(int level, const char* format, ...) {
  if (!HasSink()) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(level, nullptr, 0, text);
}

// A log that is not initialised, on a thread with no file and in a process
// with no log, writes nowhere: its lines are not even formatted (detail logs
// of hot loops cost nothing then), unless a capture is listening.
bool EvDebug::HasSink() const {
  // Relaxed order is enough because the count is only a hint; Record takes the lock before it
  // reads the list.
  if (m_pLogger || g_captureCount.load(std::memory_order_relaxed) > 0) return true;
  EvDebugFileInstance* threadFile = ThLvlEvDebugFileInstance::Current();
  if (threadFile != nullptr && !threadFile->m_strPath.empty()) return true;
  return DefaultLogger() != nullptr;
}

// Line layout: "<date> <time.ms> <pid> <tid> <level> <tag> <job id> <text>";
// the plain family (no tag) leaves out the tag and the job id.
void EvDebug::Emit(int level, const char* tag, int64_t jobId, const std::string& text) {
  // Trailing line breaks are dropped because one newline is added further down; breaks inside the
  // text stay.
  size_t bodyLen = text.size();
  while (bodyLen > 0 && (text[bodyLen - 1] == '\n' || text[bodyLen - 1] == '\r')) --bodyLen;
  char head[96];
  std::snprintf(head, sizeof head, " %d %ld %d ", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)), level);
  std::string line = TimeStamp() + head;
  if (tag != nullptr) {
    line += tag;
    line += ' ';
    line += std::to_string(jobId);
    line += ' ';
  }
  line.append(text, 0, bodyLen);
  if (g_captureCount.load(std::memory_order_relaxed) > 0) EvDebugCapture::Record(line);
  line += '\n';
  if (m_pLogger) {
    m_pLogger->Write(line);
    return;
  }
  EvDebugFileInstance* threadFile = ThLvlEvDebugFileInstance::Current();
  if (threadFile != nullptr && !threadFile->m_strPath.empty()) {
    // The instance carries only a path, so the logger is looked up for each line. If no log holds
    // that file, one is made for this write and released after it.
    LoggerFor(threadFile->m_strPath)->Write(line);
  } else if (std::shared_ptr<CKaLogger> fallback = DefaultLogger()) {
    fallback->Write(line);
  }
}

namespace {
thread_local EvDebugFileInstance* t_threadFile = nullptr;
}  // namespace

// Bindings must end on the thread that made them and in reverse order, since the destructor
// restores what was current here. A null instance hides an outer binding until then.
ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(EvDebugFileInstance* instance) : m_pPrevious(t_threadFile) {
  t_threadFile = instance;
}

ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance() { t_threadFile = m_pPrevious; }

EvDebugFileInstance* ThLvlEvDebugFileInstance::Current() { return t_threadFile; }

EvDebugCapture::EvDebugCapture() {
  CaptureSet& s = Captures();
  std::lock_guard<std::mutex> l(s.mu);
  s.active.push_back(this);
  ++g_captureCount;
}

// The delegated constructor has already registered the capture, so lines from other threads may
// arrive before the hook is set; they are stored but not passed to it. The set's lock is needed
// because Record reads m_onLine under it.
EvDebugCapture::EvDebugCapture(std::function<void(const std::string&)> onLine) : EvDebugCapture() {
  CaptureSet& s = Captures();
  std::lock_guard<std::mutex> l(s.mu);
  m_onLine = std::move(onLine);
}

// Waits for a Record that is walking the list, so no line is stored into a capture that is already
// destroyed.
EvDebugCapture::~EvDebugCapture() {
  CaptureSet& s = Captures();
  std::lock_guard<std::mutex> l(s.mu);
  s.active.erase(std::remove(s.active.begin(), s.active.end(), this), s.active.end());
  --g_captureCount;
}

std::vector<std::string> EvDebugCapture::lines() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_lines;
}

bool EvDebugCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds 1.
size_t EvDebugCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> l(m_mu);
  size_t n = 0;
  for (const std::string& line : m_lines) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void EvDebugCapture::Record(const std::string& line) {
  CaptureSet& s = Captures();
  std::vector<std::function<void(const std::string&)>> hooks;
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (EvDebugCapture* c : s.active) {
      std::lock_guard<std::mutex> cl(c->m_mu);
      c->m_lines.push_back(line);
      if (c->m_onLine) hooks.push_back(c->m_onLine);
    }
  }
  // The hooks are copies, called after both locks are released, so a hook may call lines or count,
  // which lock m_mu again. A hook that logs is called again for its own line.
  for (const auto& hook : hooks) hook(line);
}

namespace {
std::mutex g_clientNameMu;
std::string g_clientName;
}  // namespace

void EvDebug::setClientName(const std::string& name) {
  std::lock_guard<std::mutex> l(g_clientNameMu);
  g_clientName = name;
}

std::string EvDebug::getClientName() {
  std::lock_guard<std::mutex> l(g_clientNameMu);
  return g_clientName;
}
