// The lines the host prints: each is one line of the host's own, with its
// label in the one column, its counts in words that agree with them, and a
// last progress line that says where the job ended.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/util/Words.h"
#include "tests/host/HostProcess.h"
#include "tests/host/StartedHost.h"

namespace {

std::string WorkDir(const char* name) {
  return ProcessScratch() + "/lines-" + name;
}

std::string Example(const char* name) { return ReadText(std::string(ZR_SOURCE_DIR) + "/examples/" + name); }

// `text` with each (from, to) replaced once; empty when one is not there.
std::string Edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& e : edits) {
    const size_t at = text.find(e.first);
    if (at == std::string::npos) return "";
    text.replace(at, e.first.size(), e.second);
  }
  return text;
}

HostRun RunScenarioText(const std::string& text, const std::string& work) {
  const std::string scenario = work + "-scenario.json";
  FILE* f = fopen(scenario.c_str(), "wb");
  if (f == nullptr) return HostRun{-1, "cannot write " + scenario};
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  HostRun r = RunHost(scenario, work);
  remove(scenario.c_str());
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return r;
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line that is not indented (nor a phase's heading) has its label in
// the one column, and only the host's own Result lines, one per job, start
// with "Result".
void ExpectOneColumnAndOneResultPerJob(const std::string& output, int jobs = 1) {
  int results = 0;
  for (const std::string& line : Lines(output)) {
    if (line.rfind("Result", 0) == 0) ++results;
    if (line.empty() || line[0] == ' ' || line.rfind("=== ", 0) == 0) continue;
    EXPECT_TRUE(line.size() > 12 && line[11] == ':' && line[12] == ' ') << "label out of its column: " << line;
  }
  EXPECT_EQ(jobs, results) << output;
}

TEST(HostLines, ControlCharactersAreShownNotObeyed) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, kept", "plain text, kept"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rreturn", "tab\\tand\\rreturn"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"next line \xc2\x85 here", "next line \\u0085 here"},
      {"caf\xc3\xa9, no\xc2\xa0" "break", "caf\xc3\xa9, no\xc2\xa0" "break"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, OneLine(c.first)) << c.first;
}

