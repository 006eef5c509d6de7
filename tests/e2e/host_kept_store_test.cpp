// The host program over a deduplicated store that outlives its run: a later
// run works on the store and database an earlier one left (a rebuilt
// database, compacted containers), the phases of a verification run in order
// in one command, and phase 2 reads the store's chunks through the data
// verification worker with the phase's shared chunk cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/platform/MemoryCap.h"

namespace e2e {
namespace {

class HostKeptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-e2e-kept-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_work = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_work, ec);
  }
  static std::string Example(const std::string& name) { return std::string(ZR_SOURCE_DIR) + "/examples/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // `text` with each (from, to) replaced once; the test fails when one is
  // not there.
  static std::string Edit(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& e : edits) {
      const size_t at = text.find(e.first);
      EXPECT_NE(std::string::npos, at) << e.first;
      if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
    }
    return text;
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = m_work + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Every line of `want` is in the output.
  static void ExpectLines(const HostRun& r, const std::vector<std::string>& want) {
    for (const std::string& w : want) EXPECT_NE(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
  }

  // The folder of chunk `id` under `mountPath`, whatever volume holds it
  // (empty when there is none).
  static std::string ChunkFolder(const std::string& mountPath, uint64_t id) {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(mountPath, ec))
      if (f.path().filename() == "CHUNK_" + std::to_string(id)) return f.path().string();
    return std::string();
  }

  // Every log file under `folder`, one after another.
  static std::string LogText(const std::string& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) text += Read(f.path().string());
    return text;
  }

  std::string m_work;
};

// A store whose database was lost and rebuilt by a reconstruction is
// verified again by phase 1 over the same work folder: every chunk is in the
// rebuilt database, no chunk is bad and every checksum revalidates good.
TEST_F(HostKeptStoreTest, ASecondVerificationOfTheRebuiltStoreFindsItSound) {
  const std::string work = m_work + "/run";
  HostRun rebuild = RunHost(Example("kept-store-1-reconstruction.json"), work);
  ASSERT_EQ(0, rebuild.exitCode) << rebuild.output;
  ExpectLines(rebuild, {"Store      : 5 generated", "chunks processed 12, chunks failed 0",
                        "480 of the store's 480 records rebuilt as they were, 0 missing"});
  HostRun verify = RunHost(Example("kept-store-2-verification.json"), work);
  EXPECT_EQ(0, verify.exitCode) << verify.output;
  // The plan works the kept store out again, and its database is copied
  // before the job: both can take long, and are said.
  ExpectLines(verify, {"Planning   : store 5, kept as earlier runs left it: working out its 4 volumes of 3 chunks, 2 "
                       "containers of 20 blocks each, from the options it was generated with\n",
                       "Set aside  : a copy of store 5's database, ",
                       "Store      : 5 kept as an earlier run left it", "Store      : 5: 12 chunks in the database, 480 blocks",
                       "Verified   : 12 chunks, 0 found bad, 0 in use", "Revalidated: 12 of 12 chunks by their checksum: 12 good, 0 bad\n",
                       "Media mgr  : 0 bad-chunk records: no bad-chunk list was sent", "Result     : job succeeded"});
  EXPECT_EQ(std::string::npos, verify.output.find("bad chunk")) << verify.output;
  // Neither job reads chunks through a data mover's chunk list: their own
  // lines tell their work, not a count of chunks read.
  for (const HostRun* r : {&rebuild, &verify}) {
    EXPECT_EQ(std::string::npos, r->output.find("chunks read")) << r->output;
    EXPECT_NE(std::string::npos, r->output.find("Time       : ")) << r->output;
  }
}

