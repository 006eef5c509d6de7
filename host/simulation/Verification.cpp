/*
 * Plans and applies damage to generated chunks, and prepares the snapshot-job numbers and index
 * that other read-back jobs use. PlanDamage replays the generator in memory and reduces each
 * damage to a cut size or a span of bytes. ApplyDamage then makes just those changes on disk and
 * corrects the job plan's sizes, so it must run after the chunk files are written and on a plan
 * whose chunks stand in the generator's order.
 */
#include "host/simulation/Verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>

#include "host/scenario/ScenarioFacts.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/index/SampleIndex.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/sample/SampleDamage.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"

namespace {
const int64_t kOfflineSnapPoolType = 100001;
}  // namespace

namespace {

// What Place changed in `before` to make `after`: a cut, or the span of
// bytes that differ.
void Difference(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                DamagePlacement* p) {
  // A shorter result is recorded as a cut alone; `offset` and `bytes` keep their defaults.
  if (after.size() < before.size()) {
    p->cutTo = static_cast<int64_t>(after.size());
    return;
  }
  // Narrows from both ends to one span, which may include unchanged bytes in between: 10 20 30 40
  // turned into 10 21 30 41 gives offset 1 and bytes 21 30 41. Bytes added past the old end stay
  // in the span.
  size_t first = 0, last = after.size();
  while (first < after.size() && first < before.size() && after[first] == before[first]) ++first;
  while (last > first && last <= before.size() && after[last - 1] == before[last - 1]) --last;
  p->offset = first;
  p->bytes.assign(after.begin() + static_cast<std::ptrdiff_t>(first), after.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace

bool PlanDamage(const Scenario& scenario, const std::string& work, std::vector<DamagePlacement>* placements,
                std::string* error) {
  // Indexed like scenario.damage, so placements keep the scenario's order although the streams are
  // worked through one by one.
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
    // Returned by the callback to end the run early; a positive value keeps it apart from the -1
    // of a failed placement.
    const int kEnough = 1;
    uint32_t index = 0;
    const std::string mountPath = CopyMountPath(scenario, work, st.source);
    const int r = SampleDataGenerator::Describe(
        SampleDataOptionsOf(scenario, st), [&](const SampleChunk& chunk, std::vector<unsigned char>* bytes) {
          // Raised before use because the scenario counts chunks from 1, while chunkIndex counts
          // from 0.
          ++index;
          // In the scenario's order: one may take away the tag of the next.
          for (size_t i : mine) {
            const ScenarioDamage& d = scenario.damage[i];
            if (d.chunk != index) continue;
            // Copied afresh for each damage, so a placement holds only its own change on top of
            // the earlier ones. ApplyDamage has to replay them in the same order.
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
  // A path still empty means the damage was never reached: its chunk number is 0 or past the
  // stream's last chunk, or no stream has its reader.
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
    // O_NOFOLLOW refuses a symbolic link in place of the chunk file, so the damage cannot land in
    // a file elsewhere.
    const int fd = ZrOpenRegular(d.path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    bool ok = fd >= 0;
    if (ok && d.cutTo >= 0) {
      ok = ::ftruncate(fd, d.cutTo) == 0;
    } else if (ok) {
      // A short write counts as failure too, since a partly placed damage is not the one planned.
      ok = ::pwrite(fd, d.bytes.data(), d.bytes.size(), static_cast<off_t>(d.offset)) ==
           static_cast<ssize_t>(d.bytes.size());
    }
    // Saved before close, which may overwrite the errno of the call that failed.
    const int err = errno;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) {
      *error = "cannot place damage \"" + d.kind + "\" in " + d.path + ": " + ZrOpenFailureText(err);
      return false;
    }
    if (d.cutTo >= 0) {
      // The difference is taken from the chunk's present size, so repeated cuts add up: 1000 bytes
      // cut to 600 and then 500 lower the stream's total by 400 and then 100. An overwrite leaves
      // the sizes alone.
      stream->bytes += d.cutTo - c.physSize;
      c.physSize = d.cutTo;
    }
    std::printf("Damage     : %s in chunk %llu of stream %llu\n", d.kind.c_str(),
                static_cast<unsigned long long>(c.chunkId), static_cast<unsigned long long>(d.reader));
    LastLine::Said();
  }
  return true;
}

uint64_t SnapshotJobOf(const Scenario& scenario, const ScenarioStream& stream, uint64_t archFileId) {
  const ScenarioCopy* src = scenario.Copy(stream.source);
  if (src == nullptr || src->drivePoolType != kOfflineSnapPoolType) return 0;
  // Generated archive files of a stream are numbered from reader * 1000 + 1.
  const uint64_t index = archFileId > stream.reader * 1000 ? archFileId - stream.reader * 1000 - 1 : archFileId;
  // With reader 2 and 3 archive files per job, files 2001 to 2003 have indexes 0 to 2 and belong
  // to job 201, and file 2004 starts job 202. archiveFilesPerSnapJob must not be 0, as it is the
  // divisor.
  return stream.reader * 100 + 1 + index / scenario.data.archiveFilesPerSnapJob;
}

const char* const kSynthFullSubclient = "default";

bool PrepareSynthFull(const Scenario& scenario, const std::string& work, const PlannedStream& planned,
                      std::string* error) {
  const ScenarioStream& st = planned.stream;
  if (st.destinations.empty()) {
    *error = "a synthetic-full stream restores into a destination copy";
    return false;
  }
  // Only the first destination is used. It is registered per reader before indexing, and stays
  // registered if indexing fails.
  RestoreSimulator::Instance().SetDestinationCopy(st.reader, st.destinations.front());
  return IndexSampleChunks(CopyMountPath(scenario, work, st.source), planned.chunks, 1, error) == 0;
}
