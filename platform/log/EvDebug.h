// Logging. One EvDebug is one log: lines go to a file under ZR_LOG_DIR (default
// ./logs) named after the log's name or id, one line per call with time, thread,
// level, tag or label and job id; files rotate by size and keep a number of
// versions (CKaLogger). Three call families:
//   DebugTag  - tagged:   "[Tag]" and the job id       (service, coordination, workers)
//   DebugLvl  - levelled: a short label, level, job id (compactor, verification)
//   debugLvl  - plain:    level and text only
// A log that was never initialised writes to its thread's log file when one is
// bound (ThLvlEvDebugFileInstance), else to the process's log (the first log
// initialised with the process log id 86153737), or nowhere before there is one.
// Tests can capture every line of the process in memory (EvDebugCapture).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The platform's log-file instance record. Field values at construction are
// fixed; their meaning is the platform's. The stand-in uses m_strName as the log
// file's base name when it is set.
struct EvDebugFileInstance {
  EvDebugFileInstance() = default;
  int32_t m_nHandle = -1;
  uint64_t m_ullReserved1 = 0;
  uint64_t m_ullReserved2 = 0;
  int32_t m_nEnabled = 1;
  int32_t m_nLevel = 1;
  uint64_t m_ullJobId = 0;  // the job whose thread writes through this instance
  std::string m_strName;
  bool m_bScalable = false;
  uint64_t m_ullReserved4 = 0;
  std::string m_strPath;
  uint64_t m_ullReserved3 = 0;
};

// Writes one log file with size rotation: before a line would carry a non-empty
// file past its size limit, the file becomes NAME.1, NAME.1 becomes NAME.2 and
// so on; NAME.<versions> is the oldest kept, older text is dropped (versions 0
// keeps none). The folder is made when missing. Thread safe; one CKaLogger per
// file in the process (EvDebug shares them), so rotation never races itself.
class CKaLogger {
 public:
  explicit CKaLogger(std::string path);
  ~CKaLogger();
  CKaLogger(const CKaLogger&) = delete;
  CKaLogger& operator=(const CKaLogger&) = delete;

  // Size limit in megabytes (MiB); 0 is ignored.
  void SetDefaultLogFileSize(uint64_t megabytes);
  void SetDefaultMaxVersions(int versions);
  uint64_t DefaultLogFileSize() const;
  int DefaultMaxVersions() const;
  // The same limit in bytes, for tests that rotate small files; 0 is ignored.
  void SetMaxFileBytes(uint64_t bytes);
  uint64_t MaxFileBytes() const;
  const std::string& Path() const { return m_path; }
  // Appends `line` (a newline is added when it has none).
  void Write(const std::string& line);

 private:
  void RotateLocked();
  bool OpenLocked();
  mutable std::mutex m_mu;
  std::string m_path;
  uint64_t m_ullMaxMB = 10;
  uint64_t m_ullMaxBytes = 10ull << 20;
  int m_nMaxVersions = 5;
  uint64_t m_ullWritten = 0;
  bool m_bSized = false;
  int m_fd = -1;
};

class EvDebug {
 public:
  EvDebug();
  explicit EvDebug(EvDebugFileInstance* instance);
  virtual ~EvDebug();
  EvDebug(const EvDebug&) = delete;
  EvDebug& operator=(const EvDebug&) = delete;

  // Opens the log: named `name` when not empty, else the file instance's name,
  // else "log_<logId>"; the file is <ZR_LOG_DIR>/<name>.log, its folder made
  // when missing. Logs of one file share one CKaLogger. Returns 1 on success,
  // 0 when the folder cannot be made. `flag` is accepted and not used.
  int initialize(uint64_t logId, int64_t jobId, bool flag, const char* name);
  // The same after binding the log to `instance` (which must outlive the log);
  // the file's path is stored in the instance's m_strPath.
  int initialize(EvDebugFileInstance* instance, uint64_t logId, int64_t jobId, bool flag, const char* name);
  bool IsInitialized() const;

  void setJobId(int64_t jobId) { m_llJobId = jobId; }
  int64_t getJobId() const { return m_llJobId; }

  // Inline setters of the system: act only on an initialised log.
  void setDefaultLogFileSize(uint64_t size);
  void setDefaultMaxVersion(int versions);
  static void setDefaultVersionReg(int versions);
  static int getDefaultVersionReg();
  // The media server's own client name (process-wide; empty until set).
  static void setClientName(const std::string& name);
  static std::string getClientName();
  // Re-reads the log's parameters from the defaults: the kept versions
  // recorded by setDefaultVersionReg, when one was recorded.
  void refreshAllParams();
  // Kept versions of an initialised log's file (0 when not initialised), and
  // its setter, which acts only on an initialised log.
  int getMaxVersion() const;
  void setMaxVersion(int versions);

  // The platform's access method of the log (how its file is shared); the
  // stand-in keeps the value and writes the same way whatever it is.
  void setAccessMethod(int method) { m_nAccessMethod = method; }
  int getAccessMethod() const { return m_nAccessMethod; }

  CKaLogger* logger() const { return m_pLogger.get(); }
  std::string fileName() const;

  // Line layout: "<date> <time.ms> <pid> <tid> <level> <tag or label> <job id>
  // <text>", the time from the platform clock; the plain family leaves out the
  // tag and the job id. Every level is written.
  // Tagged family: "[Tag]" with the job id (a tag without brackets gets them).
  void DebugTag(const char* tag, int level, int64_t jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Levelled family: a label, a level and the job id.
  void DebugLvl(const char* label, int level, int64_t jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Plain family.
  void debugLvl(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 protected:
  // Writes one line; `tag` null gives the plain layout.
  void Emit(int level, const char* tag, int64_t jobId, const std::string& text);
  // Whether a line of this log would be written or captured anywhere.
  bool HasSink() const;

 private:
  EvDebugFileInstance* m_pInstance;
  std::shared_ptr<CKaLogger> m_pLogger;
  int64_t m_llJobId = 0;
  int m_nAccessMethod = 0;
};

// For its lifetime, makes a file instance the log file of the constructing
// thread: a log that was never initialised writes, on that thread, to the file
// the instance was initialised with (before the process log). Bindings nest.
class ThLvlEvDebugFileInstance {
 public:
  explicit ThLvlEvDebugFileInstance(EvDebugFileInstance* instance);
  ~ThLvlEvDebugFileInstance();
  ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
  ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) = delete;

  // The instance bound to the calling thread, or null.
  static EvDebugFileInstance* Current();

 private:
  EvDebugFileInstance* m_pPrevious;
};

// While alive, collects every log line of the process (all logs, also those not
// initialised) in memory. Captures may nest; each sees the lines of its lifetime.
// contains() and count() match `text` anywhere in a line.
class EvDebugCapture {
 public:
  EvDebugCapture();
  // Also calls `onLine` with every line, on the writing thread, after the
  // line is recorded and with no lock of the capture held.
  explicit EvDebugCapture(std::function<void(const std::string&)> onLine);
  ~EvDebugCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;

  // Called by EvDebug for every line.
  static void Record(const std::string& line);

 private:
  mutable std::mutex m_mu;
  std::vector<std::string> m_lines;
  std::function<void(const std::string&)> m_onLine;
};
