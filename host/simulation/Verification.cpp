#include "host/simulation/Verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "host/scenario/ScenarioFacts.h"
#include "host/util/Words.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/index/IdxBrowseClient.h"
#include "platform/index/SampleIndex.h"
#include "platform/mm/MMSimulator.h"
#include "platform/nas/NasAuxCopy.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/sample/SampleDamage.h"
#include "platform/sample/SampleData.h"
#include "platform/snap/ZRSnapClientAPI.h"
#include "platform/storage/ZRChunkStore.h"

namespace {
const int64_t kOfflineSnapPoolType = 100001;
}  // namespace

namespace {

// What Place changed in `before` to make `after`: a cut, or the span of
// bytes that differ.
void Difference(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                DamagePlacement* p) {
  if (after.size() < before.size()) {
    p->cutTo = static_cast<int64_t>(after.size());
    return;
  }
  size_t first = 0, last = after.size();
  while (first < after.size() && first < before.size() && after[first] == before[first]) ++first;
  while (last > first && last <= before.size() && after[last - 1] == before[last - 1]) --last;
  p->offset = first;
  p->bytes.assign(after.begin() + static_cast<std::ptrdiff_t>(first), after.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace

bool PlanDamage(const Scenario& scenario, const std::string& work, std::vector<DamagePlacement>* placements,
                std::string* error) {
  std::vector<DamagePlacement> placed(scenario.damage.size());
  for (const ScenarioStream& st : scenario.streams) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < scenario.damage.size(); ++i)
      if (scenario.damage[i].reader == st.reader) mine.push_back(i);
    if (mine.empty()) continue;
    // The data is worked out only as far as the last chunk damaged: the
    // chunks after it change nothing of the placements, and making them
    // costs as long as the generation itself.
    uint64_t last = 0;
    for (size_t i : mine) last = std::max<uint64_t>(last, scenario.damage[i].chunk);
    const int kEnough = 1;
    uint32_t index = 0;
    const std::string mountPath = CopyMountPath(scenario, work, st.source);
    const int r = SampleDataGenerator::Describe(
        SampleDataOptionsOf(scenario, st), [&](const SampleChunk& chunk, std::vector<unsigned char>* bytes) {
          ++index;
          // In the scenario's order: one may take away the tag of the next.
          for (size_t i : mine) {
            const ScenarioDamage& d = scenario.damage[i];
            if (d.chunk != index) continue;
            const std::vector<unsigned char> before = *bytes;
            if (!SampleDamage::Place(bytes, d.kind)) {
              *error = "data.damage[" + std::to_string(i) + "].kind \"" + d.kind + "\": chunk " +
                       std::to_string(chunk.chunkId) + " of stream " + std::to_string(st.reader) +
                       " holds no tag it can damage";
              return -1;
            }
            DamagePlacement& p = placed[i];
            p.reader = st.reader;
            p.chunkIndex = index - 1;
            p.chunkId = chunk.chunkId;
            p.kind = d.kind;
            p.path = ZRChunkStore::ChunkDataPath(mountPath, chunk.volumeId, chunk.chunkId);
            Difference(before, *bytes, &p);
          }
          return index >= last ? kEnough : 0;
        });
    if (r != 0 && r != kEnough) return false;
  }
  for (size_t i = 0; i < placed.size(); ++i)
    if (placed[i].path.empty()) {
      *error = "data.damage[" + std::to_string(i) + "].chunk " + std::to_string(scenario.damage[i].chunk) +
               ": stream " + std::to_string(scenario.damage[i].reader) + " reads no such chunk";
      return false;
    }
  *placements = placed;
  return true;
}

bool ApplyDamage(const std::vector<DamagePlacement>& placements, JobPlan* plan, std::string* error) {
  for (const DamagePlacement& d : placements) {
    PlannedStream* stream = nullptr;
    for (PlannedStream& p : plan->streams)
      if (p.stream.reader == d.reader) stream = &p;
    if (stream == nullptr || d.chunkIndex >= stream->chunks.size()) {
      *error = "damage names chunk " + std::to_string(d.chunkIndex + 1) + " of stream " + std::to_string(d.reader) +
               ", which it does not read";
      return false;
    }
    SampleChunk& c = stream->chunks[d.chunkIndex];
    const int fd = ZrOpenRegular(d.path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    bool ok = fd >= 0;
    if (ok && d.cutTo >= 0) {
      ok = ::ftruncate(fd, d.cutTo) == 0;
    } else if (ok) {
      ok = ::pwrite(fd, d.bytes.data(), d.bytes.size(), static_cast<off_t>(d.offset)) ==
           static_cast<ssize_t>(d.bytes.size());
    }
    const int err = errno;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) {
      *error = "cannot place damage \"" + d.kind + "\" in " + d.path + ": " + ZrOpenFailureText(err);
      return false;
    }
    if (d.cutTo >= 0) {
      stream->bytes += d.cutTo - c.physSize;
      c.physSize = d.cutTo;
    }
    std::printf("Damage     : %s in chunk %llu of stream %llu\n", d.kind.c_str(),
                static_cast<unsigned long long>(c.chunkId), static_cast<unsigned long long>(d.reader));
  }
  return true;
}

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

// Readers some of whose chunk statuses could not be reported: the
// controller fails such a stream, whatever its chunks were found to be.
std::set<uint64_t> ReportFailed() {
  std::set<uint64_t> readers;
  for (const MMPerReaderReportCall& call : MMSimulator::Instance().PerReaderReportCalls())
    if (call.result != 0)
      for (const MMReaderReport& r : call.readers) readers.insert(r.part.m_ullReaderId);
  return readers;
}

std::set<uint64_t> ValidatedOnDevice() {
  std::set<uint64_t> onDevice;
  for (const NasCopyCall& c : NasSimulator::Instance().ValidateCalls())
    if (c.result != 0) onDevice.insert(c.chunkId);
  return onDevice;
}

// The chunks of a stream checked, and how many of them on the device.
std::set<uint64_t> Checked(const Found& f, const PlannedStream& p, const std::set<uint64_t>& onDevice, size_t* nas) {
  std::set<uint64_t> verified = f.good;
  for (const auto& b : f.bad) verified.insert(b.first);
  *nas = 0;
  for (const SampleChunk& c : p.chunks)
    if (onDevice.count(c.chunkId) != 0) {
      verified.insert(c.chunkId);
      ++*nas;
    }
  return verified;
}

}  // namespace