// Metadata files damaged after a first rebuild: one cut where a link ends,
// one cut right after its header, one with a byte of a link flipped, one grown
// to gigabytes (sparse). A rebuild over them fails exactly those chunks and
// rebuilds every other one exactly, into an emptied database (counting this
// run's records only) and into a lost one; a verification then finds every
// other chunk sound and none of the damaged ones (bad, or unknown where
// nothing of it came back). Damage asked of kept files is refused.
TEST_F(HostKeptStoreTest, DamagedMetaDataFilesFailOnlyTheirChunks) {
  const std::string work = m_work + "/run";
  ASSERT_EQ(0, RunHost(Example("kept-store-1-reconstruction.json"), work).exitCode);
  const uint64_t link = 96 + 208, header = 512;
  auto meta = [&](int volume, int chunk) {
    return work + "/mp-dedup/V_" + std::to_string(volume) + "/CHUNK_" + std::to_string(chunk) + "/CHUNK_META_DATA_" +
           std::to_string(chunk);
  };
  std::filesystem::resize_file(meta(11, 1), header + 30 * link);  // 30 of its 40 links
  std::filesystem::resize_file(meta(12, 5), header);
  {
    std::fstream f(meta(13, 8), std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(header + 7 * link + 150));
    const char byte = static_cast<char>(f.get() ^ 0xff);
    f.seekp(static_cast<std::streamoff>(header + 7 * link + 150));
    f.put(byte);
  }
  std::filesystem::resize_file(meta(14, 11), 3ull << 30);
  const std::vector<std::string> failed = {
      "chunks processed 12, chunks failed 4", "chunk 1 failed: class 6, error 30017",
      "chunk 5 failed: class 6, error 30017", "chunk 8 failed: class 6, error 30074",
      "chunk 11 failed: class 6, error 30017",
      "records added 389; 389 of the store's 480 records rebuilt as they were, 91 missing",
      "Result     : job failed: 4 chunks failed (1 5 8 11), 91 of the store's 480 records not rebuilt"};

  const std::string emptied = Write(
      "emptied.json", Edit(Read(Example("kept-store-1-reconstruction.json")), {{"\"lost\"", "\"emptied\""}}));
  // The failed chunks fail the run.
  HostRun rebuild = RunHost(emptied, work);
  EXPECT_EQ(1, rebuild.exitCode) << rebuild.output;
  ExpectLines(rebuild, failed);
  // The verification finds the chunks the reconstruction failed bad, and
  // leaves them bad: it fails, naming them.
  HostRun verify = RunHost(Example("kept-store-2-verification.json"), work);
  EXPECT_EQ(1, verify.exitCode) << verify.output;
  ExpectLines(verify, {"Verified   : 12 chunks, 4 found bad", "12 chunks by their checksum: 8 good, 4 bad (chunks 1 5 8 11)",
                       "Result     : job failed: 4 of 12 chunks found bad (1 5 8 11)"});

  HostRun lost = RunHost(Example("kept-store-1-reconstruction.json"), work);
  EXPECT_EQ(1, lost.exitCode) << lost.output;
  ExpectLines(lost, failed);
  verify = RunHost(Example("kept-store-2-verification.json"), work);
  EXPECT_EQ(1, verify.exitCode) << verify.output;
  ExpectLines(verify, {"Store      : 5: 11 chunks in the database", "Verified   : 11 chunks, 3 found bad",
                       "11 chunks by their checksum: 8 good, 3 bad (chunks 1 5 8)",
                       "Result     : job failed: 3 of 11 chunks found bad (1 5 8)"});

  HostRun refused = RunHost(
      Write("damage.json", Edit(Read(Example("kept-store-1-reconstruction.json")),
                                {{"\"mediaCrc\": true", "\"mediaCrc\": true, \"damage\": [ { \"kind\": \"badLink\", "
                                                        "\"chunk\": 2, \"link\": 3 } ]"}})),
      work);
  EXPECT_EQ(2, refused.exitCode) << refused.output;
  ExpectLines(refused, {"reconstruction.damage \"badLink\" cannot be applied"});
  EXPECT_EQ(std::string::npos, refused.output.find("SubmitJob")) << refused.output;
}

// Compacted containers still verify sound: phase 4 compacts a kept store,
// then a full phase 1 (no quick check: every tag of every block is decoded)
// over the same store reads every container as compacted and every checksum
// agrees with the database. A store not kept is generated afresh: compacted
// again.
TEST_F(HostKeptStoreTest, CompactedContainersStillVerifySound) {
  const std::string phase4 = Edit(Read(Example("ddbverf-phase4.json")), {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}});
  const std::string work = m_work + "/run";
  HostRun compact = RunHost(Write("phase4.json", phase4), work);
  ASSERT_EQ(0, compact.exitCode) << compact.output;
  ExpectLines(compact, {"Store      : 31 generated", "Compaction : 3 chunks compacted (1 3 6), 3 containers"});
  // Job flag 0x8 (needed by phase 4) would make phase 1 a quick check.
  HostRun verify =
      RunHost(Write("phase1.json", Edit(phase4, {{"\"2004:4:0\"", "\"2004:1:0\""}, {"\"flags\": 8", "\"flags\": 0"}})), work);
  EXPECT_EQ(0, verify.exitCode) << verify.output;
  ExpectLines(verify, {"Store      : 31 kept as an earlier run left it", "Verified   : 8 chunks, 0 found bad, 0 in use",
                       "Revalidated: 8 of 8 chunks by their checksum: 8 good, 0 bad\n",
                       "Media mgr  : 0 bad-chunk records: no bad-chunk list was sent"});
  // The content pass checked the compacted chunks in full.
  const std::string logs = LogText(work + "/logs");
  std::set<std::string> full;  // the chunks of "Validated(F)" lines
  const std::string mark = "Validated(F) Sfile - Chnk [";
  for (size_t at = logs.find(mark); at != std::string::npos; at = logs.find(mark, at + 1)) {
    const size_t close = logs.find(']', at);
    const size_t comma = logs.rfind(", ", close);
    if (close != std::string::npos && comma != std::string::npos && comma > at)
      full.insert(logs.substr(comma + 2, close - comma - 2));
  }
  for (const char* chunk : {"1", "3", "6"}) EXPECT_EQ(1u, full.count(chunk)) << chunk;
  EXPECT_EQ(std::string::npos, logs.find("Validated(Q)"));
  // The compaction of the first run is not this run's.
  EXPECT_EQ(std::string::npos, verify.output.find("Compaction :")) << verify.output;

  HostRun fresh = RunHost(Example("ddbverf-phase4.json"), work);
  EXPECT_EQ(0, fresh.exitCode) << fresh.output;
  ExpectLines(fresh, {"Store      : 31 generated", "Compaction : 3 chunks compacted (1 3 6), 3 containers"});
}