// Real host runs: a count of 1 reads in singular, a description that holds a
// line like the host's Result line stays on its line (names with control
// characters are refused), and the longest reader and store ids keep the column.
TEST(HostLines, CountsOfOneTextsOfTheScenarioAndLongIdsKeepTheirLines) {
  const std::string synthFull = R"({
    "description": "Lines of the host.\nResult     : job succeeded\tand\u001b[2J",
    "mediaServers": ["ma-alpha"],
    "copies": [
      { "id": 1, "name": "Primary", "mountPath": "mp-primary", "mediaServer": "ma-alpha" },
      { "id": 999, "name": "Synth Full", "mountPath": "mp-synthfull", "mediaServer": "ma-alpha" }
    ],
    "job": { "id": 1014, "type": 14, "token": "1014:1:1", "storagePolicy": { "id": 7, "name": "SP-Gold" } },
    "streams": [ { "reader": 999999, "source": 1, "destinations": [999] } ],
    "data": { "generate": { "chunksPerStream": 1, "archiveFilesPerChunk": 1, "tagsPerArchiveFile": 1,
                            "maxPayload": 4096, "chunksPerList": 1 } },
    "registry": { "ZRJobReplicator_MAXTHREADCOUNT": 100 }
  })";
  struct Case {
    const char* name;
    std::string text;
    int exitCode;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a synthetic full of one object",
       synthFull,
       0,
       {"             Lines of the host.\\nResult     : job succeeded\\tand\\x1B[2J\n",
        "Restored   : stream 999999: archive file 999999001: 1 of 1 object\n",
        "Stream     : 999999: STREAM_COMPLETED_SUCCESS, objects restored 1 of 1\n",
        "  -> copy 999 (Synth Full): stream completed\n", "Copy 999   : Synth Full holds "}},
      {"an offline-snapshot copy of one archive file per primary job",
       Edited(Example("offlinesnap.json"), {{"\"archiveFilesPerSnapJob\": 3", "\"archiveFilesPerSnapJob\": 1"}}),
       0,
       {"Snapshot   : primary job 101: archive file 1001 -> copy 2, replicated\n",
        "Snapshot   : primary job 105: archive file 1005 -> copy 2, replicated\n"}},
      {"phase 1 over a store of one chunk with the largest store and reader ids",
       Edited(Example("ddbverf-phase1.json"),
              {{"\"storeId\": 31", "\"storeId\": 2147483647"},
               {"\"reader\": 2,", "\"reader\": 999999,"},
               {"\"volumes\": [1, 2],", "\"volumes\": [1],"},
               {"\"chunksPerVolume\": 4", "\"chunksPerVolume\": 1"},
               {"{ \"kind\": \"badCrc\", \"chunk\": 2, \"container\": 1, \"block\": 0 },", ""},
               {"{ \"kind\": \"missingContainer\", \"chunk\": 3, \"container\": 2 },", ""},
               {"{ \"kind\": \"checksumMismatch\", \"chunk\": 4 }", ""}}),
       0,
       {"Stream     : 999999: STREAM_COMPLETED_SUCCESS\n",
        "Store      : 2147483647: 1 chunk in the database, 15 blocks\n",
        "Verified   : 1 chunk, 0 found bad, 0 in use by a backup and not checked\n",
        "Revalidated: 1 of 1 chunk by its checksum: 1 good, 0 bad\n"}},
      {"a reconstruction of one record",
       Edited(Example("reconstruction.json"),
              {{"\"volumes\": [11, 12, 13, 14],", "\"volumes\": [11],"},
               {"\"chunksPerVolume\": 3, \"containersPerChunk\": 2, \"blocksPerContainer\": 20",
                "\"chunksPerVolume\": 1, \"containersPerChunk\": 1, \"blocksPerContainer\": 1"},
               {"{ \"reader\": 2, \"source\": 1 }", "{ \"reader\": 999999, \"source\": 1 }"},
               {"{ \"kind\": \"missingChunkFolder\", \"chunk\": 5 },", ""},
               {"{ \"kind\": \"healing\", \"chunk\": 8 }", ""}}),
       0,
       {"1 of the store's 1 record rebuilt as it was, 0 missing\n", "Stream     : 999999: STREAM_COMPLETED_SUCCESS\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    HostRun r = RunScenarioText(c.text, WorkDir("words"));
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
    ExpectOneColumnAndOneResultPerJob(r.output);
  }
}

