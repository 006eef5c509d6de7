/*
 * Builds the text report of a store verification by gathering what several places hold after the
 * job. Chunk rows and their integrity records give the verified, bad, revalidated and compacted
 * figures; chunk folders on the mount path lead to the orphan records; the log files give the
 * bytes freed; the bad-chunk simulator gives what was sent. Ids are collected in ordered sets, so
 * a chunk is listed once however many records name it.
 */
#include "host/VerfSummary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "AuxCopy/DedupVerfRecords.h"
#include "host/SimulatorSetup.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"

namespace {

namespace F = ChunkIntegrityFlags;

// The store's own id wins over the job's; 0 counts as not set, so a scenario without either yields
// 0.
int StoreIdOf(const Scenario& s) {
  return s.dedupStore.present && s.dedupStore.storeId != 0 ? s.dedupStore.storeId : static_cast<int>(s.job.storeId);
}

// Why the content pass found a chunk bad, from its record's flags.
std::string Why(uint32_t flags) {
  // Stays empty when none of the bits below is set, which the caller reads as "not bad". Several
  // set bits are joined in the order of the calls, for example "bad index file, checksum does not
  // match the database".
  std::string why;
  auto add = [&](uint32_t bit, const char* text) {
    if (!(flags & bit)) return;
    if (!why.empty()) why += ", ";
    why += text;
  };
  add(F::kContainerBad, "bad container contents");
  add(F::kContainerMissing, "container file missing");
  add(F::kChunkFolderMissing, "chunk folder missing");
  add(F::kIndexBad, "bad index file");
  add(F::kMountPathInvalid, "mount path invalid or offline");
  add(F::kChecksumMismatch, "checksum does not match the database");
  return why;
}

// Ids come out ascending and separated by spaces: {12, 3} gives "3 12", an empty set gives "none".
std::string IdList(const std::set<uint64_t>& ids) {
  std::string s;
  for (uint64_t id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
  return s.empty() ? "none" : s;
}

}  // namespace

bool IsDDBVerfScenario(const Scenario& scenario) { return scenario.job.type == 106 && StoreIdOf(scenario) != 0; }

// atoi stops at the second colon, so "7:2:1" gives 2. A token without a colon gives 0.
int TokenPhase(const std::string& token) {
  size_t colon = token.find(':');
  return colon == std::string::npos ? 0 : std::atoi(token.c_str() + colon + 1);
}

// When the store does not open, the result is a single line with the error code, since the later
// sections need the database.
std::vector<std::string> DDBVerfSummaryLines(const Scenario& scenario, const std::string& work) {
  std::vector<std::string> lines;
  char line[1024];
  const int storeId = StoreIdOf(scenario);
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(storeId, &code);
  if (db == nullptr) {
    std::snprintf(line, sizeof(line), "Store      : %d cannot be opened (%d)", storeId, code);
    lines.push_back(line);
    return lines;
  }
  // Read once and walked twice: here for the verification totals, further down for compaction.
  std::vector<SIDBChunkRow> rows;
  db->NextChunks(0xFFFFFFFFu, 0, 1000000, SIDBChunkSelect::kAll, &rows);
  uint64_t verified = 0, blocks = 0, inUse = 0, good = 0, revalBad = 0;
  // Keyed by chunk, so a chunk counts as bad once; a later record's reason replaces an earlier
  // one.
  std::map<uint64_t, std::string> bad;
  std::set<uint64_t> inUseIds, revalBadIds;
  for (const SIDBChunkRow& row : rows) {
    std::vector<CChunkIntegrityRecordCore> recs;
    db->GetIntegrity(row.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
    bool content = false;
    // A chunk's content record gives way to its checksum record: either
    // shows that the chunk was verified.
    for (const CChunkIntegrityRecordCore& r : recs) {
      if (r.m_uFlags & (F::kChecksumPass | F::kValidated)) content = true;
      // A checksum record is settled here and skips the content test below, so its flags are not
      // judged twice. `good` and `revalBad` count records, whereas the id sets hold distinct
      // chunks.
      if (r.m_uFlags & F::kChecksumPass) {
        if (r.m_uFlags & F::kChecksumGood) ++good;
        if (r.m_uFlags & F::kChecksumMismatch) {
          ++revalBad;
          revalBadIds.insert(row.chunkId);
          bad[row.chunkId] = Why(r.m_uFlags);
        }
        if (r.m_uFlags & F::kInUse) inUseIds.insert(row.chunkId);
        continue;
      }
      // A record with neither pass flag says nothing about verification, so even its in-use flag
      // is ignored.
      if (!(r.m_uFlags & F::kValidated)) continue;
      const std::string why = Why(r.m_uFlags);
      if (!why.empty()) bad[row.chunkId] = why;
      if (r.m_uFlags & F::kInUse) inUseIds.insert(row.chunkId);
    }
    if (content) ++verified;
    // The row's own flag is only a fallback, so that a more precise reason from a record is kept.
    // A flagged chunk without records is listed as bad but not as verified, so the bad count can
    // exceed the verified one.
    if (row.flags & SIDBChunkRow::kBad && bad.count(row.chunkId) == 0) bad[row.chunkId] = "bad in the database";
    blocks += row.blockCount;
  }
  inUse = inUseIds.size();
  std::snprintf(line, sizeof(line), "Store %-5d: %zu chunks in the database, %llu blocks", storeId, rows.size(),
                (unsigned long long)blocks);
  lines.push_back(line);
  std::snprintf(line, sizeof(line), "Verified   : %llu chunks, %zu bad, %llu in use",
                (unsigned long long)verified, bad.size(), (unsigned long long)inUse);
  lines.push_back(line);
  for (const auto& b : bad) {
    std::snprintf(line, sizeof(line), "  bad chunk %llu: %s", (unsigned long long)b.first, b.second.c_str());
    lines.push_back(line);
  }
  if (inUse != 0) {
    std::snprintf(line, sizeof(line), "  in use: %s", IdList(inUseIds).c_str());
    lines.push_back(line);
  }
  std::snprintf(line, sizeof(line), "Revalidated: %llu good, %llu bad (%s)", (unsigned long long)good,
                (unsigned long long)revalBad, IdList(revalBadIds).c_str());
  lines.push_back(line);
  // Orphans: chunk folders on the store's mount path recorded as possible
  // orphans (flags2 0x4).
  std::set<uint64_t> orphans;
  // The search starts from the folders, not from `rows`, so a folder whose chunk has no row can
  // still be matched to its integrity record.
  if (scenario.dedupStore.present) {
    std::error_code ec;
    const std::filesystem::path root = CopyMountPath(scenario, work, scenario.dedupStore.copy);
    // With the error code, a root that cannot be opened gives an empty loop, and so no orphans,
    // instead of an exception.
    for (const auto& vol : std::filesystem::directory_iterator(root, ec)) {
      std::error_code ec2;
      // An entry of the root that is not a folder likewise gives an empty loop.
      for (const auto& chunk : std::filesystem::directory_iterator(vol.path(), ec2)) {
        const std::string name = chunk.path().filename().string();
        if (name.rfind("CHUNK_", 0) != 0) continue;
        // 6 is the length of "CHUNK_": "CHUNK_123" gives 123. Parsing stops at the first character
        // that is not a digit.
        const uint64_t id = std::strtoull(name.c_str() + 6, nullptr, 10);
        std::vector<CChunkIntegrityRecordCore> recs;
        db->GetIntegrity(id, CChunkIntegrityRecordCore::kAllGroups, &recs);
        for (const CChunkIntegrityRecordCore& r : recs)
          if (r.m_ullFlags2 & F::kMayBeOrphan) orphans.insert(id);
      }
    }
  }
  std::snprintf(line, sizeof(line), "Orphans    : %zu chunk folders the media manager does not know (%s)",
                orphans.size(), IdList(orphans).c_str());
  lines.push_back(line);
  // Compaction: chunks whose record says compacted (flags2 0x1), and the
  // bytes the compactor freed (each compacted container's log line).
  std::set<uint64_t> compacted, dataGain;
  for (const SIDBChunkRow& row : rows) {
    std::vector<CChunkIntegrityRecordCore> recs;
    db->GetIntegrity(row.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
    for (const CChunkIntegrityRecordCore& r : recs) {
      // The two flags are tested independently, so a chunk may appear in either list or in both.
      if (r.m_ullFlags2 & F::kCompacted) compacted.insert(row.chunkId);
      if (r.m_ullFlags2 & F::kDataGain) dataGain.insert(row.chunkId);
    }
  }
  uint64_t containers = 0, freed = 0;
  std::error_code lec;
  for (const auto& file : std::filesystem::directory_iterator(work + "/logs", lec)) {
    FILE* f = std::fopen(file.path().c_str(), "r");
    if (f == nullptr) continue;
    char text[4096];
    while (std::fgets(text, sizeof(text), f) != nullptr) {
      const char* at = std::strstr(text, "Compacted SFILE [");
      // The second search starts at the first match, so a line counts only when the freed size
      // follows the container's text.
      const char* space = at != nullptr ? std::strstr(at, "Freed space [") : nullptr;
      if (space == nullptr) continue;
      ++containers;
      // 13 is the length of "Freed space [", so "Freed space [4096]" adds 4096.
      freed += std::strtoull(space + 13, nullptr, 10);
    }
    std::fclose(f);
  }
  // The temporary string behind the data-gain text lives until the end of this whole statement, so
  // its c_str() stays valid during the call.
  std::snprintf(line, sizeof(line), "Compaction : %zu chunks compacted (%s), %llu containers, %llu bytes freed%s",
                compacted.size(), IdList(compacted).c_str(), (unsigned long long)containers,
                (unsigned long long)freed, dataGain.empty() ? "" : (", data gain in " + IdList(dataGain)).c_str());
  lines.push_back(line);
  std::set<uint64_t> sent;
  // The totals printed below come from the simulator's own counters; this set only supplies the
  // distinct chunk ids, which can be fewer than the records.
  for (const BadChunkSimulator::Sent& s : BadChunkSimulator::Instance().Records()) sent.insert(s.info.ullChunkId);
  std::snprintf(line, sizeof(line), "Media mgr  : %llu bad-chunk records in %llu lists, chunks %s",
                (unsigned long long)BadChunkSimulator::Instance().RecordsStored(),
                (unsigned long long)BadChunkSimulator::Instance().ListsStored(), IdList(sent).c_str());
  lines.push_back(line);
  return lines;
}