// A second compaction of a kept store finds nothing left to compact; the
// chunks the first run compacted are not this run's.
TEST_F(HostKeptStoreTest, ASecondCompactionOfAKeptStoreClaimsNoneOfTheFirstOnes) {
  const std::string kept = Write("kept.json", Edit(Read(Example("ddbverf-phase4.json")),
                                                   {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}}));
  const std::string work = m_work + "/run";
  HostRun first = RunHost(kept, work);
  ASSERT_EQ(0, first.exitCode) << first.output;
  ExpectLines(first, {"Compaction : 3 chunks compacted (1 3 6), 3 containers"});
  HostRun second = RunHost(kept, work);
  EXPECT_EQ(0, second.exitCode) << second.output;
  ExpectLines(second, {"Store      : 31 kept as an earlier run left it",
                       "Compaction : 0 chunks compacted (none), 0 containers, 0 bytes freed"});
}

// A kept store generated from other keys is refused, and left as it was.
TEST_F(HostKeptStoreTest, AKeptStoreOfOtherKeysIsRefusedAndLeftAlone) {
  const std::string kept = Edit(Read(Example("ddbverf-phase4.json")), {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}});
  const std::string work = m_work + "/run";
  ASSERT_EQ(0, RunHost(Write("first.json", kept), work).exitCode);
  const std::string db = work + "/sidb/store_31.db";
  const auto size = std::filesystem::file_size(db);
  HostRun other = RunHost(Write("other.json", Edit(kept, {{"\"seed\": 3", "\"seed\": 4"}})), work);
  EXPECT_EQ(2, other.exitCode) << other.output;
  ExpectLines(other, {"generated from other dedupStore keys"});
  EXPECT_EQ(std::string::npos, other.output.find("SubmitJob")) << other.output;
  EXPECT_EQ(size, std::filesystem::file_size(db));
  EXPECT_TRUE(std::filesystem::exists(work + "/mp-dedup/V_1/CHUNK_1/SFILE_CONTAINER.idx"));
}

// A kept store whose mount-path folder another store has taken over since
// (here one on the same mount path, generated afresh) has lost its files:
// it is generated afresh too, not verified over the other store's chunks.
TEST_F(HostKeptStoreTest, AKeptStoreWhoseFolderAnotherStoreTookIsGeneratedAfresh) {
  const std::string work = m_work + "/run";
  const std::string keep5 = Example("kept-store-2-verification.json");
  ASSERT_EQ(0, RunHost(keep5, work).exitCode);
  ASSERT_EQ(0, RunHost(Example("ddbverf-phase4.json"), work).exitCode);  // store 31 on the same mount path
  HostRun again = RunHost(keep5, work);
  EXPECT_EQ(0, again.exitCode) << again.output;
  ExpectLines(again, {"Store      : 5 generated", "Verified   : 12 chunks, 0 found bad, 0 in use"});
  EXPECT_EQ(std::string::npos, again.output.find("bad chunk")) << again.output;
}

