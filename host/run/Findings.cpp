#include "host/run/Findings.h"

#include <cstdio>
#include <map>
#include <set>

#include "host/run/Progress.h"
#include "host/simulation/Verification.h"
#include "host/util/Words.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/index/IdxBrowseClient.h"
#include "platform/index/SampleIndex.h"
#include "platform/mm/MMSimulator.h"
#include "platform/nas/NasAuxCopy.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/snap/ZRSnapClientAPI.h"

namespace {

// The chunk statuses the controllers reported, by reader, and the chunks the
// NAS library validated on the device (a clean one gets no status of its own).
struct Found {
  std::set<uint64_t> good;
  std::map<uint64_t, std::vector<AM_ChunkHandler_VolChunkMsg>> bad;
};

std::map<uint64_t, Found> FoundByReader() {
  std::map<uint64_t, Found> found;
  for (const MMPerReaderReportCall& call : MMSimulator::Instance().PerReaderReportCalls())
    for (const MMReaderReport& r : call.readers)
      for (const AM_ChunkHandler_VolChunkMsg& s : r.statuses) {
        Found& f = found[r.part.m_ullReaderId];
        if (s.errorCode == 0)
          f.good.insert(s.chunkId);
        else
          f.bad[s.chunkId].push_back(s);
      }
  return found;
}

// Readers some of whose chunk statuses could not be reported, and whose
// stream ended failed: the controller fails a stream whose statuses the
// media manager does not take when the stream ends. A report call carries
// every reader with statuses waiting, and the controller sends a failed
// call's statuses again with its next one: the other readers of that call
// lost nothing by it, and their streams go on.
std::set<uint64_t> ReportFailed(const JobOutcome& outcome) {
  std::set<uint64_t> readers;
  for (const MMPerReaderReportCall& call : MMSimulator::Instance().PerReaderReportCalls())
    if (call.result != 0)
      for (const MMReaderReport& r : call.readers)
        for (const StreamOutcome& s : outcome.streams)
          if (s.reader == r.part.m_ullReaderId && s.EndedFailed()) readers.insert(s.reader);
  return readers;
}

// The chunks the NAS library validated on the device (`good`), and those it
// was asked to validate at all (`asked`): one it found bad is checked on the
// device as well, once the stream reported it bad (a validation the quit
// flag stopped is no verdict, and is not reported).
struct OnDevice {
  std::set<uint64_t> good, asked;
};

OnDevice ValidatedOnDevice() {
  OnDevice onDevice;
  for (const NasCopyCall& c : NasSimulator::Instance().ValidateCalls()) {
    onDevice.asked.insert(c.chunkId);
    if (c.result != 0) onDevice.good.insert(c.chunkId);
  }
  return onDevice;
}

// The chunks of a stream checked, and how many of them on the device, found
// good or bad there.
std::set<uint64_t> Checked(const Found& f, const PlannedStream& p, const OnDevice& onDevice, size_t* nas) {
  std::set<uint64_t> verified = f.good;
  for (const auto& b : f.bad) verified.insert(b.first);
  *nas = 0;
  for (const SampleChunk& c : p.chunks)
    if (onDevice.good.count(c.chunkId) != 0 || (onDevice.asked.count(c.chunkId) != 0 && f.bad.count(c.chunkId) != 0)) {
      verified.insert(c.chunkId);
      ++*nas;
    }
  return verified;
}

}  // namespace

std::map<uint64_t, VerifiedCount> CountVerified(const JobPlan& plan) {
  std::map<uint64_t, Found> found = FoundByReader();
  const OnDevice onDevice = ValidatedOnDevice();
  std::map<uint64_t, VerifiedCount> counts;
  for (const PlannedStream& p : plan.streams) {
    const Found& f = found[p.stream.reader];
    size_t nas = 0;
    VerifiedCount& c = counts[p.stream.reader];
    const std::set<uint64_t> checked = Checked(f, p, onDevice, &nas);
    c.checked = static_cast<int>(checked.size());
    c.onDevice = static_cast<int>(nas);
    c.bad = static_cast<int>(f.bad.size());
    uint64_t lastChecked = 0;
    for (const SampleChunk& chunk : p.chunks) {
      if (checked.count(chunk.chunkId) == 0) {
        if (c.unchecked.empty() && f.bad.count(lastChecked) != 0) c.stoppedOn = lastChecked;
        c.unchecked.push_back(chunk.chunkId);
      } else {
        lastChecked = chunk.chunkId;
      }
    }
  }
  return counts;
}

