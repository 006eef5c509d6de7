#include "platform/storage/ZRChunkStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs/ZrRegularFile.h"
#include "platform/jm/JMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"

namespace {

// rename() that fails (EEXIST) when anything stands at `to`; on a file
// system without that kind of rename, a link and an unlink do the same. One
// without hard links either (FAT-like and some network ones) stored chunks
// before they were renamed: there, a look that nothing stands at `to`, then
// a plain rename.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

ZRChunkStore& ZRChunkStore::Instance() {
  static ZRChunkStore* store = new ZRChunkStore();
  return *store;
}

void ZRChunkStore::Reset() {
  std::shared_ptr<const MadeFolderListener> listener;  // goes after the lock
  std::lock_guard<std::mutex> l(m_mu);
  listener.swap(m_listener);
  m_mountPaths.clear();
  m_mountPathIds.clear();
  m_volumeIds.clear();
  m_afOffsets.clear();
  m_made.clear();
  m_nextChunkId = 900000;
}

std::vector<ZRChunkStore::MadeFolder> ZRChunkStore::MadeFolders() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_made;
}

void ZRChunkStore::ForgetMadeFolders() {
  std::lock_guard<std::mutex> l(m_mu);
  m_made.clear();
}

void ZRChunkStore::NoteMadeFolder(uint64_t copyId, uint64_t volumeId, uint64_t chunkId) {
  const MadeFolder made{copyId, volumeId, chunkId};
  std::shared_ptr<const MadeFolderListener> listener;
  {
    std::lock_guard<std::mutex> l(m_mu);
    m_made.push_back(made);
    listener = m_listener;
  }
  if (listener) (*listener)(made);
}

void ZRChunkStore::SetMadeFolderListener(std::shared_ptr<const MadeFolderListener> listener) {
  std::lock_guard<std::mutex> l(m_mu);
  m_listener.swap(listener);
  // The one replaced goes once its calls under way end, outside the lock.
}

void ZRChunkStore::SetCopyMountPath(uint64_t copyId, const std::string& path) {
  std::lock_guard<std::mutex> l(m_mu);
  m_mountPaths[copyId] = path;
}

bool ZRChunkStore::MountPath(uint64_t copyId, std::string* path) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_mountPaths.find(copyId);
  if (it == m_mountPaths.end()) return false;
  if (path != nullptr) *path = it->second;
  return true;
}

void ZRChunkStore::SetCopyMountPathId(uint64_t copyId, uint32_t mountPathId) {
  std::lock_guard<std::mutex> l(m_mu);
  m_mountPathIds[copyId] = mountPathId;
}

uint32_t ZRChunkStore::MountPathId(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_mountPathIds.find(copyId);
  return it == m_mountPathIds.end() ? 0 : it->second;
}

void ZRChunkStore::SetCopyVolumeId(uint64_t copyId, uint64_t volumeId) {
  std::lock_guard<std::mutex> l(m_mu);
  m_volumeIds[copyId] = volumeId;
}

uint64_t ZRChunkStore::VolumeIdFor(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_volumeIds.find(copyId);
  return it == m_volumeIds.end() ? 10000 + copyId : it->second;
}

void ZRChunkStore::SetNextChunkId(uint64_t chunkId) {
  std::lock_guard<std::mutex> l(m_mu);
  m_nextChunkId = chunkId;
}

uint64_t ZRChunkStore::NewChunkId() {
  std::lock_guard<std::mutex> l(m_mu);
  // The last id is handed out once; after it the ids are used up (0 is no
  // chunk), never begun again from the lowest.
  if (m_nextChunkId == 0) return 0;
  return m_nextChunkId++;
}

int64_t ZRChunkStore::AdvanceArchFileOffset(uint64_t copyId, uint64_t archFileId, int64_t bytes) {
  std::lock_guard<std::mutex> l(m_mu);
  int64_t& v = m_afOffsets[std::make_pair(copyId, archFileId)];
  int64_t old = v;
  v += bytes;
  return old;
}

std::string ZRChunkStore::ChunkFolder(const std::string& mountPath, uint64_t volumeId, uint64_t chunkId) {
  return mountPath + "/V_" + std::to_string(volumeId) + "/CHUNK_" + std::to_string(chunkId);
}

