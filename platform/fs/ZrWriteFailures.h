// ZrWriteFailures: the writes the platform could not make on behalf of a job,
// and why: a file of a mount path written through CFileInterface, or a
// store's database. The system's own error texts may keep only a result code
// ("Err [53012]") or a count of bytes; this record keeps the file and the
// system's error number, so that whoever reads the job's outcome can name the
// cause (ENOSPC: the file system is full).
//
// Process-wide, bounded (the first kKept failures and the count of all),
// thread safe. A failure like one kept (same file, what and error: a log
// whose every line after the disk filled is lost) is kept once, with the
// number of writes that failed so; each of them counts.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct ZrWriteFailure {
  std::string path;  // the file that could not be written
  std::string what;  // what it is ("the database"), empty for a plain file
  int error = 0;     // the system's error number
  size_t writes = 1;  // the writes that failed so
};

class ZrWriteFailures {
 public:
  static constexpr size_t kKept = 16;

  static ZrWriteFailures& Instance();

  // Records a failed write of `path`. An error number of 0 is not recorded:
  // such a failure has no cause of the system's to name.
  void Record(const std::string& path, const std::string& what, int error);
  // The failures recorded, first first; at most kKept.
  std::vector<ZrWriteFailure> Failures() const;
  // Every write recorded failed, those like a kept one too, also those not
  // kept.
  size_t Count() const;
  // The failures recorded, those like a kept one once: never more than
  // Count().
  size_t Distinct() const;
  void Reset();

 private:
  ZrWriteFailures() = default;
  mutable std::mutex m_mu;
  std::vector<ZrWriteFailure> m_failures;
  size_t m_count = 0;
  size_t m_distinct = 0;
};
