/*
 * Puts test wrappers in front of real file and file-system objects and decides, call by call,
 * whether to pass, fail, shorten or crash. Wrap adds a wrapper while injection is enabled. A
 * wrapped call asks Decide first, then either returns an injected error or goes on to the inner
 * object. Rules, counters, log and crash state live in one process-wide object under m_mu, so a
 * crash set off by one file also makes later decided calls on other files fail.
 */
#include "platform/fs/ZrFaultFS.h"

#include <cerrno>

#include "platform/fs/CFSInterface.h"
#include "platform/fs/CFileInterface.h"

namespace {

// Builds the error in the form of a real 774 failure and sets errno last, so callers that look at
// errno take the same path as for a real one.
CKaError Injected(const FXCodeLocation& loc, ZrFaultFS::Op op, const std::string& path, int err) {
  CKaError e = FXErrorUtil::ErrorWin32(loc, 774, "injected %s failure on [%s]. errno [%d]", ZrFaultFS::OpName(op),
                                       path.c_str(), err);
  errno = err;
  return e;
}

// A file whose calls pass through the injector before they reach the real file.
class CFaultFile : public CFileInterface {
 public:
  // Takes ownership of inner. The base part's own m_fd stays -1, so its destructor closes nothing;
  // the descriptor belongs to inner.
  explicit CFaultFile(CFileInterface* inner) : CFileInterface(inner->GetInitParams()), m_inner(inner) {}
  ~CFaultFile() override { delete m_inner; }

  CKaError Open(const std::string& path, int flags, int permissions, int reserved) override {
    // Kept even when the open is refused, since later calls are logged and reported under this
    // path.
    m_path = path;
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kOpen, path);
    if (v.action == ZrFaultFS::kFail || v.action == ZrFaultFS::kCrash)
      return Injected(FX_LOCATION(), ZrFaultFS::kOpen, path, v.err);
    return m_inner->Open(path, flags, permissions, reserved);
  }
  CKaError Close() override {
    // The real close comes first, so the descriptor is released even after a simulated crash.
    // Close is not counted and no rule can aim at it.
    CKaError e = m_inner->Close();
    if (ZrFaultFS::Instance().Crashed()) return Injected(FX_LOCATION(), ZrFaultFS::kOpen, m_path, EIO);
    return e;
  }
  CKaError Read(void* buffer, uint32_t length, uint32_t* bytesRead) override {
    *bytesRead = 0;
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kRead, m_path);
    if (v.action == ZrFaultFS::kFail || v.action == ZrFaultFS::kCrash)
      return Injected(FX_LOCATION(), ZrFaultFS::kRead, m_path, v.err);
    // Only lowers the length: a limit of 10 turns a 100-byte read into 10 bytes with success,
    // while a limit of 200 changes nothing.
    if (v.action == ZrFaultFS::kShort && v.bytes < length) length = v.bytes;
    return m_inner->Read(buffer, length, bytesRead);
  }
  CKaError Write(const void* buffer, uint32_t length, uint32_t* bytesWritten) override {
    *bytesWritten = 0;
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kWrite, m_path);
    if (v.action == ZrFaultFS::kFail) return Injected(FX_LOCATION(), ZrFaultFS::kWrite, m_path, v.err);
    if (v.action == ZrFaultFS::kCrash) {
      uint32_t kept = 0;
      // Leaves the torn write on disk: with 10 bytes to keep, a 100-byte write stores its first
      // 10. The count goes to kept, so the caller sees an error and 0 bytes written.
      if (v.bytes > 0) m_inner->Write(buffer, v.bytes < length ? v.bytes : length, &kept);
      return Injected(FX_LOCATION(), ZrFaultFS::kWrite, m_path, v.err);
    }
    if (v.action == ZrFaultFS::kShort && v.bytes < length) length = v.bytes;
    return m_inner->Write(buffer, length, bytesWritten);
  }
  CKaError Seek(int64_t offset, int whence, int64_t* newPosition) override {
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kSeek, m_path);
    // A short verdict has no meaning for a seek and passes, as it does for size, flush and
    // truncate below.
    if (v.action != ZrFaultFS::kPass && v.action != ZrFaultFS::kShort)
      return Injected(FX_LOCATION(), ZrFaultFS::kSeek, m_path, v.err);
    return m_inner->Seek(offset, whence, newPosition);
  }
  CKaError Size(uint64_t* size) override {
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kSize, m_path);
    if (v.action != ZrFaultFS::kPass && v.action != ZrFaultFS::kShort)
      return Injected(FX_LOCATION(), ZrFaultFS::kSize, m_path, v.err);
    return m_inner->Size(size);
  }
  CKaError Flush() override {
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kFlush, m_path);
    if (v.action != ZrFaultFS::kPass && v.action != ZrFaultFS::kShort)
      return Injected(FX_LOCATION(), ZrFaultFS::kFlush, m_path, v.err);
    return m_inner->Flush();
  }
  // This and the next three calls go straight to inner: they are neither counted nor logged, and
  // still work after a crash.
  int Descriptor() const override { return m_inner->Descriptor(); }
  bool IsValid() const override { return m_inner->IsValid(); }
  CKaError Lock(bool readOnly) override { return m_inner->Lock(readOnly); }
  CKaError Unlock() override { return m_inner->Unlock(); }
  CKaError Truncate(uint64_t size) override {
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(ZrFaultFS::kTruncate, m_path);
    if (v.action != ZrFaultFS::kPass && v.action != ZrFaultFS::kShort)
      return Injected(FX_LOCATION(), ZrFaultFS::kTruncate, m_path, v.err);
    return m_inner->Truncate(size);
  }

 private:
  CFileInterface* m_inner;
};

