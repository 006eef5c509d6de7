// The host program runs a scenario end to end as a separate process.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"

namespace {

std::string WorkDir(const char* name) {
  return ProcessScratch() + "/" + name;
}

TEST(HostProgram, AuxCopyScenarioIsAccepted) {
  HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json", WorkDir("auxcopy"));
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("accepted (status 0)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("the service returned the value 360 to the host")) << r.output;
}

// Every count of a summary reads as words ("1 chunk", "2 chunks"), and the
// phase line says its number is the status sent to the job manager, which
// the exit status sits beside.
TEST(HostProgram, SummaryCountsReadAsWordsAndThePhaseLineNamesItsStatus) {
  const std::regex oneMany("(^|[ (])1 (chunks|streams|lists|containers|chunk folders|bad-chunk records|source chunks|blocks|bytes)\\b");
  struct Case {
    const char* example;
    std::vector<std::string> want;
    int exitCode;  // phase 1 leaves the chunks it found bad: 1 beside its phase status of success
  };
  const Case cases[] = {
      {"mediarefresh.json", {"Launch     : coordinator on ma-alpha, 1 stream\n", "in 1 chunk of its own"}, 0},
      {"verification-nas.json", {"Launch     : coordinator on ma-alpha, 1 stream\n"}, 0},
      {"ddbverf-phase1.json", {"Launch     : coordinator on ma-alpha, 2 streams\n"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string work = WorkDir("words");
    HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/" + c.example, work);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Phase      : SUCCESS (phase status 1 sent to the job manager)\n"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("the service returned the value 360 to the host, which does not use it"))
        << r.output;
    for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
    std::smatch m;
    EXPECT_FALSE(std::regex_search(r.output, m, oneMany)) << m.str() << "\n" << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("(s)")) << r.output;
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
}

// A work folder named through a link is the folder it leads to: a second
// run empties the copies the first one made there, as through its own name.
TEST(HostProgram, AWorkFolderNamedThroughALinkRunsAgainAndEmptiesItsCopies) {
  const std::string work = WorkDir("linked");
  const std::string link = work + "-link";
  std::filesystem::remove_all(work);
  std::filesystem::remove(link);
  std::filesystem::create_directory(work);
  std::filesystem::create_directory_symlink(work, link);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json", link);
    EXPECT_EQ(0, r.exitCode) << r.output;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::filesystem::remove(link);
  std::filesystem::remove_all(work);
}

TEST(HostProgram, MissingScenarioFailsCleanly) {
  HostRun r = RunHost("/nonexistent/scenario.json", WorkDir("missing"));
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("cannot open")) << r.output;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(HostProgram, ScenarioGeneratesADedupStoreWithItsDatabaseUnderTheWorkFolder) {
  std::string text = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json");
  const std::string anchor = "\"data\": {";
  const size_t at = text.find(anchor);
  ASSERT_NE(std::string::npos, at);
  text.insert(at + anchor.size(),
              "\n    \"dedupStore\": { \"copy\": 1, \"storeId\": 9, \"seed\": 4, \"volumes\": [1, 2],"
              " \"damage\": [ { \"kind\": \"missingIndex\", \"chunk\": 2 },"
              " { \"kind\": \"orphanChunkFolder\", \"chunk\": 40, \"volume\": 2 } ] },");
  const std::string work = WorkDir("dedupstore");
  const std::string scenario = work + "-scenario.json";
  FILE* f = fopen(scenario.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  HostRun r = RunHost(scenario, work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Exists(work + "/sidb/store_9.db"));
  EXPECT_TRUE(Exists(work + "/mp-primary/V_1/CHUNK_1/SFILE_CONTAINER.idx"));
  EXPECT_TRUE(Exists(work + "/mp-primary/V_1/CHUNK_1/SFILE_CONTAINER_001"));
  EXPECT_FALSE(Exists(work + "/mp-primary/V_1/CHUNK_2/SFILE_CONTAINER.idx"));
  EXPECT_TRUE(Exists(work + "/mp-primary/V_2/CHUNK_40/SFILE_CONTAINER.idx"));
  remove(scenario.c_str());
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

// Phase 1 of a deduplication-database verification through the host: the
// damage of the example store is found and named in the summary.
TEST(HostProgram, DedupVerificationPhaseOneFindsTheStoresDamage) {
  const std::string work = WorkDir("ddbverf1");
  HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-phase1.json", work);
  // The chunks it found bad are left bad: the run fails, naming them.
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\nResult     : job failed: 3 of 8 chunks found bad (2 3 4)\n")) << r.output;
  for (const char* want : {"Stream     : 1: STREAM_COMPLETED_SUCCESS", "Stream     : 2: STREAM_COMPLETED_SUCCESS",
                           "Verified   : 8 chunks, 3 found bad, 0 in use by a backup and not checked", "bad chunk 2: bad container contents",
                           "bad chunk 3: container file missing", "bad chunk 4: checksum does not match the database",
                           "Revalidated: 6 of 8 chunks by their checksum: 5 good, 1 bad (chunk 4); not revalidated: 2 3",
                           "for chunks 2 3 4"})
    EXPECT_NE(std::string::npos, r.output.find(want)) << want << "\n" << r.output;
  // Chunks 2 and 3 are reported by the content pass and again by the
  // checksum pass, as the database holds them bad; how many lists carry the
  // records follows which stream drew which chunk.
  EXPECT_TRUE(std::regex_search(
      r.output, std::regex("Media mgr  : 5 bad-chunk records in [2-4] lists, for chunks 2 3 4 \\(reported more than once: 2 3\\)\n")))
      << r.output;
  // The job reads the store, not sample data of its streams.
  EXPECT_EQ(std::string::npos, r.output.find("Data       : stream")) << r.output;
  EXPECT_TRUE(Exists(work + "/sidb/store_31.db"));
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

// Phases 3 and 4 through the host: the orphan folders of the example store
// are found; its chunks with unreferenced blocks are compacted.
TEST(HostProgram, DedupVerificationPhasesThreeAndFour) {
  struct Case {
    const char* example;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ddbverf-phase3.json", {"Phase      : SUCCESS", "Orphans    : 2 chunk folders the media manager does not know (40 41)"}},
      {"ddbverf-phase4.json", {"Phase      : SUCCESS", "Compaction : 3 chunks compacted (1 3 6), 3 containers"}},
  };
  for (const Case& c : cases) {
    const std::string work = WorkDir((std::string("ddbverf-") + c.example).c_str());
    HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/" + c.example, work);
    EXPECT_EQ(0, r.exitCode) << r.output;
    for (const std::string& want : c.want) EXPECT_NE(std::string::npos, r.output.find(want)) << want << "\n" << r.output;
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
}

}  // namespace

namespace {

// Writes `text` as a scenario next to the work folder and runs it.
HostRun RunScenarioText(const std::string& text, const std::string& work) {
  const std::string scenario = work + "-scenario.json";
  FILE* f = fopen(scenario.c_str(), "wb");
  if (f == nullptr) {
    HostRun failed;
    failed.exitCode = -1;
    failed.output = "cannot write " + scenario;
    return failed;
  }
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  HostRun r = RunHost(scenario, work);
  remove(scenario.c_str());
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return r;
}

TEST(HostProgram, ReconstructionRebuildsTheLostDatabaseAndReportsTheDamage) {
  HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/reconstruction.json", WorkDir("recon"));
  // The streams go on past the damage and the phase succeeds, but the run
  // did not rebuild the store whole: it fails, naming what was lost.
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Phase      : SUCCESS (phase status 1 sent to the job manager)")) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("Result     : job failed: 2 chunks failed (5 8), 80 of the store's 480 records not rebuilt\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("volumes processed 4, chunks processed 12, chunks failed 2")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("chunk 5 failed: class 6, error 68006 (chunk folder missing)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("chunk 8 failed: class 16")) << r.output;
  // The two damaged chunks hold 80 of the store's records; all others are back.
  EXPECT_NE(std::string::npos, r.output.find("400 of the store's 480 records rebuilt as they were, 80 missing"))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Data       : stream")) << r.output;
  std::error_code ec;
  std::filesystem::remove_all(WorkDir("recon"), ec);
}

TEST(HostProgram, ReconstructionIntoACorruptedDatabaseFailsTheJob) {
  std::string text = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/reconstruction.json");
  const size_t from = text.find("\"damage\": [", text.find("\"reconstruction\""));
  const size_t to = text.find(']', from);
  ASSERT_NE(std::string::npos, from);
  text.replace(from, to + 1 - from, "\"damage\": [ { \"kind\": \"databaseError\", \"code\": 53027, \"call\": 3 } ]");
  const size_t db = text.find("\"database\": \"lost\"");
  ASSERT_NE(std::string::npos, db);
  text.replace(db, std::string("\"database\": \"lost\"").size(), "\"database\": \"emptied\"");
  HostRun r = RunScenarioText(text, WorkDir("recon-corrupt"));
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("STREAM_FAILED_FAIL_THE_JOB")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("error 53027 (database failed)")) << r.output;
}

// A database error placed on a chunk fails that chunk's insert, not the
// first insert the job makes; one naming a chunk the store does not have is
// refused before anything is written. One whose insert the job never made
// changed nothing, and is named as a fault that never fired.
TEST(HostProgram, ADatabaseErrorLandsOnTheChunkItNames) {
  std::string example = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/reconstruction.json");
  // One volume of three chunks of three records each, read by two streams.
  for (const auto& e : std::vector<std::pair<std::string, std::string>>{
           {"\"volumes\": [11, 12, 13, 14],", "\"volumes\": [11],"},
           {"\"chunksPerVolume\": 3, \"containersPerChunk\": 2, \"blocksPerContainer\": 20",
            "\"chunksPerVolume\": 3, \"containersPerChunk\": 1, \"blocksPerContainer\": 3"}}) {
    const size_t at = example.find(e.first);
    ASSERT_NE(std::string::npos, at) << e.first;
    example.replace(at, e.first.size(), e.second);
  }
  struct Case {
    int chunk;
    int call;
    int exitCode;
    std::vector<std::string> want;
  };
  // Each chunk's three records are one insert.
  const Case cases[] = {
      // The stream reads the chunks in turn and stops on the failed one.
      {2, 1, 1, {"  chunk 2 failed: class 3, error 53027 (database failed)\n",
                 "Result     : job failed: 1 chunk failed (2), 6 of the store's 9 records not rebuilt\n"}},
      {3, 1, 1, {"  chunk 3 failed: class 3, error 53027 (database failed)\n",
                 "Result     : job failed: 1 chunk failed (3), 3 of the store's 9 records not rebuilt\n"}},
      {7, 1, 2, {"reconstruction.damage[0].chunk 7: databaseError names a chunk the store does not have (the store's "
                 "chunks are 1 to 3)"}},
      {3, 2, 0, {"Faults     : reconstruction.damage[0] databaseError (chunk 3) call 2 never fired (1 call made)\n",
                 "Result     : job succeeded\n"}},
      {0, 4, 0, {"Faults     : reconstruction.damage[0] databaseError call 4 never fired (3 calls made)\n",
                 "Result     : job succeeded\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " call " + std::to_string(c.call));
    std::string text = example;
    const size_t from = text.find("\"damage\": [", text.find("\"reconstruction\""));
    ASSERT_NE(std::string::npos, from);
    text.replace(from, text.find(']', from) + 1 - from,
                 "\"damage\": [ { \"kind\": \"databaseError\", \"chunk\": " + std::to_string(c.chunk) +
                     ", \"code\": 53027, \"call\": " + std::to_string(c.call) + " } ]");
    const HostRun r = RunScenarioText(text, WorkDir("recon-db-error"));
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
    // A database error that fired is not named.
    if (c.exitCode == 1) {
      EXPECT_EQ(std::string::npos, r.output.find("Faults     :")) << r.output;
    }
  }
}

// A reconstruction ends with status 0 only when it failed no chunk: one
// whose every chunk lacks its metadata file rebuilds nothing and fails,
// however its phase status reads.
TEST(HostProgram, AReconstructionThatFailedChunksFailsTheRunNamingThemAndTheRecordsLost) {
  const std::string example = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/reconstruction.json");
  const std::string oneVolume = "\"volumes\": [11],";
  const std::string small = "\"chunksPerVolume\": 2, \"containersPerChunk\": 1, \"blocksPerContainer\": 3";
  struct Case {
    const char* name;
    const char* damage;
    int exitCode;
    const char* result;
  };
  const Case cases[] = {
      {"every chunk's metadata file missing",
       R"({ "kind": "missingMetaData", "chunk": 1 }, { "kind": "missingMetaData", "chunk": 2 })", 1,
       "Result     : job failed: 2 chunks failed (1 2), 6 of the store's 6 records not rebuilt\n"},
      {"one chunk folder missing", R"({ "kind": "missingChunkFolder", "chunk": 2 })", 1,
       "Result     : job failed: 1 chunk failed (2), 3 of the store's 6 records not rebuilt\n"},
      {"no damage", "", 0, "Result     : job succeeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = example;
    const size_t volumes = text.find("\"volumes\": [11, 12, 13, 14],");
    ASSERT_NE(std::string::npos, volumes);
    text.replace(volumes, std::string("\"volumes\": [11, 12, 13, 14],").size(), oneVolume);
    const std::string sizes = "\"chunksPerVolume\": 3, \"containersPerChunk\": 2, \"blocksPerContainer\": 20";
    const size_t at = text.find(sizes);
    ASSERT_NE(std::string::npos, at);
    text.replace(at, sizes.size(), small);
    const size_t from = text.find("\"damage\": [", text.find("\"reconstruction\""));
    ASSERT_NE(std::string::npos, from);
    text.replace(from, text.find(']', from) + 1 - from, std::string("\"damage\": [ ") + c.damage + " ]");
    const HostRun r = RunScenarioText(text, WorkDir("recon-failed"));
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.result)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Phase      : SUCCESS (phase status 1 sent")) << r.output;
  }
}

// `text` with each (from, to) replaced once; empty when one is not there.
std::string Edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& e : edits) {
    const size_t at = text.find(e.first);
    if (at == std::string::npos) return "";
    text.replace(at, e.first.size(), e.second);
  }
  return text;
}

// The idle-block damages that leave every block of a chunk's containers idle.
std::string AllIdle(int chunk, int containers, int blocks) {
  std::string out;
  for (int c = 1; c <= containers; ++c)
    for (int b = 0; b < blocks; ++b)
      out += ", { \"kind\": \"idleBlock\", \"chunk\": " + std::to_string(chunk) + ", \"container\": " +
             std::to_string(c) + ", \"block\": " + std::to_string(b) + " }";
  return out;
}

// What the host's summary of a deduplication-database verification phase
// says: chunks, not records; compacted only what the compaction changed; a
// refused phase says why.
TEST(HostProgram, DedupVerificationSummariesTellWhatTheJobDid) {
  const std::string phase1 = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-phase1.json");
  const std::string phase3 = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-phase3.json");
  const std::string phase4 = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-phase4.json");
  struct Case {
    const char* name;
    std::string text;
    int exitCode;
    std::vector<std::string> want, unwanted;
  };
  const Case cases[] = {
      // Two chunks of 300 container files each: two range records per chunk.
      {"revalidated chunks",
       Edited(phase1, {{"\"chunksPerVolume\": 4, \"containersPerChunk\": 3, \"blocksPerContainer\": 5",
                        "\"chunksPerVolume\": 1, \"containersPerChunk\": 300, \"blocksPerContainer\": 1"},
                       {"{ \"kind\": \"badCrc\", \"chunk\": 2, \"container\": 1, \"block\": 0 },", ""},
                       {"{ \"kind\": \"missingContainer\", \"chunk\": 3, \"container\": 2 },", ""},
                       {"{ \"kind\": \"checksumMismatch\", \"chunk\": 4 }", ""}}),
       0,
       {"Verified   : 2 chunks, 0 found bad, 0 in use", "Revalidated: 2 of 2 chunks by their checksum: 2 good, 0 bad\n"},
       {}},
      // Chunk 2: a container all of whose blocks are idle; chunk 7: every
      // block idle; chunk 5: no index. None of their bytes change.
      {"compacted chunks",
       Edited(phase4, {{"\"block\": 2\n        }", "\"block\": 2\n        }" + AllIdle(7, 3, 5) +
                                                         ", { \"kind\": \"idleBlock\", \"chunk\": 2, \"container\": 2, \"block\": 0 }"
                                                         ", { \"kind\": \"idleBlock\", \"chunk\": 2, \"container\": 2, \"block\": 1 }"
                                                         ", { \"kind\": \"idleBlock\", \"chunk\": 2, \"container\": 2, \"block\": 2 }"
                                                         ", { \"kind\": \"idleBlock\", \"chunk\": 2, \"container\": 2, \"block\": 3 }"
                                                         ", { \"kind\": \"idleBlock\", \"chunk\": 2, \"container\": 2, \"block\": 4 }"
                                                         ", { \"kind\": \"missingIndex\", \"chunk\": 5 }"}}),
       0,
       {"Phase      : SUCCESS", "Compaction : 3 chunks compacted (1 3 6),"},
       {}},
      // Refused in the plan, as a list naming the phase is.
      {"phase 3 without job flag 0x8",
       Edited(phase3, {{"\"flags\": 8", "\"flags\": 0"}}),
       2,
       {"job.token \"2003:3:0\" names phase 3, which cannot run: phase 3 runs only with job flag 0x8, and job.flags "
        "is 0x0"},
       {"Phase      :"}},
      {"phase 4 without job flag 0x8",
       Edited(phase4, {{"\"flags\": 8", "\"flags\": 2"}}),
       2,
       {"job.token \"2004:4:0\" names phase 4, which cannot run: phase 4 runs only with job flag 0x8, and job.flags "
        "is 0x2"},
       {"Phase      :"}},
      {"phase 4 with job flag 0x8", phase4, 0, {"Compaction : 3 chunks compacted (1 3 6)"}, {"Refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    HostRun r = RunScenarioText(c.text, WorkDir("ddbverf-summary"));
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
    for (const std::string& w : c.unwanted) EXPECT_EQ(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
  }
}

}  // namespace

namespace {

// `text` with each (from, to) replaced once.
void EditText(std::string* text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& edit : edits) {
    const size_t at = text->find(edit.first);
    ASSERT_NE(std::string::npos, at) << edit.first;
    text->replace(at, edit.first.size(), edit.second);
  }
}

// Runs the host over the scenario `text` on the real clock until it says
// it waits for its job's threads ("Stopping"), for at most 100 s of real
// time: well below the library's 120-second stop poll. The host is then
// killed when it still runs, and its idle signal removed; *stillRunning
// tells whether it still ran (it prints its summary before that wait).
std::string RunUntilStopping(const std::string& text, const std::string& work, bool* stillRunning) {
  *stillRunning = false;
  const std::string scenario = work + "-scenario.json";
  FILE* f = fopen(scenario.c_str(), "wb");
  if (f == nullptr) return "cannot write " + scenario;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);

  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    unsetenv("ZR_TIME_SCALE");
    execl(ZR_HOST_PROGRAM, ZR_HOST_PROGRAM, "run", scenario.c_str(), "--work", work.c_str(), "--lib", ZR_SYSTEM_LIBRARY,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (output.find("Stopping   :") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  const pid_t ended = waitpid(pid, &status, WNOHANG);
  if (ended == 0) {
    *stillRunning = true;
    // Killed, it cannot remove its idle signal; no run of this test follows
    // that would.
    const std::string idle = IdleSemaphoreOf(pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_NE("", idle) << "the host waits for its job's threads without its idle signal";
    if (!idle.empty()) {
      unlink(idle.c_str());
      unlink(IdleLockOf(idle).c_str());
    }
  }
  close(out[0]);
  remove(scenario.c_str());
  return output;
}

// A job that does not end within its timeoutSeconds: the host prints the
// summary, with the time-out, before it waits for the job's threads (which
// the library's stop polls for at long intervals), not after.
TEST(HostProgram, SummaryOfAJobThatTimedOutComesBeforeTheHostWaitsForItsThreads) {
  std::string text = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-phase1.json");
  // On the real clock phase 1 runs for several seconds of its own timers.
  EditText(&text, {{"\"timeScale\": 20", "\"timeScale\": 1"}, {"\"timeoutSeconds\": 240", "\"timeoutSeconds\": 1"}});
  const std::string work = WorkDir("timeout");
  bool stillRunning = false;
  const std::string output = RunUntilStopping(text, work, &stillRunning);
  EXPECT_TRUE(stillRunning) << "the host ended before it printed its summary\n" << output;
  EXPECT_NE(std::string::npos, output.find("Wait       : the job did not end within 1 s (timeoutSeconds)")) << output;
  EXPECT_NE(std::string::npos, output.find("Phase      : not sent")) << output;
  EXPECT_NE(std::string::npos, output.find("Stopping   : waiting for the job's threads")) << output;
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

// Phase 1 over a kept store that does not end in time: the verdicts its
// summary counts are the database's records, which an earlier run wrote,
// and the lines say so.
TEST(HostProgram, AVerificationThatTimedOutSaysItsCountsAreTheDatabasesRecords) {
  const std::string example = std::string(ZR_SOURCE_DIR) + "/examples/kept-store-2-verification.json";
  const std::string work = WorkDir("timeout-kept");
  HostRun first = RunHost(example, work);
  ASSERT_EQ(0, first.exitCode) << first.output;
  ASSERT_NE(std::string::npos, first.output.find("Verified   : 12 chunks, 0 found bad, 0 in use by a backup and not checked\n"))
      << first.output;
  std::string text = ReadText(example);
  EditText(&text, {{"\"timeScale\": 20", "\"timeScale\": 1"}, {"\"timeoutSeconds\": 240", "\"timeoutSeconds\": 1"}});
  bool stillRunning = false;
  const std::string output = RunUntilStopping(text, work, &stillRunning);
  for (const char* want :
       {"Wait       : the job did not end within 1 s (timeoutSeconds)",
        "Verified   : 12 chunks, 0 found bad, 0 in use by a backup and not checked (the database's records: the job did "
        "not end, and 12 of its 12 chunks had records of earlier runs)",
        "Revalidated: 12 of 12 chunks by their checksum: 12 good, 0 bad (the database's records, as above)"})
    EXPECT_NE(std::string::npos, output.find(want)) << want << "\n" << output;
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

}  // namespace

namespace {

// The number after `label` in `line` (2 for " in " in "... in 2 chunks"); -1 when absent.
long long NumberAfter(const std::string& line, const std::string& label) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + label.size(), nullptr, 10);
}

// A copy whose job does not end in time (the job manager keeps telling it no
// new readers, so it never completes): each destination's line is as of the
// time-out and is followed by what the run left in its folder then, every
// chunk folder named being one the disk holds with its data, the whole ones
// being the chunks the line counts; the last progress line and the Total
// line tell the same moment.
TEST(HostProgram, ACopysLineAfterATimeOutCountsTheChunkFoldersTheRunLeftOnDisk) {
  std::string text = ReadText(std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json");
  for (const auto& edit :
       {std::make_pair(std::string("\"timeScale\": 1"), std::string("\"timeScale\": 100")),
        std::make_pair(std::string("\"timeoutSeconds\": 240"), std::string("\"timeoutSeconds\": 2")),
        std::make_pair(std::string("\"answerWhenDone\": 4"), std::string("\"answerWhenDone\": 2")),
        std::make_pair(std::string("\"chunksPerStream\": 6"), std::string("\"chunksPerStream\": 3"))}) {
    const size_t at = text.find(edit.first);
    ASSERT_NE(std::string::npos, at) << edit.first;
    text.replace(at, edit.first.size(), edit.second);
  }
  const std::string work = WorkDir("timeout-disk");
  const std::string scenario = work + "-scenario.json";
  FILE* f = fopen(scenario.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  const HostRun r = RunHost(scenario, work, 280);
  EXPECT_EQ(3, r.exitCode) << r.output;
  std::vector<std::string> lines;
  {
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::string lastProgress, total;
  int copies = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Progress   : ", 0) == 0) lastProgress = lines[i];
    if (lines[i].rfind("Total      : ", 0) == 0) total = lines[i];
    if (lines[i].rfind("Copy ", 0) != 0) continue;
    ++copies;
    const std::string copy = lines[i].substr(5, lines[i].find(' ', 5) - 5);
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(std::string::npos, lines[i].find(", as of the time-out"));
    ASSERT_LT(i + 1, lines.size());
    const std::string& disk = lines[i + 1];
    const std::string head = "  on disk as of the time-out: ";
    ASSERT_EQ(0u, disk.find(head)) << r.output;
    const std::regex form(
        "  on disk as of the time-out: (\\d+) chunk folders? this run wrote, .+ of CHUNK_DATA: "
        "(\\d+) whole(?: \\(([\\d ]+)\\))?, (\\d+) part-way(?: \\(([\\d ]+)\\))?");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(disk, m, form)) << disk;
    const long long folders = std::stoll(m[1].str());
    const long long whole = std::stoll(m[2].str());
    EXPECT_EQ(folders, whole + std::stoll(m[4].str())) << disk;
    EXPECT_EQ(NumberAfter(lines[i], " in "), whole) << "the whole chunk folders are the chunks the copy reported";
    long long named = 0;
    // A chunk still being written holds its data under the part name.
    for (const auto& listed : {std::make_pair(m[3].str(), false), std::make_pair(m[5].str(), true)}) {
      std::istringstream in(listed.first);
      const bool partWay = listed.second;
      for (std::string id; in >> id; ++named) {
        const std::string data =
            work + "/mp-" + (copy == "2" ? "secondary" : "offsite") + "/V_1000" + copy + "/CHUNK_" + id + "/CHUNK_DATA";
        EXPECT_TRUE(std::filesystem::exists(data) || (partWay && std::filesystem::exists(data + ".part"))) << id;
      }
    }
    EXPECT_EQ(folders, named) << disk;
  }
  EXPECT_EQ(2, copies) << r.output;
  // "Progress   : chunks read 6/6  ..." and "Total      : chunks read 6/6, ...".
  ASSERT_FALSE(lastProgress.empty()) << r.output;
  const std::string read = lastProgress.substr(13, lastProgress.find("  ", 13) - 13);
  EXPECT_EQ(0u, total.find("Total      : " + read + ",")) << lastProgress << "\n" << total;
  remove(scenario.c_str());
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

}  // namespace