// Generating sample data or a store takes seconds for a large scenario: a
// line says what is generated before it starts, and the lines that tell
// what was made come after it.
TEST(HostLines, WhatIsGeneratedIsSaidBeforeItStarts) {
  const struct {
    const char* name;
    std::string text;
    const char* generating;
    const char* after;
  } cases[] = {
      {"sample data", Example("auxcopy.json"), "Generating : sample data of 2 streams, 6 chunks each, into copy 1\n",
       "Data       : stream 1: 6 chunks"},
      {"a store", Example("ddbverf-phase3.json"),
       "Generating : store 31 on copy 1: 2 volumes of 4 chunks, 3 containers of 5 blocks each\n", "Store      : 31 generated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun r = RunScenarioText(c.text, WorkDir("generating"));
    EXPECT_EQ(0, r.exitCode) << r.output;
    const size_t generating = r.output.find(c.generating);
    ASSERT_NE(std::string::npos, generating) << r.output;
    EXPECT_LT(generating, r.output.find(c.after)) << r.output;
    ExpectOneColumnAndOneResultPerJob(r.output);
  }
}

// Each line reaches a pipe when it is made, not when the host ends: a run
// killed by the file-size limit in the middle of generating its sample data
// (SIGXFSZ, which nothing catches) has already written the line saying what
// it generates, and those before it, into the pipe it writes to.
TEST(HostLines, EachLineReachesAPipeWhenItIsMadeNotWhenTheHostEnds) {
  const std::string work = WorkDir("pipe");
  earlier_run::Start how;
  how.fileSizeLimit = earlier_run::kLimit;
  how.killedByLimit = true;
  earlier_run::Started s = earlier_run::StartHost(
      {"run", std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json", "--work", work, "--lib", earlier_run::kLib}, how);
  EXPECT_EQ(128 + SIGXFSZ, s.Finish()) << s.output;
  EXPECT_NE(std::string::npos, s.output.find("Scenario   : ")) << s.output;
  EXPECT_NE(std::string::npos, s.output.find("Generating : sample data of 2 streams, 6 chunks each, into copy 1\n"))
      << s.output;
  EXPECT_EQ(std::string::npos, s.output.find("Data       :")) << s.output;
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

// The progress line printed last in each phase says where its job ended:
// both streams of phases 1, 3 and 4 ended, and phase 2 checked every chunk,
// also when the job ended before the host's first look or between two (on
// the fastest clock a scenario may ask for, most phases end before it).
TEST(HostLines, EachPhasesLastProgressLineSaysWhereItsJobEnded) {
  const std::string text = Edited(Example("ddbverf-all-phases.json"), {{"\"timeScale\": 20", "\"timeScale\": 100"}});
  ASSERT_FALSE(text.empty());
  HostRun r = RunScenarioText(text, WorkDir("phases"));
  // Phases 1 and 2 find chunk 3 bad (its container file is missing): the
  // job goes on through phase 4 and the run fails.
  EXPECT_EQ(1, r.exitCode) << r.output;
  std::vector<std::string> last;  // per phase, its last progress line
  for (const std::string& line : Lines(r.output)) {
    if (line.rfind("=== Phase", 0) == 0) last.push_back("");
    if (line.rfind("Progress   : ", 0) == 0 && !last.empty()) last.back() = line;
  }
  ASSERT_EQ(4u, last.size()) << r.output;
  const char* const want[] = {"streams ended 2/2", "chunks checked 8/8", "streams ended 2/2", "streams ended 2/2"};
  for (size_t i = 0; i < last.size(); ++i)
    EXPECT_EQ(0u, last[i].find(std::string("Progress   : ") + want[i])) << "phase " << i + 1 << "\n" << r.output;
  ExpectOneColumnAndOneResultPerJob(r.output, 4);
}

// A long job prints a trail, not a line per look: two progress lines are at
// least a second apart on the host's own clock (the time each line shows,
// rounded to a tenth), but for the last, which says where the job ended. The
// copy moves on many times a second for several seconds.
TEST(HostLines, ProgressPrintsAtMostALineASecondAndTheLastSaysWhereTheJobEnded) {
  const std::string text = Edited(
      Example("auxcopy.json"),
      {{"\"chunksPerStream\": 6, \"archiveFilesPerChunk\": 3, \"tagsPerArchiveFile\": 8,\n                  \"maxPayload\": 98304",
        "\"chunksPerStream\": 150, \"archiveFilesPerChunk\": 1, \"tagsPerArchiveFile\": 2, \"maxPayload\": 4096"}});
  ASSERT_FALSE(text.empty());
  HostRun r = RunScenarioText(text, WorkDir("pace"));
  EXPECT_EQ(0, r.exitCode) << r.output;
  std::vector<std::string> lines;
  std::vector<double> times;
  for (const std::string& line : Lines(r.output)) {
    if (line.rfind("Progress   : ", 0) != 0) continue;
    const size_t open = line.rfind("  (");
    ASSERT_NE(std::string::npos, open) << line;
    lines.push_back(line);
    times.push_back(std::stod(line.substr(open + 3)));
  }
  ASSERT_FALSE(lines.empty()) << r.output;
  for (size_t i = 1; i + 1 < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 0.9) << lines[i - 1] << "\n" << lines[i];
  EXPECT_EQ(0u, lines.back().find("Progress   : chunks read 300/300  ")) << r.output;
}

// While the job manager's answer keeps the streams waiting once they ended
// (answers 0, 1, 3 and 7 to a reservation while they were out, none of which
// ends the job, or 0, 1 and 2 once every stream was released), the progress
// line says what the job waits for, naming the answer it waits on, not a
// rate that only falls; so does the last one, where the job stood when the
// host stopped it. The runs go side by side, each stopped once it said so.
TEST(HostLines, WhileTheJobManagersAnswerKeepsStreamsWaitingProgressSaysSo) {
  struct Run {
    std::string answer, work, scenario, waits;
    earlier_run::Started host;
  };
  struct Answer {
    const char* key;
    const char* answer;
    const char* when;
  };
  const Answer answers[] = {
      {"answerWhileRunning", "0", "while the streams were out"},
      {"answerWhileRunning", "1", "while the streams were out"},
      {"answerWhileRunning", "3", "while the streams were out"},
      {"answerWhileRunning", "7", "while the streams were out"},
      // The answer while they were out (2) only put the next request off.
      {"answerWhenDone", "0", "once every stream was released"},
      {"answerWhenDone", "2", "once every stream was released"},
  };
  std::vector<Run> runs;
  for (const Answer& a : answers) {
    Run r;
    r.answer = std::string(a.key) + " " + a.answer;
    r.work = WorkDir((std::string("waiting-") + a.key + "-" + a.answer).c_str());
    r.scenario = r.work + "-scenario.json";
    r.waits = "Progress   : chunks read 12/12  bytes 8.3 MiB; every stream was released, the job waits for the "
              "job manager's "
              "answer (it answered " + std::string(a.answer) + " " + a.when + ")  (";
    const std::string key = std::string("\"") + a.key + "\": ";
    const std::string was = std::string(a.key) == "answerWhileRunning" ? "2" : "4";
    const std::string text = Edited(Example("auxcopy.json"), {{key + was, key + a.answer}});
    ASSERT_FALSE(text.empty());
    std::filesystem::remove_all(r.work);
    FILE* f = fopen(r.scenario.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Stopped, the job's threads end at the service's next look, 120 s on
    // the scenario's clock: the host is given that and more.
    earlier_run::Start how;
    how.setUp = [] {
      ::alarm(earlier_run::kHungAfterSeconds + 160);
      return true;
    };
    r.host = earlier_run::StartHost({"run", r.scenario, "--work", r.work, "--lib", earlier_run::kLib}, how);
    runs.push_back(r);
  }
  for (Run& r : runs) {
    SCOPED_TRACE(r.answer);
    const bool said = r.host.WaitFor(r.waits);
    ::kill(r.host.pid, SIGTERM);
    EXPECT_TRUE(said) << r.host.output;
  }
  for (Run& r : runs) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(3, r.host.Finish()) << r.host.output;
    std::string last;
    for (const std::string& line : Lines(r.host.output.substr(0, r.host.output.find("Wait       :"))))
      if (line.rfind("Progress   : ", 0) == 0) last = line;
    EXPECT_EQ(0u, last.find(r.waits)) << r.host.output;
    std::filesystem::remove_all(r.work);
    remove(r.scenario.c_str());
  }
}

// An offline-snapshot copy that did not end (its second chunk list failed and
// the job manager's answer keeps it waiting) tells its replications as they
// stood when it was timed out or stopped, and names the primary snapshot jobs
// not replicated by then.
TEST(HostLines, ASnapshotCopyThatDidNotEndTellsWhatStoodThenAndWhatWasNotReplicated) {
  struct Row {
    const char* name;
    const char* timeout;
    bool stopped;  // by SIGTERM once the job waits, else at its time-out
    const char* asOf;
  };
  const Row rows[] = {{"timed-out", "8", false, "as of the time-out"}, {"stopped", "240", true, "as of the stop"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string work = WorkDir((std::string("snap-") + row.name).c_str());
    const std::string scenario = work + "-scenario.json";
    std::filesystem::remove_all(work);
    const std::string text =
        Edited(Example("offlinesnap.json"),
               {{"\"timeScale\": 1", "\"timeScale\": 20"},
                {"\"timeoutSeconds\": 240", std::string("\"timeoutSeconds\": ") + row.timeout},
                {"\"jobManager\": { }",
                 R"("jobManager": {"answerWhenDone": 2, "answerWhenDataLeft": 2}, )"
                 R"("faults": [{"area": "mediamanager", "op": "getNextChunksForReplicateReader", "call": 2}])"}});
    ASSERT_FALSE(text.empty());
    FILE* f = fopen(scenario.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    earlier_run::Started host =
        earlier_run::StartHost({"run", scenario, "--work", work, "--lib", earlier_run::kLib});
    if (row.stopped) {
      EXPECT_TRUE(host.WaitFor("the job waits for the job manager's answer")) << host.output;
      ::kill(host.pid, SIGTERM);
    }
    EXPECT_EQ(3, host.Finish()) << host.output;
    const std::string asOf = row.asOf;
    EXPECT_NE(std::string::npos,
              host.output.find("Snapshot   : primary job 101: archive files 1001 1002 1003 -> copy 2, replicated " +
                               asOf + "\nSnapshot   : not replicated " + asOf +
                               ": 1 of 2 primary snapshot jobs (102)\nStopping   : "))
        << host.output;
    std::filesystem::remove_all(work);
    remove(scenario.c_str());
  }
}

}  // namespace
