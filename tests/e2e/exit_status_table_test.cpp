// The host's exit status and Result line as one table: a job kind, the job
// manager's answer and what the job found give both. Each row is a whole run
// of the host over an example scenario, edited to script the answer and to
// place the damage or the fault that makes the finding. The README's table
// of exit statuses says the same, row for row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/HostProcess.h"

namespace e2e {
namespace {

// The README table's columns: the job manager's answers a cell scripts,
// once every stream was released (the host gives answerWhenDone when it saw
// the job leave nothing, else answerWhenDataLeft) or while a stream is out.
// The answers of one column give the same cell (see the README).
enum Column { kFollows, kSuccess, kNotSuccess, kWaits, kEndsEarly, kColumns };
const char* const kColumnName[kColumns] = {"follows", "success", "notsuccess", "waits", "endsearly"};
const char* const kAnswers[kColumns] = {
    "",  // the defaults: 2 while a stream is out, then 4 when nothing was left, else 12
    R"("answerWhenDone": 4, "answerWhenDataLeft": 4)",
    R"("answerWhenDone": 12, "answerWhenDataLeft": 12)",
    R"("answerWhenDone": 2, "answerWhenDataLeft": 2)",
    R"("answerWhileRunning": 4)"};

using Edits = std::vector<std::pair<std::string, std::string>>;

// The exit status and the Result line (a regular expression of all that
// follows "Result     : ") of one cell; no regex: the cell is not walked.
struct Cell {
  int exitCode = 0;
  std::string result;
};

// One row of the table: a job kind with what it finds, from an example and
// the edits that place the damage or the fault.
struct Case {
  const char* name;
  const char* example;
  Edits edits;
  Cell cells[kColumns];
  std::string also = "";  // a line the summary holds as well in every cell (empty: none)
};

struct Row {
  std::string name;
  const Case* from;
  Column column;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kBeside = R"( \(the job manager answered 4, job completed with success, and the phase reported success\))";
// A stream the job manager's end stops may fail the chunk it was at: the
// Result line names it first.
const std::string kEnded = R"(([0-9]+ chunks? failed \([0-9 ]+\); )?the job manager ended the job while streams were out, )";
const Cell kSucceeded{0, "job succeeded"};
const Cell kDidNotEnd{3, "job did not end"};
const Cell kPhaseFailed{
    1, R"(job failed: the phase reported FAILED \(phase status 2\), as the job manager answered 12, more data to copy: the phase fails)"};
const Cell kNotWalked{-1, ""};

// A cell of a row whose Result line is `left` in the columns follows and
// not success, with the job manager's word beside it in the column success.
Cell Left(const std::string& left, bool beside = true) { return Cell{1, left + (beside ? kBeside : "")}; }

const std::pair<std::string, std::string> kNoVerificationDamage{
    R"(,
    "damage": [
      { "reader": 1, "chunk": 3, "kind": "compressed" },
      { "reader": 2, "chunk": 4, "kind": "truncated" },
      { "reader": 3, "chunk": 5, "kind": "encrypted" }
    ])",
    ""};
const std::pair<std::string, std::string> kSecondListFails{
    "\"registry\":",
    R"("faults": [{"area": "mediamanager", "op": "getNextChunksForReplicateReader", "call": 2}],
  "registry":)"};
const std::pair<std::string, std::string> kCopyChunkCut{
    "\"data\": {", R"("data": { "damage": [{ "reader": 1, "chunk": 3, "kind": "truncated" }],)"};
const std::pair<std::string, std::string> kSynthChunkCut{
    "\"data\": {", R"("data": { "damage": [{ "reader": 1, "chunk": 2, "kind": "truncated" }],)"};
const std::pair<std::string, std::string> kMediaRefreshOfSnapshots{"\"type\": 104", "\"type\": 127"};
// A media refresh's scenario made an auxiliary copy to a NAS copy.
const Edits kNasCopy = {{"\"type\": 127", "\"type\": 104"},
                        {R"("mountPath": "mp-fresh", "drivePoolType": 0)", R"("mountPath": "mp-fresh", "drivePoolType": 3)"},
                        {"\"archiveFilesPerChunk\": 2,", "\"archiveFilesPerChunk\": 1,"},
                        {"\"seed\": 2,", "\"seed\": 2, \"rawFormatEvery\": 2,"}};

Edits With(Edits edits, const std::pair<std::string, std::string>& more) {
  edits.push_back(more);
  return edits;
}

const std::vector<Case>& Cases() {
  const std::string copyCut = R"(job failed: 1 chunk failed \(10003\))";
  const std::string refreshList = R"(job failed: the media manager's chunk list failed for stream 1, 2 chunks left unread \(10004 10005\))";
  const std::string snapList = R"(job failed: the media manager's chunk list failed for stream 1, 2 chunks left unread \(10003 10004\))";
  const std::string verified = R"(job failed: 3 of 15 chunks found bad \(10003 20004 30005\), 1 of 15 chunks not checked)";
  const std::string verifyList =
      R"(job failed: the media manager's chunk list failed for stream [123], [0-9]+ chunks? left unread( \([0-9 ]+\))?, [0-9]+ of 15 chunks not checked)";
  const std::string synthCut = R"(job failed: 1 chunk failed \(10002\), 25 of 144 objects not restored)";
  const std::string snapLeft = snapList + ", 1 of 2 primary snapshot jobs not replicated";
  const std::string recon = R"(job failed: 2 chunks failed \(5 8\), 80 of the store's 480 records not rebuilt)";
  static const std::vector<Case> cases = {
      // Nothing left: every kind alike.
      {"copy_nothing", "auxcopy.json", {},
       {kSucceeded, kSucceeded, kPhaseFailed, kDidNotEnd, Cell{1, "job failed: " + kEnded + "[0-9]+ of 12 chunks not copied to copy [23].*"}}},
      {"nascopy_nothing", "mediarefresh.json", kNasCopy, {kSucceeded, kSucceeded, kPhaseFailed, kNotWalked, kNotWalked}},
      {"mediarefresh_of_snapshots_nothing", "offlinesnap.json", {kMediaRefreshOfSnapshots},
       {kSucceeded, kSucceeded, kPhaseFailed, kNotWalked, kNotWalked},
       "\nCopy 2     : Replica holds 4 of 4 source chunks copied whole, "},
      {"verification_nothing", "verification.json", {kNoVerificationDamage},
       {kSucceeded, kSucceeded, kPhaseFailed, kDidNotEnd, kNotWalked}},
      {"verification_nas_nothing", "verification-nas.json", {}, {kSucceeded, kSucceeded, kPhaseFailed, kNotWalked, kNotWalked}},
      {"synthfull_nothing", "synthfull.json", {},
       {kSucceeded, kSucceeded, kPhaseFailed, kNotWalked, Cell{1, "job failed: " + kEnded + "[0-9]+ of 144 objects not restored"}}},
      {"offlinesnap_nothing", "offlinesnap.json", {},
       {kSucceeded, kSucceeded, kPhaseFailed, kNotWalked,
        Cell{1, "job failed: " + kEnded + "[0-9]+ of 2 primary snapshot jobs not replicated"}}},
      // A copy (104, also to a NAS copy, and 127, also of snapshots) that
      // failed a chunk, or whose chunk list failed.
      {"copy_failed", "auxcopy.json", {kCopyChunkCut},
       {Left(copyCut, false), Left(copyCut), Left(copyCut, false), kDidNotEnd, kNotWalked}},
      {"mediarefresh_failedlist", "mediarefresh.json", {kSecondListFails},
       {Left(refreshList, false), Left(refreshList), Left(refreshList, false), kDidNotEnd, kNotWalked}},
      {"nascopy_failedlist", "mediarefresh.json", With(kNasCopy, kSecondListFails),
       {kNotWalked,
        Left(R"(job failed: the media manager's chunk list failed for stream 1, [0-9]+ chunks? left unread \([0-9 ]+\))"),
        kNotWalked, kNotWalked, kNotWalked}},
      {"mediarefresh_of_snapshots_failedlist", "offlinesnap.json", {kMediaRefreshOfSnapshots, kSecondListFails},
       {Left(snapList, false), Left(snapList), Left(snapList, false), kNotWalked, kNotWalked}},
      // A data verification (106) that found chunks bad, or whose chunk list failed.
      {"verification_bad", "verification.json", {},
       {Left(verified, false), Left(verified), Left(verified, false), kDidNotEnd, kNotWalked}},
      {"verification_failedlist", "verification.json", {kNoVerificationDamage, kSecondListFails},
       {Left(verifyList, false), Left(verifyList), Left(verifyList, false), kDidNotEnd, kNotWalked}},
      // A synthetic full (14) with a chunk cut short: it fails the chunk at
      // the source and restores the objects of the others.
      {"synthfull_failed", "synthfull.json", {kSynthChunkCut},
       {Left(synthCut, false), Left(synthCut), Left(synthCut, false), kDidNotEnd, kNotWalked}},
      // An offline-snapshot copy (104 from a drive pool of type 100001)
      // whose chunk list failed.
      {"offlinesnap_failedlist", "offlinesnap.json", {kSecondListFails},
       {Left(snapLeft, false), Left(snapLeft), Left(snapLeft, false), kDidNotEnd, kNotWalked}},
      // A reconstruction (131): it goes on past a chunk it cannot read and
      // sends a successful phase status; the job manager sees nothing left.
      {"reconstruction_failed", "reconstruction.json", {},
       {Left(recon, false), Left(recon, false), Left(recon, false), kNotWalked, kNotWalked}},
      // A store's phases 1 and 3: the coordinator asks the job manager
      // nothing once their streams ended; the phase's own status stands, and
      // the chunks phase 1 finds and records bad are its work done.
      {"ddbverf_phase1_bad", "ddbverf-phase1.json", {},
       {kSucceeded, kSucceeded, kSucceeded, kSucceeded,
        Cell{1, "job failed: " + kEnded + "[0-9]+ of 8 chunks not revalidated"}}},
      {"ddbverf_phase3_nothing", "ddbverf-phase3.json", {}, {kSucceeded, kSucceeded, kSucceeded, kSucceeded, kNotWalked}},
  };
  return cases;
}

std::vector<Row> Table() {
  std::vector<Row> rows;
  for (const Case& c : Cases())
    for (int col = 0; col < kColumns; ++col)
      if (!c.cells[col].result.empty())
        rows.push_back(Row{std::string(c.name) + "_" + kColumnName[col], &c, static_cast<Column>(col)});
  return rows;
}

// `text` with the jobManager object set to `answers` (none: the defaults).
std::string WithAnswers(std::string text, const std::string& answers) {
  text = std::regex_replace(text, std::regex(R"(,\s*"jobManager"\s*:\s*\{[^}]*\})"), "");
  if (answers.empty()) return text;
  const std::string registry = "\"registry\":";
  const size_t at = text.find(registry);
  if (at == std::string::npos) return "";
  return text.insert(at, "\"jobManager\": {" + answers + "},\n  ");
}

std::string ReadExample(const std::string& name) {
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExitStatusTableTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-e2e-exits-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_work = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + m_work + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_work;
  }
  std::string m_work;
};

TEST_P(ExitStatusTableTest, TheExitStatusAndResultFollowWhatTheJobFound) {
  const Case& c = *GetParam().from;
  const Column column = GetParam().column;
  const Cell& cell = c.cells[column];
  std::string text = ReadExample(c.example);
  ASSERT_FALSE(text.empty()) << c.example;
  for (const auto& e : c.edits) {
    const size_t at = text.find(e.first);
    ASSERT_NE(std::string::npos, at) << e.first;
    text.replace(at, e.first.size(), e.second);
  }
  text = WithAnswers(text, kAnswers[column]);
  ASSERT_FALSE(text.empty());
  // A job that waits is asked to quit at its time-out: a short one, on a
  // quick clock, so that the host's stop takes seconds.
  if (column == kWaits) {
    text = std::regex_replace(text, std::regex(R"("timeScale": [0-9]+)"), "\"timeScale\": 20");
    text = std::regex_replace(text, std::regex(R"("timeoutSeconds": [0-9]+)"), "\"timeoutSeconds\": 8");
  }
  const std::string scenario = m_work + "/scenario.json";
  std::ofstream(scenario) << text;
  // Bounded on the real clock, generously: a hang fails the cell.
  const HostRun r = RunHost(scenario, m_work + "/run", 600);
  EXPECT_EQ(cell.exitCode, r.exitCode) << r.output;
  std::smatch result;
  ASSERT_TRUE(std::regex_search(r.output, result, std::regex("\nResult     : ([^\n]*)\n"))) << r.output;
  EXPECT_TRUE(std::regex_match(std::string(result[1]), std::regex(cell.result)))
      << "Result     : " << result[1] << "\nexpected: " << cell.result << "\n"
      << r.output;
  if (!c.also.empty()) {
    EXPECT_NE(std::string::npos, r.output.find(c.also)) << c.also << "\n" << r.output;
  }
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Cells, ExitStatusTableTest, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
