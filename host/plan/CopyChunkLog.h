// The chunk folders a run's copies make in destination folders outside the
// work folder, each added to its folder's record (OutputRecord.h) as it is
// made, flushed to the disk before anything is written in it: a run killed
// while its job writes (SIGKILL, a machine that stops) leaves every chunk
// folder it made there recorded as its work folder's, so that no later run
// takes them for nobody's (places damage over them, or generates over them),
// and later runs of the same work folder take them for their own.
//
// The write step wrote each such record with this work folder's entries
// last (OutputRecord::Text), so a line added at its end is one of them: the
// record keeps the form every host reads, and nothing needs reconciling
// after a kill. The run holds the folder (FolderHolds.h), so no other run
// writes the record meanwhile; the chunk store makes each folder anew
// (never one that stands there), so a folder a person makes there is never
// added. A line that cannot be added whole (a full disk) is cut off again,
// and nothing more is added to that record: the record written whole once
// the job has ended (CopyChunkRecord.h) names what the run made.
#pragma once

#include <memory>
#include <string>

#include "host/plan/RunPlan.h"

class AppendedRecords;

class CopyChunkLog {
 public:
  CopyChunkLog() = default;
  CopyChunkLog(const CopyChunkLog&) = delete;
  CopyChunkLog& operator=(const CopyChunkLog&) = delete;
  ~CopyChunkLog() { Stop(); }

  // Opens the record of each destination folder of `run` (those the plan
  // marked with OutputRecord::ClaimCopies, as the write step wrote it) and
  // has the chunk store tell of each folder made. Call after the write step,
  // before the job. False with `error` naming the key and the record that
  // cannot be opened.
  bool Start(const RunPlan& run, std::string* error);

  // Nothing is added from now on, also by the job's threads still running
  // (a job that timed out): a record is about to be written whole. Waits for
  // no thread.
  void Stop();

 private:
  std::shared_ptr<AppendedRecords> m_records;  // shared with the chunk store's listener
};