// The four phases in order in one run, over one store and database: each
// phase prints its own summary; phase 2 finds the chunk whose container file
// phase 1 found missing.
TEST_F(HostKeptStoreTest, TheFourPhasesRunInOrderOverOneStore) {
  HostRun r = RunHost(Example("ddbverf-all-phases.json"), m_work + "/run");
  // Chunk 3 is left bad: the phases run on, and the run fails.
  EXPECT_EQ(1, r.exitCode) << r.output;
  ExpectLines(r, {"=== Phase 1 (1 of 4), token 2010:1:0", "Store      : 31 generated", "bad chunk 3: container file missing",
                  "Revalidated: 7 of 8 chunks by their checksum: 7 good, 0 bad; not revalidated: 3",
                  "=== Phase 2 (2 of 4), token 2010:2:0", "Verified   : stream 1: 4 of 4 chunks checked, 1 found bad",
                  "bad chunk 3: class 6, code 2120", "Verified   : stream 2: 4 of 4 chunks checked, 0 found bad",
                  "=== Phase 3 (3 of 4), token 2010:3:0", "Orphans    : 1 chunk folder the media manager does not know (40)",
                  "=== Phase 4 (4 of 4), token 2010:4:0", "Compaction : 2 chunks compacted (6 7), 2 containers",
                  "Phases     : 1 failed (1 of 8 chunks found bad (3), though the phase reported success), 2 failed (1 of 8 chunks found bad (3), though the phase reported success), 3 succeeded, 4 succeeded"});
  // Every phase after the first works on the store the first generated.
  size_t kept = 0;
  for (size_t at = r.output.find("kept as an earlier run left it"); at != std::string::npos;
       at = r.output.find("kept as an earlier run left it", at + 1))
    ++kept;
  EXPECT_EQ(3u, kept) << r.output;
}

// Compaction leaves what phase 1 found valid in place: a phase 2 after
// phase 4 still judges the compacted chunks' blocks good, and finds only the
// chunk with the missing container file bad. Phase 4 reports the job
// complete, so phase 2 runs as a job of its own over the kept store.
TEST_F(HostKeptStoreTest, PhaseTwoAfterCompactionJudgesTheCompactedChunksGood) {
  const std::string kept = Edit(Read(Example("ddbverf-all-phases.json")), {{"\"seed\": 3,", "\"seed\": 3, \"keep\": true,"}});
  const std::string work = m_work + "/run";
  HostRun compact =
      RunHost(Write("compact.json", Edit(kept, {{"\"phases\": [1, 2, 3, 4]", "\"phases\": [1, 3, 4]"}})), work);
  ASSERT_EQ(1, compact.exitCode) << compact.output;  // chunk 3 is left bad
  ExpectLines(compact, {"Compaction : 2 chunks compacted (6 7)",
                        "Phases     : 1 failed (1 of 8 chunks found bad (3), though the phase reported success), 3 succeeded, 4 succeeded"});
  HostRun phase2 = RunHost(Write("phase2.json", Edit(kept, {{"\"phases\": [1, 2, 3, 4]", "\"phases\": [2]"}})), work);
  EXPECT_EQ(1, phase2.exitCode) << phase2.output;
  ExpectLines(phase2, {"Store      : 31 kept as an earlier run left it", "Result     : job failed: 1 of 8 chunks found bad (3)\n",
                       "Verified   : stream 1: 4 of 4 chunks checked, 1 found bad", "bad chunk 3: class 6",
                       "Verified   : stream 2: 4 of 4 chunks checked, 0 found bad"});
  for (const char* good : {"bad chunk 6:", "bad chunk 7:"})
    EXPECT_EQ(std::string::npos, phase2.output.find(good)) << good << "\n" << phase2.output;
  // The kept store is worked out once, by the first phase's plan, which the
  // phase then runs: told after the scenario's line, not before it.
  const std::string working = "Planning   : store 31, kept as earlier runs left it";
  const size_t first = phase2.output.find(working);
  ASSERT_NE(std::string::npos, first) << phase2.output;
  EXPECT_EQ(std::string::npos, phase2.output.find(working, first + 1)) << phase2.output;
  EXPECT_LT(phase2.output.find("Scenario   : "), first) << phase2.output;
}

