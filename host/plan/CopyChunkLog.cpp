#include "host/plan/CopyChunkLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs/ZrRegularFile.h"
#include "platform/storage/ZRChunkStore.h"

// The records a run's copies add to, open for appending, by copy id.
class AppendedRecords {
 public:
  ~AppendedRecords() {
    for (auto& r : m_records) ::close(r.second.fd);
  }
  bool Open(uint64_t copyId, const std::string& path, std::string* why) {
    const int fd = ZrOpenRegular(path, O_WRONLY | O_APPEND);
    if (fd < 0) {
      *why = ZrOpenFailureText(errno);
      return false;
    }
    m_records[copyId].fd = fd;
    return true;
  }
  // Adds the chunk folder `made` to its copy's record, when the copy has one.
  void Add(const ZRChunkStore::MadeFolder& made) {
    const auto it = m_records.find(made.copyId);
    if (it == m_records.end()) return;
    Record& r = it->second;
    const std::string line = RecordEntryOf(ZRChunkStore::ChunkFolder("", made.volumeId, made.chunkId)) + "\n";
    {
      // Writers of several streams add to one record: a line cut short is
      // cut off again before another is added after it.
      std::lock_guard<std::mutex> l(r.mu);
      if (r.broken || m_closed.load()) return;
      struct stat st;
      if (::fstat(r.fd, &st) != 0) {
        r.broken = true;
        return;
      }
      size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(r.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done < line.size()) {
        if (::ftruncate(r.fd, st.st_size) != 0) {
          // Shortening needs no room: only a disk that fails leaves the
          // line cut short, which a run reading the record then names.
        }
        r.broken = true;
        return;
      }
    }
    // On the disk before the writer puts anything in the folder.
    ::fdatasync(r.fd);
  }
  // No line is begun after this; one being written (by a thread of a job
  // that timed out) is not waited for: the record written whole after it
  // replaces the file under its name, and a line added to the file it
  // replaced goes with that file.
  void Close() { m_closed = true; }

 private:
  struct Record {
    int fd = -1;
    std::mutex mu;
    bool broken = false;  // a line could not be added whole
  };
  std::map<uint64_t, Record> m_records;
  std::atomic<bool> m_closed{false};
};

bool CopyChunkLog::Start(const RunPlan& run, std::string* error) {
  auto records = std::make_shared<AppendedRecords>();
  bool any = false;
  for (const OutputRecord& record : run.outputRecords) {
    if (!record.Copies()) continue;
    for (const PlannedMountPath& mp : run.mountPaths) {
      if (mp.key != record.key()) continue;
      std::string why;
      if (!records->Open(mp.copyId, record.Path(), &why)) {
        *error = record.key() + " " + record.folder() + ": cannot open " + record.Path() + " to add to it: " + why;
        return false;
      }
      any = true;
    }
  }
  if (!any) return true;
  ZRChunkStore::Instance().SetMadeFolderListener(std::make_shared<const ZRChunkStore::MadeFolderListener>(
      [records](const ZRChunkStore::MadeFolder& made) { records->Add(made); }));
  m_records = records;
  return true;
}

void CopyChunkLog::Stop() {
  if (!m_records) return;
  ZRChunkStore::Instance().SetMadeFolderListener(nullptr);
  // A writer that took the listener before it was unset adds nothing now.
  m_records->Close();
  m_records.reset();
}