std::string ZRChunkStore::ChunkDataPath(const std::string& mountPath, uint64_t volumeId, uint64_t chunkId) {
  return ChunkFolder(mountPath, volumeId, chunkId) + "/CHUNK_DATA";
}

// ---------------------------------------------------------------------------

ZRStoredChunkWriter::~ZRStoredChunkWriter() { Close(); }

int ZRStoredChunkWriter::Open(uint64_t copyId) {
  if (m_fd >= 0) Close();
  ZRChunkStore& store = ZRChunkStore::Instance();
  std::string mountPath;
  m_failure.clear();
  m_failureError = 0;
  if (!store.MountPath(copyId, &mountPath)) {
    m_failure = "copy " + std::to_string(copyId) + " has no mount path";
    return -1;
  }
  m_chunk = MMStoredChunk();
  m_chunk.copyId = copyId;
  m_chunk.volumeId = store.VolumeIdFor(copyId);
  m_chunk.mountPath = mountPath;
  const std::string volume = mountPath + "/V_" + std::to_string(m_chunk.volumeId);
  if (!MakeDirs(volume)) return Failed(volume, errno);
  // The copy's own volume folder: a link there would lead the chunks elsewhere.
  struct stat vst;
  if (::lstat(volume.c_str(), &vst) != 0) return Failed(volume, errno);
  if (!S_ISDIR(vst.st_mode)) {
    m_failure = volume + ": not a folder of the copy's own (a link, or a file)";
    return -1;
  }
  // The folder is made exclusively: one that stands there already belongs
  // to someone else, and its id goes to the next free one.
  std::string folder;
  for (int skipped = 0;; ++skipped) {
    if (skipped == ZRStoredChunkWriter::kMaxSkippedIds) {
      m_failure = volume + ": no free chunk id (" + std::to_string(skipped) + " ids in a row hold a chunk folder already)";
      return -1;
    }
    m_chunk.chunkId = store.NewChunkId();
    if (m_chunk.chunkId == 0) {
      m_failure = volume + ": no chunk id is left to hand out";
      return -1;
    }
    folder = ZRChunkStore::ChunkFolder(mountPath, m_chunk.volumeId, m_chunk.chunkId);
    if (::mkdir(folder.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return Failed(folder, errno);
  }
  store.NoteMadeFolder(copyId, m_chunk.volumeId, m_chunk.chunkId);
  m_data = folder + "/CHUNK_DATA";
  m_path = folder + "/" + ZRChunkStore::kPartDataName;
  m_fd = ZrOpenRegular(m_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (m_fd < 0) {
    const int err = errno;
    ::rmdir(folder.c_str());  // made just now: no empty chunk folder stays
    return Failed(m_path, err);
  }
  m_failed = false;
  return 0;
}

int ZRStoredChunkWriter::Failed(const std::string& path, int err) {
  m_failure = path + ": " + ZrOpenFailureText(err);
  m_failureError = err;
  return -1;
}

bool ZRStoredChunkWriter::NeedsNewChunk(uint32_t archFileId) const {
  if (m_chunk.archFiles.empty() || m_chunk.archFiles.back().archFileId == archFileId) return false;
  for (const MMStoredArchFile& af : m_chunk.archFiles)
    if (af.archFileId == archFileId) return true;
  return false;
}

int ZRStoredChunkWriter::Append(const unsigned char* header96, const unsigned char* payload, uint32_t length) {
  if (Queue(header96, payload, length) != 0) return -1;
  return Flush();
}

int ZRStoredChunkWriter::Queue(const unsigned char* header96, const unsigned char* payload, uint32_t length) {
  if (m_fd < 0) return -1;
  _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header96);
  h.SetNextHeaderOffset(0);
  const uint32_t afId = h.ArchFileId();
  const int64_t recordBytes = static_cast<int64_t>(_PIPE_LINE_TAG_HEADER::kSize) + length;
  m_headers.push_back(h);
  m_pending.push_back(Pending{payload, length});
  if (m_chunk.archFiles.empty() || m_chunk.archFiles.back().archFileId != afId) {
    MMStoredArchFile af;
    af.archFileId = afId;
    af.physOffset = ZRChunkStore::Instance().AdvanceArchFileOffset(m_chunk.copyId, afId, 0);
    m_chunk.archFiles.push_back(af);
  }
  m_chunk.archFiles.back().physSize += recordBytes;
  ZRChunkStore::Instance().AdvanceArchFileOffset(m_chunk.copyId, afId, recordBytes);
  m_chunk.physSize += recordBytes;
  return 0;
}

int ZRStoredChunkWriter::Flush() {
  if (m_pending.empty()) return m_failed ? -1 : 0;
  // The queue is emptied however the write ends, but only after it: the
  // iovecs point into the queued headers.
  struct ClearQueue {
    ZRStoredChunkWriter* w;
    ~ClearQueue() {
      w->m_headers.clear();
      w->m_pending.clear();
    }
  } clearQueue{this};
  m_iov.clear();
  for (size_t i = 0; i < m_pending.size(); ++i) {
    m_iov.push_back(iovec{m_headers[i].bytes, sizeof(m_headers[i].bytes)});
    if (m_pending[i].length != 0)
      m_iov.push_back(iovec{const_cast<unsigned char*>(m_pending[i].payload), m_pending[i].length});
  }
  if (m_fd < 0 || m_failed) return -1;
  struct iovec* next = m_iov.data();
  size_t count = m_iov.size();
  const size_t kMaxIov = 1024;  // IOV_MAX on Linux
  while (count > 0) {
    const ssize_t n = ::writev(m_fd, next, static_cast<int>(std::min(count, kMaxIov)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_failed = true;
      return Failed(m_path, n < 0 ? errno : EIO);
    }
    // Go on from where the write stopped, inside an entry when it was short.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<unsigned char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

int ZRStoredChunkWriter::Close() {
  if (m_fd < 0) return 0;
  if (m_jobId != 0 && JMSimulator::Instance().QuitFlag(m_jobId)) {
    const std::string part = m_path;
    Abandon();
    m_failure = part + ": the job was asked to quit before the chunk was finished; it keeps its part name";
    m_failureError = 0;
    return -1;
  }
  const int flushed = Flush();
  int rc = flushed == 0 && !m_failed ? 0 : -1;
  if (::close(m_fd) != 0 && rc == 0) rc = Failed(m_path, errno);
  m_fd = -1;
  if (m_chunk.physSize == 0) {
    std::remove(m_path.c_str());
    rmdir(ZRChunkStore::ChunkFolder(m_chunk.mountPath, m_chunk.volumeId, m_chunk.chunkId).c_str());
    return rc;
  }
  // Data that could not all be written (a full disk) is not a whole chunk:
  // it keeps its part name, unrecorded, and the run's folder record already
  // names the folder, so the next run removes it as part-made.
  if (rc != 0) {
    m_chunk = MMStoredChunk();
    return rc;
  }
  // Only now is the chunk's data whole under its name. Nothing is renamed
  // over: an entry made at CHUNK_DATA meanwhile is not the writer's.
  if (!RenameNoReplace(m_path, m_data)) {
    const int err = errno;
    m_failure = m_path + ": cannot be renamed to " + m_data + ": " + ZrOpenFailureText(err);
    m_failureError = err;
    rc = -1;
  }
  if (rc == 0) MMSimulator::Instance().RecordStoredChunk(m_chunk);
  m_chunk = MMStoredChunk();
  return rc;
}

void ZRStoredChunkWriter::Discard() {
  m_headers.clear();
  m_pending.clear();
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  std::remove(m_path.c_str());
  rmdir(ZRChunkStore::ChunkFolder(m_chunk.mountPath, m_chunk.volumeId, m_chunk.chunkId).c_str());
  m_chunk = MMStoredChunk();
}

void ZRStoredChunkWriter::Abandon() {
  m_headers.clear();
  m_pending.clear();
  if (m_fd < 0) return;
  struct stat st;
  const bool empty = ::fstat(m_fd, &st) == 0 && st.st_size == 0;
  ::close(m_fd);
  m_fd = -1;
  if (empty) {
    std::remove(m_path.c_str());
    rmdir(ZRChunkStore::ChunkFolder(m_chunk.mountPath, m_chunk.volumeId, m_chunk.chunkId).c_str());
  }
  m_chunk = MMStoredChunk();
}