std::vector<uint64_t> ChunksFoundBad() {
  std::set<uint64_t> ids;
  for (const auto& f : FoundByReader())
    for (const auto& b : f.second.bad) ids.insert(b.first);
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

std::vector<std::string> VerificationSummary(const JobPlan& plan, const JobOutcome& outcome) {
  std::map<uint64_t, Found> found = FoundByReader();
  const OnDevice onDevice = ValidatedOnDevice();
  const std::set<uint64_t> unreported = ReportFailed(outcome);
  std::vector<std::string> lines;
  char line[2300];
  for (const PlannedStream& p : plan.streams) {
    Found& f = found[p.stream.reader];
    size_t nas = 0;
    const std::set<uint64_t> verified = Checked(f, p, onDevice, &nas);
    std::snprintf(line, sizeof(line), "Verified   : stream %llu: %zu of %s checked, %zu found bad",
                  static_cast<unsigned long long>(p.stream.reader), verified.size(),
                  Count(static_cast<long long>(p.chunks.size()), "chunk").c_str(), f.bad.size());
    lines.push_back(line);
    if (nas != 0) {
      size_t badThere = 0;
      for (const auto& b : f.bad) badThere += onDevice.asked.count(b.first);
      std::snprintf(line, sizeof(line), "  validated on the NAS device: %zu", nas);
      lines.push_back(line + (badThere == 0 ? std::string() : ", " + std::to_string(badThere) + " of them found bad there"));
    }
    for (const auto& b : f.bad)
      for (const AM_ChunkHandler_VolChunkMsg& s : b.second) {
        std::snprintf(line, sizeof(line), "  bad chunk %llu: class %lld, code %lld, \"%s\"",
                      static_cast<unsigned long long>(b.first), static_cast<long long>(s.errorCode),
                      static_cast<long long>(s.mmErrorCode), OneLine(s.errorString).c_str());
        lines.push_back(line);
      }
    if (unreported.count(p.stream.reader) != 0)
      lines.push_back("  its chunks' statuses could not be reported to the media manager, which failed the stream");
    for (const StreamOutcome& s : outcome.streams) {
      if (s.reader != p.stream.reader || s.chunksUnchecked.empty()) continue;
      lines.push_back("  not checked: " + Count(static_cast<long long>(s.chunksUnchecked.size()), "chunk") + " (" +
                      IdList(s.chunksUnchecked) + "): " + s.uncheckedWhy);
    }
  }
  std::string stored;
  for (uint64_t id : DataMoverSimulator::Instance().BadChunks()) stored += " " + std::to_string(id);
  lines.push_back("Stored bad :" + (stored.empty() ? std::string(" none") : stored));
  return lines;
}

namespace {

// Per archive file, the objects restored into a destination chunk stored
// whole: one written to a chunk that failed, or is not finished yet, is not
// in the new backup. `written`, when given, gets every object written, into
// a chunk stored whole or not: how far the restore got.
std::map<uint32_t, size_t> RestoredWhole(std::map<uint32_t, size_t>* written = nullptr) {
  // The restore log is read first: a chunk stored after it was read holds
  // every object the log names of it.
  const std::vector<RestoredObject> objects = RestoreSimulator::Instance().Restored();
  std::map<uint64_t, std::set<uint64_t>> stored;  // by copy
  std::map<uint32_t, size_t> restored;
  for (const RestoredObject& r : objects) {
    if (written != nullptr) ++(*written)[r.archFileId];
    auto it = stored.find(r.copyId);
    if (it == stored.end()) {
      it = stored.emplace(r.copyId, std::set<uint64_t>()).first;
      for (const MMStoredChunk& c : MMSimulator::Instance().StoredChunks(r.copyId)) it->second.insert(c.chunkId);
    }
    if (it->second.count(r.chunkId) != 0) ++restored[r.archFileId];
  }
  return restored;
}

}  // namespace

std::map<uint64_t, RestoredCount> CountRestored(const JobPlan& plan) {
  std::map<uint32_t, size_t> written;
  std::map<uint32_t, size_t> restored = RestoredWhole(&written);
  std::map<uint64_t, RestoredCount> counts;
  for (const PlannedStream& p : plan.streams) {
    RestoredCount& c = counts[p.stream.reader];
    std::set<uint32_t> seen;
    for (const SampleChunk& chunk : p.chunks)
      for (const SampleArchFilePart& part : chunk.parts) {
        if (!seen.insert(part.archFileId).second) continue;
        c.restored += restored[part.archFileId];
        c.written += written[part.archFileId];
        c.listed += IndexSimulator::Instance().ObjectCount(part.archFileId);
      }
  }
  return counts;
}

std::vector<std::string> SynthFullSummary(const JobPlan& plan) {
  std::map<uint32_t, size_t> restored = RestoredWhole();
  std::vector<std::string> lines;
  char line[256];
  for (const PlannedStream& p : plan.streams) {
    std::set<uint32_t> seen;
    for (const SampleChunk& c : p.chunks)
      for (const SampleArchFilePart& part : c.parts) {
        if (!seen.insert(part.archFileId).second) continue;
        std::snprintf(line, sizeof(line), "Restored   : stream %llu: archive file %u: %zu of %s",
                      static_cast<unsigned long long>(p.stream.reader), part.archFileId, restored[part.archFileId],
                      Count(static_cast<long long>(IndexSimulator::Instance().ObjectCount(part.archFileId)), "object")
                          .c_str());
        lines.push_back(line);
      }
  }
  return lines;
}

SnapshotJobs CountSnapshotJobs(const Scenario& scenario, const JobPlan& plan) {
  SnapshotJobs jobs;
  for (const PlannedStream& p : plan.streams)
    for (const SampleChunk& c : p.chunks)
      for (const SampleArchFilePart& part : c.parts) jobs.all.insert(SnapshotJobOf(scenario, p.stream, part.archFileId));
  for (const SnapReplication& r : SnapSimulator::Instance().Replications())
    if (r.ok && jobs.all.count(r.snapJobId) != 0) jobs.replicated.insert(r.snapJobId);
  return jobs;
}

std::vector<std::string> SnapshotSummary(const Scenario& scenario, const JobPlan& plan, const JobOutcome& outcome) {
  // A job that did not end goes on replicating: what stood when it was read.
  const std::string asOf = outcome.stopped ? " as of the stop" : outcome.timedOut ? " as of the time-out" : "";
  std::vector<std::string> lines;
  char line[512];
  for (const SnapReplication& r : SnapSimulator::Instance().Replications()) {
    // An archive file is listed once per chunk it spans; it is one volume of
    // the snapshot.
    std::set<int> archFiles;
    for (const SMVolumeInfo& v : r.volumes) archFiles.insert(v.archFileId);
    std::string ids;
    for (int id : archFiles) ids += " " + std::to_string(id);
    std::snprintf(line, sizeof(line), "Snapshot   : primary job %u: archive %s%s -> copy %u, %s%s", r.snapJobId,
                  archFiles.size() == 1 ? "file" : "files", ids.c_str(), r.copyParam,
                  r.ok ? "replicated" : "replication failed", asOf.c_str());
    lines.push_back(line);
  }
  if (lines.empty()) lines.push_back("Snapshot   : no replication" + asOf);
  if (!asOf.empty()) {
    const SnapshotJobs jobs = CountSnapshotJobs(scenario, plan);
    std::vector<uint64_t> left;
    for (uint64_t id : jobs.all)
      if (jobs.replicated.count(id) == 0) left.push_back(id);
    if (!left.empty())
      lines.push_back("Snapshot   : not replicated" + asOf + ": " + std::to_string(left.size()) + " of " +
                      Count(static_cast<long long>(jobs.all.size()), "primary snapshot job") + " (" + IdList(left) +
                      ")");
  }
  return lines;
}