// The job manager ends the job when a phase reports it complete: over a
// healthy store phase 1 (job flag 0x8, a quick check) and phase 3 find
// nothing to compact, and the phases after them are not needed; a
// compaction that compacts nothing fails and says why.
TEST_F(HostKeptStoreTest, APhaseThatFindsNothingToCompactEndsTheJob) {
  std::string healthy = Read(Example("ddbverf-all-phases.json"));
  const size_t from = healthy.find("\"damage\": [");
  const size_t to = healthy.find(']', from);
  ASSERT_NE(std::string::npos, to);
  healthy.replace(from, to + 1 - from, "\"damage\": []");
  struct Case {
    const char* phases;
    int exitCode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"[1, 2, 3, 4]", 0,
       {"Job        : complete after this phase, as the phase reported: nothing to compact",
        "Phases     : 1 succeeded; not needed: 2 3 4 (phase 1 reported the job complete: nothing to compact)"}},
      {"[3, 4]", 0, {"Phases     : 3 succeeded; not needed: 4 (phase 3 reported the job complete: nothing to compact)"}},
      {"[4]", 1,
       {"Compaction : 0 chunks compacted (none)", "Phase      : FAILED (phase status 2 sent to the job manager)",
        "Status     : 2, nothing compacted: the store counts 0 chunks compacted, of 0 compactable chunks",
        "Phases     : 4 failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phases);
    const std::string text = Edit(healthy, {{"\"phases\": [1, 2, 3, 4]", std::string("\"phases\": ") + c.phases}});
    std::error_code ec;
    std::filesystem::remove_all(m_work + "/run", ec);
    HostRun r = RunHost(Write("phases.json", text), m_work + "/run");
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    ExpectLines(r, c.lines);
    const std::string second = std::string("=== Phase ") + (c.phases[1] == '1' ? "2" : "4");
    if (c.exitCode == 0) {
      EXPECT_EQ(std::string::npos, r.output.find(second)) << r.output;
    }
  }
}

// A phase that fails ends the run there: the later phases do not run and
// the host exits non-zero. Phase 3's streams never start: the media manager
// fails the job's request for them.
TEST_F(HostKeptStoreTest, AFailedPhaseStopsThePhasesThatFollow) {
  const std::string text = Edit(
      Read(Example("ddbverf-all-phases.json")),
      {{"\"phases\": [1, 2, 3, 4]", "\"phases\": [3, 4]"},
       {"\"timeScale\": 20,",
        "\"timeScale\": 20, \"faults\": [{\"area\": \"mediamanager\", \"op\": \"getAllocatedStreamsByJob\", \"call\": 1}],"}});
  HostRun r = RunHost(Write("phases.json", text), m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  ExpectLines(r, {"=== Phase 3 (1 of 2)", "2 streams never started (1 2)", "Phase      : FAILED",
                  "Phases     : 3 failed; not run: 4"});
  EXPECT_EQ(std::string::npos, r.output.find("=== Phase 4")) << r.output;
}

// A verification's phases run from 1 to 4: another is refused before any runs.
TEST_F(HostKeptStoreTest, APhaseOutsideOneToFourIsRefused) {
  const std::string text =
      Edit(Read(Example("ddbverf-all-phases.json")), {{"\"phases\": [1, 2, 3, 4]", "\"phases\": [1, 5]"}});
  HostRun r = RunHost(Write("bad.json", text), m_work + "/run");
  EXPECT_EQ(2, r.exitCode) << r.output;
  ExpectLines(r, {"job.phases[1] must be an integer from 1 to 4, but is 5"});
  EXPECT_EQ(std::string::npos, r.output.find("=== Phase")) << r.output;

  // The job's store id makes the job a deduplication-database verification;
  // the store's own key does not, so phases without it are refused too.
  const std::string storeOnly = Edit(Read(Example("ddbverf-all-phases.json")),
                                     {{"\"storeId\": 31,", ""}, {"\"copy\": 1, \"seed\"", "\"copy\": 1, \"storeId\": 31, \"seed\""}});
  HostRun plain = RunHost(Write("store-only.json", storeOnly), m_work + "/plain");
  EXPECT_EQ(2, plain.exitCode) << plain.output;
  ExpectLines(plain, {"job.phases names the phases of a deduplication-database verification"});
  EXPECT_EQ(std::string::npos, plain.output.find("=== Phase")) << plain.output;
}

// Phase 2 reads the store's chunks, handed out by the media manager as chunk
// lists, and judges their blocks by what phase 1 recorded: the chunk with a
// corrupt block and the one with a missing container file are bad, every
// other chunk checks good.
TEST_F(HostKeptStoreTest, PhaseTwoFindsTheDamagedChunksAndTheOthersGood) {
  HostRun r = RunHost(Example("ddbverf-phase2.json"), m_work + "/run");
  // Both phases leave chunks 2 and 7 bad: the run fails, and phase 2 ran.
  EXPECT_EQ(1, r.exitCode) << r.output;
  ExpectLines(r, {"Phases     : 1 failed (2 of 8 chunks found bad (2 7), though the phase reported success), 2 failed (2 of 8 chunks found bad (2 7), though the phase reported success)\n"});
  const size_t two = r.output.find("=== Phase 2 (2 of 2), token 2002:2:0");
  ASSERT_NE(std::string::npos, two) << r.output;
  HostRun phase2{r.exitCode, r.output.substr(two)};
  ExpectLines(phase2, {"Data       : stream 1: 4 chunks", "Data       : stream 2: 4 chunks",
                       "Stream     : 1: STREAM_COMPLETED_SUCCESS, chunks checked 4/4",
                       "Verified   : stream 1: 4 of 4 chunks checked, 1 found bad",
                       "bad chunk 7: class 6, code 2120, \"[2120] Bad data was found on the media\"",
                       "Verified   : stream 2: 4 of 4 chunks checked, 1 found bad",
                       "bad chunk 2: class 6, code 2120, \"[2120] Bad data was found on the media\"",
                       "chunk 2 in phase 1: bad container contents", "chunk 7 in phase 1: container file missing",
                       "Phase      : SUCCESS (phase status 1 sent to the job manager)",
                       // Phase 2 reports its bad chunks as the stream's chunk
                       // statuses, not as bad-chunk records.
                       "Media mgr  : 0 bad-chunk records: no bad-chunk list was sent"});
  EXPECT_EQ(std::string::npos, phase2.output.find("no chunk was reported bad")) << r.output;
  for (const char* good : {"bad chunk 1:", "bad chunk 3:", "bad chunk 4:", "bad chunk 5:", "bad chunk 6:", "bad chunk 8:"})
    EXPECT_EQ(std::string::npos, phase2.output.find(good)) << good << "\n" << r.output;

  // Without phase 1's records the cache would know no block and no chunk
  // pass: a phase 2 of its own over a store generated afresh is refused.
  const std::string alone =
      Edit(Read(Example("ddbverf-phase2.json")), {{"\"phases\": [1, 2],", ""}});
  HostRun bare = RunHost(Write("alone.json", alone), m_work + "/alone");
  EXPECT_EQ(2, bare.exitCode) << bare.output;
  ExpectLines(bare, {"job.token \"2002:2:0\" names phase 2, which cannot run on its own: phase 2 judges every block "
                     "by the records phase 1 leaves"});
  EXPECT_FALSE(std::filesystem::exists(m_work + "/alone")) << bare.output;
}

// Replaces the file at `path` with a FIFO.
void PutFifo(const std::string& path) {
  ASSERT_EQ(0, ::unlink(path.c_str())) << path;
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)) << path;
}

