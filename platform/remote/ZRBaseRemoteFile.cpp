/*
 * Serves a folder on disk as an object store: it finds the root folder, hands out handles bound to
 * it, reports object sizes and builds new objects from a header and byte ranges of an existing
 * one. Object paths are compared with the root before the disk is touched. When a size or copy
 * call returns false, the reason is in m_lastError, which a later success does not clear.
 * Credentials, the check size and the reported size are shared by the whole process.
 */
#include "platform/remote/ZRBaseRemoteFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs/CFileInterface.h"

namespace {
std::atomic<int> g_destroyCount{0};
std::atomic<uint32_t> g_checkBytes{4096};
std::atomic<int64_t> g_reportedSize{-1};
// Copies move at most 1 MiB at a time, which bounds the buffer however long a range is. It also
// caps what the check callback can be shown, since that comes from a range's first piece.
const uint32_t kCopyPiece = 1u << 20;

struct Credentials {
  std::string user;
  std::string password;
};
std::mutex g_credentialsMu;
// The lock is not taken here: callers hold g_credentialsMu for as long as they use the map.
std::map<std::string, Credentials>& HostCredentials() {
  static std::map<std::string, Credentials>* credentials = new std::map<std::string, Credentials>();
  return *credentials;
}

// Turns a write that reports success but took fewer bytes into error 30031, so callers have a
// single error value to test.
CKaError WriteAll(CFileInterface* f, const char* data, uint32_t length) {
  uint32_t written = 0;
  CKaError e = f->Write(data, length, &written);
  if (!e.IsError() && written != length)
    e = FXErrorUtil::ErrorMM(FX_LOCATION(), 30031, "Wrote [%u] of [%u] bytes.", written, length);
  return e;
}
}  // namespace

void ZRBaseRemoteFile::Destroy() { ++g_destroyCount; }
int ZRBaseRemoteFile::DestroyCount() { return g_destroyCount.load(); }

void ZRBaseRemoteFile::SetCheckBytes(uint32_t bytes) { g_checkBytes = bytes; }
uint32_t ZRBaseRemoteFile::CheckBytes() { return g_checkBytes.load(); }
void ZRBaseRemoteFile::SetReportedObjectSize(int64_t bytes) { g_reportedSize = bytes; }

bool ZRBaseRemoteFile::GetRootFolderForRemoteHost(const std::string& mountPath, std::string& root) {
  struct stat st;
  if (mountPath.empty() || ::stat(mountPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // "/data//" becomes "/data". UnderRoot expects the '/' right after the root, so a root that kept
  // its own would refuse ordinary object paths.
  root = mountPath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return true;
}

void ZRBaseRemoteFile::SetHostCredentials(const std::string& root, const std::string& user,
                                          const std::string& password) {
  std::lock_guard<std::mutex> lock(g_credentialsMu);
  if (user.empty())
    HostCredentials().erase(root);
  else
    HostCredentials()[root] = Credentials{user, password};
}

ZRBaseRemoteFile* ZRBaseRemoteFile::GetRemoteFileInstance(int /*subType*/, const std::string& user,
                                                          const std::string& password, const std::string& root,
                                                          uint64_t /*value*/, int /*flags*/) {
  if (root.empty()) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_credentialsMu);
    // Roots are compared as exact text, so credentials must be set under the same spelling that is
    // passed here. A root without an entry lets anyone in.
    auto c = HostCredentials().find(root);
    if (c != HostCredentials().end() && (c->second.user != user || c->second.password != password)) return nullptr;
  }
  return new ZRBaseRemoteFile(root);
}

// Compares text and does not ask the disk. With root "/store", "/store/a" passes, "/store2/a"
// fails on the character after the root, and "/store/../x" fails on the "/../".
bool ZRBaseRemoteFile::UnderRoot(const std::string& path) const {
  if (path.compare(0, m_root.size(), m_root) != 0) return false;
  if (path.size() > m_root.size() && path[m_root.size()] != '/') return false;
  return path.find("/../") == std::string::npos;
}

