#include "host/run/DDBVerfSummary.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <sys/stat.h>

#include "AuxCopy/DedupVerfRecords.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/simulation/KeptStore.h"
#include "host/util/IntervalPacer.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrWriteFailures.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/mm/MMSimulator.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"

namespace {

namespace F = ChunkIntegrityFlags;

// Why the content pass found a chunk bad, from its record's flags.
std::string Why(uint32_t flags) {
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

// How far each log file ran before this run's job: a work folder's logs
// outlive a run, and only this run's compactions are its own.
std::map<std::string, long> g_logMarks;
// The chunks a kept store's database already recorded compacted before the
// job: their records keep saying so, but those compactions are not this
// run's.
std::set<uint64_t> g_compactedBefore;

// What each chunk folder of the store's mount path held before the job: per
// container file its size, allocated blocks, inode and modification time. A
// compaction rewrites, shortens, punches or removes container files, so a
// chunk it changed differs here; a chunk whose record says compacted while none of
// its files changed (all its blocks idle and left whole, or nothing the
// compactor could read) was not compacted.
typedef std::map<std::string, std::string> FolderPrint;
std::map<uint64_t, FolderPrint> g_foldersBefore;
// The chunks the store's database held integrity records of before the job
// (a kept store's, of earlier runs): a job that did not end leaves some of
// them as they were.
std::set<uint64_t> g_recordedBefore;
// The chunks the store held compaction hints of before the job: those it
// hands a compaction to compact, and whose hints it clears once one did.
std::set<uint64_t> g_compactableBefore;
// The store's stamp of its last integrity write before the job: the records
// stamped above it are this run's. A verdict of an earlier run stays in a
// kept store until a job renews it, and is no work of a job ended before it
// came to that chunk.
uint64_t g_integrityMark = 0;

// The integrity records of chunk `id` this run's job wrote.
void ThisRunsRecords(SIDBStore& db, uint64_t id, std::vector<CChunkIntegrityRecordCore>* recs) {
  db.GetIntegrityWrittenAfter(id, CChunkIntegrityRecordCore::kAllGroups, g_integrityMark, recs);
}

// Calls fn(chunk id, chunk folder) for every CHUNK_<id> folder of the store's
// mount path, whatever volume folder holds it.
template <typename Fn>
void ForEachStoreChunkFolder(const Scenario& scenario, const std::string& work, Fn fn) {
  if (!scenario.dedupStore.present) return;
  std::error_code ec;
  const std::filesystem::path root = CopyMountPath(scenario, work, scenario.dedupStore.copy);
  for (const auto& vol : std::filesystem::directory_iterator(root, ec)) {
    std::error_code ec2;
    for (const auto& chunk : std::filesystem::directory_iterator(vol.path(), ec2)) {
      const std::string name = chunk.path().filename().string();
      if (name.rfind("CHUNK_", 0) != 0) continue;
      fn(std::strtoull(name.c_str() + 6, nullptr, 10), chunk.path());
    }
  }
}

// `looked`, when given, is called with the count of chunk folders looked at
// so far, after each.
std::map<uint64_t, FolderPrint> ChunkFolders(const Scenario& scenario, const std::string& work,
                                             const std::function<void(size_t)>& looked = nullptr) {
  std::map<uint64_t, FolderPrint> out;
  ForEachStoreChunkFolder(scenario, work, [&out, &looked](uint64_t id, const std::filesystem::path& folder) {
    if (looked) looked(out.size() + 1);
    FolderPrint& print = out[id];
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
      const std::string fileName = file.path().filename().string();
      if (fileName.rfind("SFILE_CONTAINER_", 0) != 0) continue;  // the data, not the index
      struct stat st;
      if (::lstat(file.path().c_str(), &st) != 0) continue;
      char line[160];
      std::snprintf(line, sizeof(line), "%lld %lld %llu %lld.%09ld", (long long)st.st_size, (long long)st.st_blocks,
                    (unsigned long long)st.st_ino, (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
      print[fileName] = line;
    }
  });
  return out;
}

// Chunks whose records say compacted, and those that say data gain.
void CompactedChunks(SIDBStore& db, const std::vector<SIDBChunkRow>& rows, std::set<uint64_t>* compacted,
                     std::set<uint64_t>* dataGain) {
  for (const SIDBChunkRow& row : rows) {
    std::vector<CChunkIntegrityRecordCore> recs;
    db.GetIntegrity(row.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
    for (const CChunkIntegrityRecordCore& r : recs) {
      if (r.m_ullFlags2 & F::kCompacted) compacted->insert(row.chunkId);
      if (dataGain != nullptr && (r.m_ullFlags2 & F::kDataGain)) dataGain->insert(row.chunkId);
    }
  }
}

}  // namespace

void MarkBeforeJob(const Scenario& scenario, const std::string& work) {
  g_compactedBefore.clear();
  g_recordedBefore.clear();
  g_compactableBefore.clear();
  g_integrityMark = 0;
  // A store of tens of thousands of chunks takes seconds to note: told
  // whenever a line is due, as its generation is.
  const auto tell = [&](const std::string& done) {
    if (!LastLine::Due()) return;
    std::printf("Store      : %d: noting what it holds before the job: %s\n", DedupStoreId(scenario), done.c_str());
    LastLine::Said();
  };
  if (IsDDBVerfScenario(scenario)) {
    int code = 0;
    std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
    std::vector<SIDBChunkRow> rows;
    if (db != nullptr) g_integrityMark = db->IntegrityWriteMark();
    if (db != nullptr && db->NextChunks(0xFFFFFFFFu, 0, 1000000, SIDBChunkSelect::kAll, &rows) == 0) {
      size_t read = 0;
      for (const SIDBChunkRow& row : rows) {
        std::vector<CChunkIntegrityRecordCore> recs;
        db->GetIntegrity(row.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
        if (!recs.empty()) g_recordedBefore.insert(row.chunkId);
        if (row.hints != 0) g_compactableBefore.insert(row.chunkId);
        for (const CChunkIntegrityRecordCore& r : recs)
          if (r.m_ullFlags2 & F::kCompacted) g_compactedBefore.insert(row.chunkId);
        tell(std::to_string(++read) + " of " + Count(static_cast<long long>(rows.size()), "chunk") +
             " read in its database");
      }
    }
  }
  g_foldersBefore = ChunkFolders(scenario, work, [&tell](size_t looked) {
    tell(Count(static_cast<long long>(looked), "chunk folder") + " looked at");
  });
  g_logMarks.clear();
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(work + "/logs", ec)) {
    std::error_code sec;
    const uintmax_t size = std::filesystem::file_size(file.path(), sec);
    if (!sec) g_logMarks[file.path().string()] = static_cast<long>(size);
  }
}

// The launch request's store id makes the job a deduplication-database
// verification; without it a type 106 job verifies copies' data.
namespace {

typedef std::vector<std::string> Lines;

void Add(Lines* lines, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(Lines* lines, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  lines->push_back(line);
}

// The checksum pass's verdicts: the chunks whose blocks matched the
// checksum the database holds, and those whose did not.
struct ChecksumVerdicts {
  std::set<uint64_t> good, bad;
  bool Judged(uint64_t id) const { return good.count(id) != 0 || bad.count(id) != 0; }
};

// Adds the verdict chunk `id`'s records hold, if any; either pass's record
// (the checksum pass's verdict joins the content pass's) may hold it.
void AddVerdict(uint64_t id, const std::vector<CChunkIntegrityRecordCore>& recs, ChecksumVerdicts* verdicts) {
  for (const CChunkIntegrityRecordCore& r : recs) {
    if (!(r.m_uFlags & (F::kChecksumPass | F::kValidated))) continue;
    if (r.m_uFlags & F::kChecksumGood) verdicts->good.insert(id);
    if (r.m_uFlags & F::kChecksumMismatch) verdicts->bad.insert(id);
  }
}

// Whether the phase's summary tells phase 1's work.
bool TellsPhaseOne(const Scenario& scenario) {
  const int phase = TokenPhase(scenario.job.token);
  return phase <= 1 || phase > 4;
}

// Phase 1: chunks verified by the content pass, found bad and why, in use,
// and revalidated by the checksum pass, by the records this run's job wrote.
// `note`, when not empty, follows both lines: why they are the database's
// records rather than this run's verdicts (all of them are counted then).
// What phase 1 found of chunk `row` by its records (this run's, or with
// `all` the database's): whether either pass verified it, whether a backup
// had it in use, and why it is bad (empty: not bad). The checksum verdict
// joins the record of every range of container files, so records are not
// chunks.
std::string ChunkFinding(SIDBStore& db, const SIDBChunkRow& row, bool all, bool* verified, bool* inUse,
                         ChecksumVerdicts* verdicts) {
  std::vector<CChunkIntegrityRecordCore> recs;
  if (all)
    db.GetIntegrity(row.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
  else
    ThisRunsRecords(db, row.chunkId, &recs);
  AddVerdict(row.chunkId, recs, verdicts);
  *verified = *inUse = false;
  std::string bad;
  // Either pass shows that the chunk was verified.
  for (const CChunkIntegrityRecordCore& r : recs) {
    if (!(r.m_uFlags & (F::kChecksumPass | F::kValidated))) continue;
    *verified = true;
    const std::string why = Why(r.m_uFlags);
    if (!why.empty()) bad = why;
    if (r.m_uFlags & F::kInUse) *inUse = true;
  }
  // The database's mark of a bad chunk outlives the run that found it: by
  // this run's records, it counts only for a chunk this run's job verified.
  if (row.flags & SIDBChunkRow::kBad && bad.empty() && (*verified || all)) bad = "bad in the database";
  return bad;
}

void VerifiedLines(SIDBStore& db, const std::vector<SIDBChunkRow>& rows, const std::string& note, Lines* lines) {
  uint64_t verified = 0;
  std::map<uint64_t, std::string> bad;
  std::set<uint64_t> inUseIds;
  ChecksumVerdicts verdicts;
  const std::set<uint64_t>& goodIds = verdicts.good;
  const std::set<uint64_t>& revalBadIds = verdicts.bad;
  for (const SIDBChunkRow& row : rows) {
    bool content = false, inUse = false;
    const std::string why = ChunkFinding(db, row, !note.empty(), &content, &inUse, &verdicts);
    if (!why.empty()) bad[row.chunkId] = why;
    if (inUse) inUseIds.insert(row.chunkId);
    if (content) ++verified;
  }
  // A chunk a backup was writing to when the pass came to it is left for a
  // later verification.
  Add(lines, "Verified   : %s, %zu found bad, %zu in use by a backup and not checked%s",
      Count((long long)verified, "chunk").c_str(), bad.size(), inUseIds.size(),
      note.empty() ? "" : (" (" + note + ")").c_str());
  for (const auto& b : bad) Add(lines, "  bad chunk %llu: %s", (unsigned long long)b.first, b.second.c_str());
  if (!inUseIds.empty()) Add(lines, "  in use: %s", IdList(inUseIds).c_str());
  // The checksum pass compares each chunk's checksum of its blocks with the
  // one the database holds; chunks it did not judge are named.
  std::set<uint64_t> notRevalidated;
  for (const SIDBChunkRow& row : rows)
    if (!verdicts.Judged(row.chunkId)) notRevalidated.insert(row.chunkId);
  std::string bads;
  if (!revalBadIds.empty()) bads = std::string(" (") + (revalBadIds.size() == 1 ? "chunk " : "chunks ") + IdList(revalBadIds) + ")";
  std::string skipped;
  if (!notRevalidated.empty()) skipped = "; not revalidated: " + IdList(notRevalidated);
  const size_t judged = goodIds.size() + revalBadIds.size();
  Add(lines, "Revalidated: %zu of %s by %s checksum: %zu good, %zu bad%s%s%s", judged,
      Count((long long)rows.size(), "chunk").c_str(), judged == 1 ? "its" : "their", goodIds.size(), revalBadIds.size(),
      bads.c_str(), skipped.c_str(), note.empty() ? "" : " (the database's records, as above)");
}

// Phase 3: chunk folders on the store's mount path this run's job recorded as
// possible orphans (flags2 0x4).
void OrphanLines(const Scenario& scenario, const std::string& work, SIDBStore& db, Lines* lines) {
  std::set<uint64_t> orphans;
  // A look in the database for each chunk folder: tens of seconds for
  // 100,000 on a busy machine, told every 5 s.
  IntervalPacer pacer(LastLine::kLineSeconds);
  const double start = LastLine::Now();
  size_t looked = 0;
  ForEachStoreChunkFolder(scenario, work, [&](uint64_t id, const std::filesystem::path&) {
    if (pacer.Due(LastLine::Now() - start)) {
      std::printf("Store      : %d: looking up the chunk folders its job found orphaned: %s looked up\n",
                  DedupStoreId(scenario), Count(static_cast<long long>(looked), "chunk folder").c_str());
      std::fflush(stdout);
    }
    ++looked;
    std::vector<CChunkIntegrityRecordCore> recs;
    ThisRunsRecords(db, id, &recs);
    for (const CChunkIntegrityRecordCore& r : recs)
      if (r.m_ullFlags2 & F::kMayBeOrphan) orphans.insert(id);
  });
  Add(lines, "Orphans    : %s the media manager does not know (%s)",
      Count((long long)orphans.size(), "chunk folder").c_str(), IdList(orphans).c_str());
}

// Calls fn(line) for every line the work folder's logs got in this run.
template <typename Fn>
void ForEachNewLogLine(const std::string& work, Fn fn) {
  std::error_code lec;
  for (const auto& file : std::filesystem::directory_iterator(work + "/logs", lec)) {
    // Anything else in the folder (a FIFO would hold the run in open()) is
    // no log of the system's.
    FILE* f = ZrOpenRegularStream(file.path().string());
    if (f == nullptr) continue;
    // A log shorter than its mark was rotated: all of it is new.
    auto mark = g_logMarks.find(file.path().string());
    std::error_code sec;
    const uintmax_t size = std::filesystem::file_size(file.path(), sec);
    if (mark != g_logMarks.end() && !sec && size >= static_cast<uintmax_t>(mark->second))
      std::fseek(f, mark->second, SEEK_SET);
    char text[4096];
    while (std::fgets(text, sizeof(text), f) != nullptr) fn(text);
    std::fclose(f);
  }
}

// The compactor's log lines of this run: containers compacted, bytes freed.
void CompactedContainers(const std::string& work, uint64_t* containers, uint64_t* freed) {
  ForEachNewLogLine(work, [&](const char* text) {
    const char* at = std::strstr(text, "Compacted SFILE [");
    const char* space = at != nullptr ? std::strstr(at, "Freed space [") : nullptr;
    if (space == nullptr) return;
    ++*containers;
    *freed += std::strtoull(space + 13, nullptr, 10);
  });
}

// What the coordinator logged of the store's compaction counts when the
// phase's streams had ended, which it decides the job's completion and a
// compaction's status by.
struct CompactionCounts {
  bool read = false;        // the counts line was found
  bool unreadable = false;  // the store could not tell them
  unsigned long long compactable = 0, compacted = 0, dataGain = 0;
  bool toleranceRead = false;  // the tolerance line was found
  bool toleranceSet = false;   // read from the setting (else none is tolerated)
  double tolerance = 0.0;      // the factor; -1: the setting is above 100
};

CompactionCounts ReadCompactionCounts(const std::string& work) {
  CompactionCounts c;
  ForEachNewLogLine(work, [&c](const char* text) {
    unsigned long long a = 0, b = 0, d = 0;
    if (const char* at = std::strstr(text, "Compactable chunk count ["))
      if (std::sscanf(at, "Compactable chunk count [%llu]. Compacted chunk count [%llu]. Data gain chunk count [%llu].", &a,
                      &b, &d) == 3) {
        c.read = true;
        c.compactable = a;
        c.compacted = b;
        c.dataGain = d;
      }
    if (std::strstr(text, "Unable to find if DDB has compactable chunks") != nullptr) c.unreadable = true;
    double f = 0.0;
    if (const char* at = std::strstr(text, "Defrag data gain tolerance factor ["))
      if (std::sscanf(at, "Defrag data gain tolerance factor [%lf]", &f) == 1) {
        c.toleranceRead = c.toleranceSet = true;
        c.tolerance = f;
      }
    if (std::strstr(text, "Failed to get MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT") != nullptr) {
      c.toleranceRead = true;
      c.toleranceSet = false;
      c.tolerance = 0.0;
    }
  });
  return c;
}

// Why a compaction ended with status 2 or 3, by the counts the status was
// decided by; empty when they do not explain it.
// `writesFailed`: the platform could not make some of the job's writes
// (named under "Not written"), which is then why nothing was compacted.
std::string CompactionStatusWhy(const CompactionCounts& c, int status, bool writesFailed) {
  if (c.unreadable) return "the store's compaction counts could not be read";
  if (!c.read) return "";
  // The count the store reports is what it could record: with its own
  // writes failing it may report none compactable, which is no reason.
  if (status == 2 && c.compacted == 0 && writesFailed)
    return "nothing compacted: writes of the compaction failed (Not written, below), " +
           (c.compactable > 0 ? "of " + Count((long long)c.compactable, "compactable chunk") + " none was compacted"
                              : std::string("and the store reports no chunk compactable"));
  if (status == 2 && c.compacted == 0)
    return "nothing compacted: the store counts 0 chunks compacted, of " + Count((long long)c.compactable, "compactable chunk");
  if (status != 3) return "";
  if (c.compacted < c.compactable && c.compacted < 0.9 * c.compactable && c.compactable >= 10)
    return "too little compacted: the store counts " + std::to_string(c.compacted) + " of its " +
           Count((long long)c.compactable, "compactable chunk") + " compacted, fewer than 90% of them";
  if (!c.toleranceRead) return "";
  std::string tolerance;
  const char* setting = "MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT";
  if (!c.toleranceSet)
    tolerance = std::string("none, as the setting ") + setting + " could not be read";
  else if (c.tolerance < 0)
    tolerance = std::string("none, as the setting ") + setting + " is above 100";
  else
    tolerance = std::to_string(static_cast<int>(c.tolerance * 100 + 0.5)) + "% of them (" + setting + ")";
  return "data gain above the tolerance: the store counts " + std::to_string(c.dataGain) + " of its " +
         Count((long long)c.compactable, "compactable chunk") + " with data gain, and tolerates " + tolerance;
}

// Phase 4: chunks whose record says compacted (flags2 0x1), and the bytes
// the compactor freed.
// A phase that ended with status 2 or 3 says why.
void CompactionLines(const Scenario& scenario, const std::string& work, SIDBStore& db,
                     const std::vector<SIDBChunkRow>& rows, int status, Lines* lines) {
  std::set<uint64_t> compacted, dataGain;
  CompactedChunks(db, rows, &compacted, &dataGain);
  for (uint64_t id : g_compactedBefore) {
    compacted.erase(id);
    dataGain.erase(id);
  }
  const std::map<uint64_t, FolderPrint> after = ChunkFolders(scenario, work);
  for (auto it = compacted.begin(); it != compacted.end();) {
    auto before = g_foldersBefore.find(*it);
    auto now = after.find(*it);
    const bool changed = before == g_foldersBefore.end() || now == after.end() || before->second != now->second;
    it = changed ? std::next(it) : compacted.erase(it);
  }
  uint64_t containers = 0, freed = 0;
  CompactedContainers(work, &containers, &freed);
  Add(lines, "Compaction : %s compacted (%s), %s, %s freed%s", Count((long long)compacted.size(), "chunk").c_str(),
      IdList(compacted).c_str(), Count((long long)containers, "container").c_str(),
      Count((long long)freed, "byte").c_str(),
      dataGain.empty() ? "" : (", data gain in " + IdList(dataGain)).c_str());
  if (status != 2 && status != 3) return;
  const std::string why =
      CompactionStatusWhy(ReadCompactionCounts(work), status, ZrWriteFailures::Instance().Count() != 0);
  if (!why.empty()) Add(lines, "Status     : %d, %s", status, why.c_str());
}

// Phase 2: what phase 1 recorded of each chunk phase 2 found bad, which is
// what the chunk cache judged its blocks by.
void PhaseTwoLines(SIDBStore& db, Lines* lines) {
  std::set<uint64_t> bad;
  for (const MMPerReaderReportCall& call : MMSimulator::Instance().PerReaderReportCalls())
    for (const MMReaderReport& r : call.readers)
      for (const AM_ChunkHandler_VolChunkMsg& st : r.statuses)
        if (st.errorCode != 0) bad.insert(st.chunkId);
  for (uint64_t id : bad) {
    std::vector<CChunkIntegrityRecordCore> recs;
    db.GetIntegrity(id, CChunkIntegrityRecordCore::kAllGroups, &recs);
    std::string why;
    for (const CChunkIntegrityRecordCore& r : recs) why += (why.empty() ? "" : ", ") + Why(r.m_uFlags);
    if (recs.empty()) why = "no record: the chunk was not verified";
    else if (why.empty()) why = "sound";
    Add(lines, "  chunk %llu in phase 1: %s", (unsigned long long)id, why.c_str());
  }
}

}  // namespace

std::string JobCompleteWhy(const Scenario& scenario, const std::string& work) {
  const int phase = TokenPhase(scenario.job.token);
  const CompactionCounts c = ReadCompactionCounts(work);
  if ((phase == 1 || phase == 3) && c.read && c.compactable == 0) return "nothing to compact";
  if (phase == 1 && !FlagsAskForAPhaseAfterOne(scenario.job.flags)) {
    char flags[32];
    std::snprintf(flags, sizeof(flags), "0x%llX", (unsigned long long)scenario.job.flags);
    return std::string("the job's flags (") + flags + ") ask for no phase after it";
  }
  if (phase == 4) return "a compaction is the job's last phase";
  return "";
}

size_t ChunksNotRevalidated(const Scenario& scenario, size_t* total) {
  *total = 0;
  if (!TellsPhaseOne(scenario)) return 0;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  std::vector<SIDBChunkRow> rows;
  if (db == nullptr || db->NextChunks(0xFFFFFFFFu, 0, 1000000, SIDBChunkSelect::kAll, &rows) != 0) return 0;
  ChecksumVerdicts verdicts;
  size_t left = 0;
  for (const SIDBChunkRow& row : rows) {
    std::vector<CChunkIntegrityRecordCore> recs;
    ThisRunsRecords(*db, row.chunkId, &recs);
    AddVerdict(row.chunkId, recs, &verdicts);
    if (!verdicts.Judged(row.chunkId)) ++left;
  }
  *total = rows.size();
  return left;
}

std::vector<uint64_t> ChunksFoundBadInPhaseOne(const Scenario& scenario, size_t* total) {
  *total = 0;
  std::vector<uint64_t> bad;
  if (!TellsPhaseOne(scenario)) return bad;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  std::vector<SIDBChunkRow> rows;
  if (db == nullptr || db->NextChunks(0xFFFFFFFFu, 0, 1000000, SIDBChunkSelect::kAll, &rows) != 0) return bad;
  ChecksumVerdicts verdicts;
  for (const SIDBChunkRow& row : rows) {
    bool verified = false, inUse = false;
    if (!ChunkFinding(*db, row, false, &verified, &inUse, &verdicts).empty()) bad.push_back(row.chunkId);
  }
  *total = rows.size();
  return bad;
}

bool RecordPhaseOneEnded(const Scenario& scenario, std::string* error) {
  if (!IsDDBVerfScenario(scenario) || TokenPhase(scenario.job.token) != 1) return true;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  if (db != nullptr) code = db->MarkPhaseOneEnded(static_cast<uint64_t>(scenario.job.id));
  if (db != nullptr && code == 0) return true;
  *error = "Store      : " + std::to_string(DedupStoreId(scenario)) +
           ": the mark that this phase 1 ended with every stream done could not be written to its database (" +
           (db == nullptr ? "it cannot be opened, " : "") + std::to_string(code) +
           "): a later run's phase 2 over the store is refused until a phase 1 over it marks it";
  return false;
}

size_t ChunksNotCompacted(const Scenario& scenario, size_t* total) {
  *total = 0;
  if (TokenPhase(scenario.job.token) != 4 || (scenario.job.flags & 0x8) == 0) return 0;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  std::vector<SIDBChunkRow> rows;
  if (db == nullptr || db->NextChunks(0xFFFFFFFFu, 0, 1000000, SIDBChunkSelect::kCompactable, &rows) != 0) return 0;
  size_t left = 0;
  for (const SIDBChunkRow& row : rows) left += g_compactableBefore.count(row.chunkId);
  *total = g_compactableBefore.size();
  return left;
}

size_t OrphansNotFound(const Scenario& scenario, const std::string& work, size_t* total) {
  *total = 0;
  if (TokenPhase(scenario.job.token) != 3 || (scenario.job.flags & 0x8) == 0) return 0;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  if (db == nullptr) return 0;
  size_t left = 0;
  ForEachStoreChunkFolder(scenario, work, [&](uint64_t id, const std::filesystem::path&) {
    if (StoreInfoSimulator::Instance().ChunkKnown(id)) return;
    ++*total;
    std::vector<CChunkIntegrityRecordCore> recs;
    ThisRunsRecords(*db, id, &recs);
    bool found = false;
    for (const CChunkIntegrityRecordCore& r : recs) found = found || (r.m_ullFlags2 & F::kMayBeOrphan) != 0;
    left += found ? 0 : 1;
  });
  return left;
}

std::vector<std::string> DDBVerfSummaryLines(const Scenario& scenario, const std::string& work,
                                             const JobOutcome& outcome) {
  Lines lines;
  const int storeId = DedupStoreId(scenario);
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(storeId, &code);
  if (db == nullptr) {
    Add(&lines, "Store      : %d cannot be opened (%d)", storeId, code);
    return lines;
  }
  std::vector<SIDBChunkRow> rows;
  db->NextChunks(0xFFFFFFFFu, 0, 1000000, SIDBChunkSelect::kAll, &rows);
  uint64_t blocks = 0;
  for (const SIDBChunkRow& row : rows) blocks += row.blockCount;
  // The store id follows the label, so that the column holds for the longest
  // one a scenario may give (2147483647).
  Add(&lines, "Store      : %d: %s in the database, %s", storeId, Count((long long)rows.size(), "chunk").c_str(),
      Count((long long)blocks, "block").c_str());
  // Each phase tells its own work: the database of a kept store holds what
  // earlier phases wrote as well.
  const int phase = TokenPhase(scenario.job.token);
  const bool every = phase < 1 || phase > 4;
  const std::string refused = PhaseRefusedByFlags(phase, scenario.job.flags);
  if (!refused.empty())
    Add(&lines, "Refused    : %s, and the job's flags are 0x%llX", refused.c_str(), (unsigned long long)scenario.job.flags);
  // A job that did not end, or whose streams did not all end well, left
  // records of earlier runs as they were.
  std::string note;
  bool allEnded = !outcome.streams.empty();
  for (const StreamOutcome& st : outcome.streams) allEnded = allEnded && st.Ended() && !st.EndedFailed();
  size_t heldBefore = 0;
  for (const SIDBChunkRow& row : rows) heldBefore += g_recordedBefore.count(row.chunkId);
  if (heldBefore != 0 && (outcome.timedOut || !allEnded))
    note = std::string("the database's records: ") +
           (outcome.timedOut ? "the job did not end" : "not every stream of the job ended with success") + ", and " +
           std::to_string(heldBefore) + " of its " + Count((long long)rows.size(), "chunk") +
           " had records of earlier runs";
  if (TellsPhaseOne(scenario)) VerifiedLines(*db, rows, note, &lines);
  if (phase == 2) PhaseTwoLines(*db, &lines);
  if (every || phase == 3) OrphanLines(scenario, work, *db, &lines);
  if (every || phase == 4) CompactionLines(scenario, work, *db, rows, outcome.phaseResult, &lines);
  // Each stream's pass sends the chunks it found bad as a list of its own,
  // so the lists follow which stream drew which chunk; the checksum pass
  // reports again the chunks the database already holds as bad.
  std::map<uint64_t, int> sent;
  for (const BadChunkSimulator::Sent& s : BadChunkSimulator::Instance().Records()) ++sent[s.info.ullChunkId];
  std::set<uint64_t> ids, again;
  for (const auto& c : sent) {
    ids.insert(c.first);
    if (c.second > 1) again.insert(c.first);
  }
  const BadChunkSimulator& bad = BadChunkSimulator::Instance();
  if (bad.RecordsStored() == 0) {
    Add(&lines, "Media mgr  : 0 bad-chunk records: no bad-chunk list was sent");
    return lines;
  }
  Add(&lines, "Media mgr  : %s in %s, for %s %s%s",
      Count((long long)bad.RecordsStored(), "bad-chunk record").c_str(), Count((long long)bad.ListsStored(), "list").c_str(),
      ids.size() == 1 ? "chunk" : "chunks", IdList(ids).c_str(), again.empty() ? "" : (" (reported more than once: " + IdList(again) + ")").c_str());
  return lines;
}