// A FIFO in place of a container file or of a container index (in chunk 4,
// after a phase 1 found it sound) is bad data and is never opened for
// reading, which would wait for a writer for ever, out of the quit's reach:
// phase 2 reports chunk 4 bad with the reason, phase 1 then finds it bad,
// each phase ends, and no chunk but the ones damaged on purpose is bad. A
// hang is killed by the bound and fails the test.
TEST_F(HostKeptStoreTest, AFifoInPlaceOfAContainerOrItsIndexIsABadChunkInPhasesOneAndTwo) {
  const std::string kept =
      Edit(Read(Example("ddbverf-phase2.json")), {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}});
  const std::string first = Write("first.json", Edit(kept, {{"\"phases\": [1, 2]", "\"phases\": [1]"}}));
  // Phase 2 first, then phase 1, each a job of its own: a job runs its
  // phases in rising order.
  const std::string then2 = Write("then2.json", Edit(kept, {{"\"phases\": [1, 2]", "\"phases\": [2]"}}));
  const std::string then1 = Write("then1.json", Edit(kept, {{"\"phases\": [1, 2]", "\"phases\": [1]"}}));
  struct Case {
    const char* file;
    const char* phase1;  // what phase 1 says of chunk 4
    const char* phase2;  // and phase 2 of the chunks it checked
  };
  // A chunk whose index cannot be read is not opened at all: its stream drops
  // the chunk lists it held and starts over with a fresh one, which holds the
  // chunks after it, whether or not they had been fetched before the open
  // failed. So every chunk is checked either way.
  for (const Case& c : {Case{"SFILE_CONTAINER_002", "bad chunk 4: bad container contents", "chunks checked 8/8"},
                        Case{"SFILE_CONTAINER.idx", "bad index file", "chunks checked 8/8"}}) {
    SCOPED_TRACE(c.file);
    const std::string work = m_work + "/" + c.file;
    // The store's damage is found and left bad: each run fails, naming it.
    const HostRun generated = RunHost(first, work, 600);
    ASSERT_EQ(1, generated.exitCode) << generated.output;
    ExpectLines(generated, {"Phases     : 1 failed (2 of 8 chunks found bad (2 7), though the phase reported success)"});
    const std::string chunk4 = ChunkFolder(work + "/mp-dedup", 4);
    ASSERT_FALSE(chunk4.empty());
    PutFifo(chunk4 + "/" + c.file);

    const HostRun phase2 = RunHost(then2, work, 600);
    EXPECT_EQ(1, phase2.exitCode) << phase2.output;
    const HostRun phase1 = RunHost(then1, work, 600);
    EXPECT_EQ(1, phase1.exitCode) << phase1.output;
    for (const HostRun* r : {&phase2, &phase1})
      ExpectLines(*r, {"Result     : job failed: 3 of 8 chunks found bad (2 4 7)\n"});
    ExpectLines(phase2, {c.phase2,
                         "bad chunk 4: class 6, code 2140, \"[2140] A file of the chunk is not a regular file\"",
                         "bad chunk 2: class 6", "bad chunk 7: class 6", "Phase      : SUCCESS"});
    ExpectLines(phase1, {c.phase1, "bad chunk 2: bad container contents", "bad chunk 7: container file missing",
                         "Phase      : SUCCESS"});
    for (const char* good : {"bad chunk 1:", "bad chunk 3:", "bad chunk 5:", "bad chunk 6:", "bad chunk 8:"}) {
      EXPECT_EQ(std::string::npos, phase2.output.find(good)) << good << "\n" << phase2.output;
      EXPECT_EQ(std::string::npos, phase1.output.find(good)) << good << "\n" << phase1.output;
    }
  }
}