// A file system whose calls pass through the injector.
class CFaultFS : public CFSInterface {
 public:
  // Owns inner and deletes it with itself, as CFaultFile does.
  explicit CFaultFS(CFSInterface* inner) : CFSInterface(inner->GetInitParams()), m_inner(inner) {}
  ~CFaultFS() override { delete m_inner; }

  CKaError PathExists(const std::string& path, bool* exists) override {
    if (Blocked(ZrFaultFS::kExists, path)) return Injected(FX_LOCATION(), ZrFaultFS::kExists, path, m_err);
    return m_inner->PathExists(path, exists);
  }
  CKaError DeleteFile(const std::string& path, int flags) override {
    if (Blocked(ZrFaultFS::kDelete, path)) return Injected(FX_LOCATION(), ZrFaultFS::kDelete, path, m_err);
    return m_inner->DeleteFile(path, flags);
  }
  CKaError RenameFile(const std::string& from, const std::string& to) override {
    // Both paths go into the log line, but the injected error names only the source.
    if (Blocked(ZrFaultFS::kRename, from + " " + to)) return Injected(FX_LOCATION(), ZrFaultFS::kRename, from, m_err);
    return m_inner->RenameFile(from, to);
  }
  CKaError SyncDir(const std::string& dir) override {
    if (Blocked(ZrFaultFS::kSyncDir, dir)) return Injected(FX_LOCATION(), ZrFaultFS::kSyncDir, dir, m_err);
    return m_inner->SyncDir(dir);
  }

 private:
  // Leaves the verdict's errno in m_err for the caller to put in its error. A short verdict does
  // not block.
  bool Blocked(ZrFaultFS::Op op, const std::string& what) {
    ZrFaultFS::Verdict v = ZrFaultFS::Instance().Decide(op, what);
    m_err = v.err;
    return v.action == ZrFaultFS::kFail || v.action == ZrFaultFS::kCrash;
  }
  CFSInterface* m_inner;
  int m_err = 0;
};

}  // namespace

ZrFaultFS& ZrFaultFS::Instance() {
  // Never deleted, so wrappers still in use while static objects are destroyed at exit can reach
  // it.
  static ZrFaultFS* instance = new ZrFaultFS();  // lives for the whole process
  return *instance;
}

void ZrFaultFS::Enable(bool on) {
  std::lock_guard<std::mutex> lock(m_mu);
  // Affects only objects made from now on: those already wrapped keep asking Decide, and those
  // handed out unwrapped stay so.
  m_enabled = on;
}

bool ZrFaultFS::Enabled() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_enabled;
}

// Does not touch m_enabled, so injection stays on or off as it was.
void ZrFaultFS::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_crashed = false;
  for (uint64_t& c : m_counts) c = 0;
  m_rules.clear();
  m_log.clear();
}

// n counts from 1 since the last Reset, not from this call: if three writes were already counted,
// a rule for the 2nd write never fires, and n = 0 never matches.
void ZrFaultFS::FailNth(Op op, uint64_t n, int err) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_rules.push_back(Rule{op, n, kFail, err, 0});
}

void ZrFaultFS::ShortNth(Op op, uint64_t n, uint32_t bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_rules.push_back(Rule{op, n, kShort, 0, bytes});
}

void ZrFaultFS::CrashAtNth(Op op, uint64_t n, uint32_t keepBytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  // The crashing call reports EIO, the same errno that later calls get from Decide.
  m_rules.push_back(Rule{op, n, kCrash, EIO, keepBytes});
}

bool ZrFaultFS::Crashed() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_crashed;
}

// Calls made after a crash are not included, since Decide answers them before counting.
uint64_t ZrFaultFS::Count(Op op) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_counts[op];
}

std::vector<std::string> ZrFaultFS::CallLog() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_log;
}

// Ownership of file passes to the wrapper; when disabled, the same pointer comes back and stays
// the caller's.
CFileInterface* ZrFaultFS::Wrap(CFileInterface* file) {
  if (!Enabled()) return file;
  return new CFaultFile(file);
}

CFSInterface* ZrFaultFS::Wrap(CFSInterface* fs) {
  if (!Enabled()) return fs;
  return new CFaultFS(fs);
}

// Counting, logging and rule choice happen under one lock, so concurrent calls get distinct
// numbers and the log keeps their order.
ZrFaultFS::Verdict ZrFaultFS::Decide(Op op, const std::string& what) {
  std::lock_guard<std::mutex> lock(m_mu);
  Verdict v;
  // Plain kFail rather than kCrash, so a write after the crash keeps no bytes at all.
  if (m_crashed) {
    v.action = kFail;
    v.err = EIO;
    return v;
  }
  uint64_t n = ++m_counts[op];
  m_log.push_back(std::string(OpName(op)) + " " + what);
  // The first matching rule in the order added wins. With FailNth(kWrite, 2), the first write
  // counts 1 and passes, the second counts 2 and fails, the third passes again: a rule fires at
  // most once, as the count never returns to n before Reset, which drops the rules.
  for (const Rule& r : m_rules) {
    if (r.op != op || r.n != n) continue;
    v.action = r.action;
    v.err = r.err;
    v.bytes = r.bytes;
    // Set after the verdict is filled in, so this call still gets kCrash with its bytes to keep
    // and only later ones see the crash.
    if (r.action == kCrash) m_crashed = true;
    break;
  }
  return v;
}

const char* ZrFaultFS::OpName(Op op) {
  // The order must follow enum Op, since the value is the index; a new kind needs its name at the
  // same place.
  static const char* const kNames[kOpCount] = {"open",   "read",   "write",  "seek",   "flush", "size",
                                               "truncate", "exists", "delete", "rename", "syncdir"};
  return op < kOpCount ? kNames[op] : "?";
}