bool ZRBaseRemoteFile::GetObjectSize(const std::string& object, uint64_t& objects, uint64_t& bytes) {
  std::string path = object;
  const std::string suffix = ".FOLDER";
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    path.resize(path.size() - suffix.size());
  // The name is tested after the suffix is cut, as that is the path stat gets; the error texts
  // show the name the caller passed.
  if (!UnderRoot(path)) {
    m_lastError = FXErrorUtil::ErrorMM(FX_LOCATION(), 87, "Object [%s] is outside the store.", object.c_str());
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    m_lastError = FXErrorUtil::ErrorMM(FX_LOCATION(), 2, "Object [%s] not found.", object.c_str());
    return false;
  }
  objects = 1;
  // A reported size of 0 or more replaces the real one, but only after stat has found the object,
  // so a missing object still fails.
  int64_t reported = g_reportedSize.load();
  bytes = reported >= 0 ? static_cast<uint64_t>(reported) : static_cast<uint64_t>(st.st_size);
  return true;
}

bool ZRBaseRemoteFile::CopyRanges(const std::string& source, const std::string& target,
                                  const std::vector<ZRRFRange>& ranges, const char* header, uint64_t headerLength,
                                  ZRRFRangeCheckFn check, void* context) {
  if (!UnderRoot(source) || !UnderRoot(target)) {
    m_lastError = FXErrorUtil::ErrorMM(FX_LOCATION(), 87, "Copy [%s] to [%s] leaves the store.", source.c_str(),
                                       target.c_str());
    return false;
  }
  CFSInitParams params;
  std::unique_ptr<CFileInterface> in(CFileInterface::GetFileInterfaceInstance(params));
  std::unique_ptr<CFileInterface> out(CFileInterface::GetFileInterfaceInstance(params));
  CKaError err = in->Open(source, ZR_O_RDONLY, 0, 0);
  // The source is opened first, so a source that cannot be opened leaves an existing target as it
  // was. This open empties the target, so the two paths must not name the same file.
  if (!err.IsError()) err = out->Open(target, ZR_O_WRONLY | ZR_O_CREAT | ZR_O_TRUNC, 0600, 0);
  if (!err.IsError() && headerLength > 0) err = WriteAll(out.get(), header, static_cast<uint32_t>(headerLength));
  std::vector<char> buf;
  for (size_t i = 0; i < ranges.size() && !err.IsError(); ++i) {
    const ZRRFRange& r = ranges[i];
    // Each range seeks for itself, so ranges may overlap or go backwards in the source, while the
    // target follows the order of the list. A range of length 0 copies nothing and is not shown to
    // the check.
    err = in->Seek(static_cast<int64_t>(r.ullOffset), 0, nullptr);
    uint64_t done = 0;
    while (!err.IsError() && done < r.ullLength) {
      // A range of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kCopyPiece, r.ullLength - done));
      if (buf.size() < want) buf.resize(want);
      uint32_t got = 0;
      err = in->Read(buf.data(), want, &got);
      if (err.IsError()) break;
      // A range reaching past the end of the source has to fail here: with reads of 0 bytes, done
      // would stop growing and the loop would not end.
      if (got != want) {
        err = FXErrorUtil::ErrorMM(FX_LOCATION(), 30030, "Short read of [%s] at [%llu].", source.c_str(),
                                   static_cast<unsigned long long>(r.ullOffset + done));
        break;
      }
      // The check runs once per range, before any byte of that range is written. With a limit of
      // 4096, a 1 MiB piece shows 4096 bytes and a 100-byte range shows 100. Ranges before a
      // refused one are already in the target.
      if (done == 0 && check != nullptr) {
        long long shown = std::min<long long>(got, g_checkBytes.load());
        if (!check(context, buf.data(), shown, r)) {
          err = FXErrorUtil::ErrorMM(FX_LOCATION(), 30074, "Range at [%llu] refused by the check.",
                                     static_cast<unsigned long long>(r.ullOffset));
          break;
        }
      }
      err = WriteAll(out.get(), buf.data(), got);
      done += got;
    }
  }
  if (!err.IsError()) err = out->Flush();
  // Close runs after a failure too, but its error counts only when nothing went wrong earlier, so
  // the first cause is the one reported.
  CKaError closeErr = out->Close();
  if (!err.IsError()) err = closeErr;
  in->Close();
  if (err.IsError()) {
    m_lastError = err;
    return false;
  }
  return true;
}