// A FIFO in place of a chunk metadata file fails that chunk of a rebuild as
// bad data (the stream reads on) and no other; the job ends, and the run
// fails for that chunk.
TEST_F(HostKeptStoreTest, AFifoInPlaceOfAMetaDataFileFailsOnlyItsChunk) {
  const std::string work = m_work + "/run";
  ASSERT_EQ(0, RunHost(Example("kept-store-1-reconstruction.json"), work, 600).exitCode);
  PutFifo(work + "/mp-dedup/V_12/CHUNK_5/CHUNK_META_DATA_5");
  const std::string emptied = Write(
      "emptied.json", Edit(Read(Example("kept-store-1-reconstruction.json")), {{"\"lost\"", "\"emptied\""}}));
  const HostRun r = RunHost(emptied, work, 600);
  EXPECT_EQ(1, r.exitCode) << r.output;
  ExpectLines(r, {"chunks processed 12, chunks failed 1", "Result     : job failed: 1 chunk failed (5)",
                  "chunk 5 failed: class 6, error 2140 (metadata file not a regular file)"});
}

// A container file grown to several GiB after the store was generated (its
// blocks where they were, a hole after them) is verified by phases 1 and 2
// without being loaded: with every process of the run capped far below the
// file's size, no phase dies, every chunk is checked, and only the chunks
// damaged on purpose are bad. The bytes past the container's blocks are read
// by neither phase.
TEST_F(HostKeptStoreTest, AContainerGrownToSeveralGiBIsVerifiedWithinCappedMemory) {
  const std::string kept =
      Edit(Read(Example("ddbverf-phase2.json")), {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}});
  const std::string first = Edit(kept, {{"\"phases\": [1, 2]", "\"phases\": [1]"}});
  HostRun generated = RunHost(Write("first.json", first), m_work + "/run");
  ASSERT_EQ(1, generated.exitCode) << generated.output;  // chunks 2 and 7 are left bad
  // The middle container of chunk 4, which holds no damage.
  const std::string chunk4 = ChunkFolder(m_work + "/run/mp-dedup", 4);
  ASSERT_FALSE(chunk4.empty());
  const uint64_t grownSize = (uint64_t(6) << 30) + 4321;  // a hole: costs no disk
  ASSERT_EQ(0, truncate((chunk4 + "/SFILE_CONTAINER_002").c_str(), static_cast<off_t>(grownSize)));

  HostRun r{-1, ""};
  {
    ScopedMemoryCap cap(uint64_t(2) << 30);
    r = RunHost(Write("kept.json", kept), m_work + "/run");
  }
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("ended by signal")) << r.output;
  const size_t two = r.output.find("=== Phase 2 (2 of 2), token 2002:2:0");
  ASSERT_NE(std::string::npos, two) << r.output;
  const HostRun phase1{r.exitCode, r.output.substr(0, two)};
  const HostRun phase2{r.exitCode, r.output.substr(two)};
  ExpectLines(phase1, {"Verified   : 8 chunks, 2 found bad, 0 in use", "bad chunk 2: bad container contents",
                       "bad chunk 7: container file missing",
                       "Revalidated: 6 of 8 chunks by their checksum: 6 good, 0 bad; not revalidated: 2 7"});
  ExpectLines(phase2, {"Total      : chunks checked 8/8", "Verified   : stream 1: 4 of 4 chunks checked, 1 found bad",
                       "bad chunk 7: class 6", "Verified   : stream 2: 4 of 4 chunks checked, 1 found bad",
                       "bad chunk 2: class 6", "Phases     : 1 failed (2 of 8 chunks found bad (2 7), though the phase reported success), 2 failed (2 of 8 chunks found bad (2 7), though the phase reported success)\n"});
  for (const char* good : {"bad chunk 1:", "bad chunk 3:", "bad chunk 4:", "bad chunk 5:", "bad chunk 6:", "bad chunk 8:"})
    EXPECT_EQ(std::string::npos, r.output.find(good)) << good << "\n" << r.output;
}