std::map<uint64_t, VerifiedCount> CountVerified(const JobPlan& plan) {
  std::map<uint64_t, Found> found = FoundByReader();
  const std::set<uint64_t> onDevice = ValidatedOnDevice();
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

std::vector<std::string> VerificationSummary(const JobPlan& plan, const std::vector<UncheckedChunks>& unchecked) {
  std::map<uint64_t, Found> found = FoundByReader();
  const std::set<uint64_t> onDevice = ValidatedOnDevice();
  const std::set<uint64_t> unreported = ReportFailed();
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
      std::snprintf(line, sizeof(line), "  validated on the NAS device: %zu", nas);
      lines.push_back(line);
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
    for (const UncheckedChunks& s : unchecked) {
      if (s.reader != p.stream.reader || s.chunks.empty()) continue;
      lines.push_back("  not checked: " + Count(static_cast<long long>(s.chunks.size()), "chunk") + " (" +
                      IdList(s.chunks) + "): " + s.why);
    }
  }
  std::string stored;
  for (uint64_t id : DataMoverSimulator::Instance().BadChunks()) stored += " " + std::to_string(id);
  lines.push_back("Stored bad :" + (stored.empty() ? std::string(" none") : stored));
  return lines;
}

uint64_t SnapshotJobOf(const Scenario& scenario, const ScenarioStream& stream, uint64_t archFileId) {
  const ScenarioCopy* src = scenario.Copy(stream.source);
  if (src == nullptr || src->drivePoolType != kOfflineSnapPoolType) return 0;
  // Generated archive files of a stream are numbered from reader * 1000 + 1.
  const uint64_t index = archFileId > stream.reader * 1000 ? archFileId - stream.reader * 1000 - 1 : archFileId;
  return stream.reader * 100 + 1 + index / scenario.data.archiveFilesPerSnapJob;
}

std::vector<std::string> SnapshotSummary() {
  std::vector<std::string> lines;
  char line[512];
  for (const SnapReplication& r : SnapSimulator::Instance().Replications()) {
    // An archive file is listed once per chunk it spans; it is one volume of
    // the snapshot.
    std::set<int> archFiles;
    for (const SMVolumeInfo& v : r.volumes) archFiles.insert(v.archFileId);
    std::string ids;
    for (int id : archFiles) ids += " " + std::to_string(id);
    std::snprintf(line, sizeof(line), "Snapshot   : primary job %u: archive %s%s -> copy %u, %s", r.snapJobId,
                  archFiles.size() == 1 ? "file" : "files", ids.c_str(), r.copyParam,
                  r.ok ? "replicated" : "replication failed");
    lines.push_back(line);
  }
  if (lines.empty()) lines.push_back("Snapshot   : no replication");
  return lines;
}

const char* const kSynthFullSubclient = "default";

bool PrepareSynthFull(const Scenario& scenario, const std::string& work, const PlannedStream& planned,
                      std::string* error) {
  const ScenarioStream& st = planned.stream;
  if (st.destinations.empty()) {
    *error = "a synthetic-full stream restores into a destination copy";
    return false;
  }
  RestoreSimulator::Instance().SetDestinationCopy(st.reader, st.destinations.front());
  return IndexSampleChunks(CopyMountPath(scenario, work, st.source), planned.chunks, 1, error) == 0;
}

std::map<uint64_t, RestoredCount> CountRestored(const JobPlan& plan) {
  std::map<uint32_t, size_t> restored;
  for (const RestoredObject& r : RestoreSimulator::Instance().Restored()) ++restored[r.archFileId];
  std::map<uint64_t, RestoredCount> counts;
  for (const PlannedStream& p : plan.streams) {
    RestoredCount& c = counts[p.stream.reader];
    std::set<uint32_t> seen;
    for (const SampleChunk& chunk : p.chunks)
      for (const SampleArchFilePart& part : chunk.parts) {
        if (!seen.insert(part.archFileId).second) continue;
        c.restored += restored[part.archFileId];
        c.listed += IndexSimulator::Instance().ObjectCount(part.archFileId);
      }
  }
  return counts;
}

std::vector<std::string> SynthFullSummary(const JobPlan& plan) {
  std::map<uint32_t, size_t> restored;
  for (const RestoredObject& r : RestoreSimulator::Instance().Restored()) ++restored[r.archFileId];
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