// What the host reads of its own work folder besides the scenario: a FIFO
// in the log folder (where phase 4's lines look for what the compactor
// logged), or in place of the kept database's rollback journal (which the
// database looks into before it reads), is none of the host's own entries:
// the run is refused before it starts, naming it, instead of waiting for a
// writer for ever.
TEST_F(HostKeptStoreTest, AFifoInTheLogFolderOrInPlaceOfTheJournalDoesNotHoldTheRun) {
  const std::string work = m_work + "/logs-fifo";
  ASSERT_EQ(0, RunHost(Example("ddbverf-phase4.json"), work, 600).exitCode);
  ASSERT_EQ(0, ::mkfifo((work + "/logs/stray.log").c_str(), 0644));
  const HostRun compacted = RunHost(Example("ddbverf-phase4.json"), work, 600);
  EXPECT_EQ(2, compacted.exitCode) << compacted.output;
  ExpectLines(compacted, {"stray.log is not a regular file"});

  const std::string kept =
      Edit(Read(Example("ddbverf-phase2.json")), {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}});
  const std::string first = Write("first.json", Edit(kept, {{"\"phases\": [1, 2]", "\"phases\": [1]"}}));
  const std::string store = m_work + "/journal-fifo";
  ASSERT_EQ(1, RunHost(first, store, 600).exitCode);  // chunks 2 and 7 are left bad
  ASSERT_EQ(0, ::mkfifo((store + "/sidb/store_31.db-journal").c_str(), 0644));
  const HostRun r = RunHost(first, store, 600);
  EXPECT_EQ(2, r.exitCode) << r.output;
  ExpectLines(r, {"store_31.db-journal is not a regular file"});
}

// Phase 1 over a kept store whose first run found chunks bad, by a job that
// does not come to them again: a resumed attempt (token attempt 1, which
// walks only the chunks not yet validated) and a job the job manager ends
// before it comes to any chunk. The chunks found bad are among the chunks
// verified, each named once: the resumed attempt revalidates the five sound
// chunks and comes to none of the bad ones.
TEST_F(HostKeptStoreTest, APhaseOneCountsAsFoundBadOnlyChunksItVerified) {
  const std::string kept = Edit(Read(Example("ddbverf-phase1.json")),
                                {{"\"blocksPerContainer\": 5,", "\"blocksPerContainer\": 5, \"keep\": true,"}});
  struct Case {
    const char* name;
    std::pair<std::string, std::string> edit;
    int exitCode;
    const char* verified;  // the line's start, where the run's work is known
  };
  const Case cases[] = {
      {"resumed attempt", {"\"2001:1:0\"", "\"2001:1:1\""}, 0, "\nVerified   : 5 chunks, 0 found bad,"},
      {"ended early", {"\"answerWhileRunning\": 2", "\"answerWhileRunning\": 4"}, 1, "\nVerified   : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = m_work + "/run" + std::to_string(&c - cases);
    const HostRun first = RunHost(Write("first.json", kept), work, 600);
    ASSERT_EQ(1, first.exitCode) << first.output;
    ExpectLines(first, {"Verified   : 8 chunks, 3 found bad,", "Result     : job failed: 3 of 8 chunks found bad (2 3 4)\n"});
    const HostRun r = RunHost(Write("second.json", Edit(kept, {c.edit})), work, 600);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    ExpectLines(r, {c.verified});
    std::smatch verified;
    ASSERT_TRUE(std::regex_search(r.output, verified, std::regex("\nVerified   : ([0-9]+) chunks?, ([0-9]+) found bad")))
        << r.output;
    EXPECT_LE(std::stoi(verified[2]), std::stoi(verified[1])) << r.output;
    size_t named = 0;
    for (size_t at = r.output.find("\n  bad chunk "); at != std::string::npos; at = r.output.find("\n  bad chunk ", at + 1))
      ++named;
    EXPECT_EQ(static_cast<size_t>(std::stoi(verified[2])), named) << r.output;
  }
}

}  // namespace
}  // namespace e2e
