// The host's exit status and Result line as one table: a job kind, the job
// manager's answer and what the job found give both. The table is the
// README's, read from it; each of its cells is walked by a whole run of the
// host over an example scenario, edited to script the answer and to place
// the damage or the fault that makes the finding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/HostProcess.h"

namespace e2e {
namespace {

// The README table's columns: the job manager's answers a cell scripts,
// once every stream was released (the host gives answerWhenDone when it saw
// the job leave nothing, else answerWhenDataLeft) or while a stream is out
// (then the defaults once every stream was released).
// The answers of one column give the same exit status and a Result line of
// the same form: the README shows it for the column's first answer, and
// each other answer names itself, and the phase status it leads to, in its
// place. Every answer of every column is walked.
enum Column { kFollows, kSuccess, kNotSuccess, kWaits, kEndsEarly, kEndsEarlyFailing, kColumns };
const char* const kColumnName[kColumns] = {"follows", "success", "notsuccess", "waits", "endsearly", "endsearlyfailing"};
const char* const kHeader = "| Job | Found | follows | success | not success | waits | ends early | ends early failing |";

// One answer of a column, scripted as `answers` (the jobManager object's
// keys; empty: the defaults), and the words the Result line names it and
// the phase status it leads to with (empty: it names none).
struct Answer {
  int number;
  std::string answers;
  std::string text;
  std::string phaseStatus;
  bool whileOut;
};

Answer OnceReleased(int n, const char* text, const char* phaseStatus) {
  const std::string v = std::to_string(n);
  return {n, "\"answerWhenDone\": " + v + ", \"answerWhenDataLeft\": " + v, text, phaseStatus, false};
}
Answer WhileOut(int n, const char* text, const char* phaseStatus) {
  return {n, "\"answerWhileRunning\": " + std::to_string(n), text, phaseStatus, true};
}
// The answers after which the coordinator asks again only 300 s (1, 3, 7)
// or 900 s (11, 12) of platform time after its request: given while a
// stream is out, they fall in the column *follows* on a clock that reaches
// that time before the time-out, else in *waits*.
std::vector<Answer> PuttingOffWhileOut() {
  std::vector<Answer> out;
  for (int n : {1, 3, 7, 11, 12}) out.push_back(WhileOut(n, "", ""));
  return out;
}
std::vector<Answer> Joined(std::vector<Answer> a, const std::vector<Answer>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Answer>& AnswersOf(Column column) {
  static const std::vector<Answer> answers[kColumns] = {
      // the defaults: 2 while a stream is out, then 4 when nothing was left, else 12
      // 0 while a stream is out leaves the coordinator's pace as it was.
      Joined({{-1, "", "", "", false}, WhileOut(0, "", "")}, PuttingOffWhileOut()),
      {OnceReleased(4, "4, job completed with success", "SUCCESS (phase status 1)")},
      {OnceReleased(12, "12, more data to copy: the phase fails", "FAILED (phase status 2)"),
       OnceReleased(5, "5, job completed with failure", "FAILED (phase status 2)"),
       OnceReleased(11, "11, more data to copy: partial success", "PARTIAL SUCCESS (phase status 3)"),
       OnceReleased(6, "6, job completed with partial success", "PARTIAL SUCCESS (phase status 3)"),
       OnceReleased(9, "9, job completed with warnings", "COMPLETED WITH WARNINGS (phase status 14)")},
      Joined({OnceReleased(2, "", ""), OnceReleased(0, "", ""), OnceReleased(1, "", ""), OnceReleased(3, "", ""),
              OnceReleased(7, "", "")},
             PuttingOffWhileOut()),
      {WhileOut(4, "4, job completed with success", "SUCCESS (phase status 1)")},
      {WhileOut(5, "5, job completed with failure", "FAILED (phase status 2)"),
       WhileOut(6, "6, job completed with partial success", "PARTIAL SUCCESS (phase status 3)"),
       WhileOut(9, "9, job completed with warnings", "COMPLETED WITH WARNINGS (phase status 14)")},
  };
  return answers[column];
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// The README's table of exit statuses, read from the README itself so that
// the two cannot drift: per row (a job kind and what it found) and column,
// the exit status and the Result line, `...` standing for what varies from
// run to run. An empty cell is not there.
struct Cell {
  int exitCode = -1;
  std::string result;  // all that follows "Result     : ", as the README gives it
  bool Given() const { return exitCode >= 0; }
};
typedef std::map<std::pair<std::string, std::string>, std::vector<Cell>> ReadmeTable;

// `text` as a regular expression that matches it, `...` matching anything.
std::string Pattern(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "...") == 0) {
      out += ".*";
      i += 2;
      continue;
    }
    if (std::strchr(R"(\^$.|?*+()[]{})", text[i]) != nullptr) out += '\\';
    out += text[i];
  }
  return out;
}

std::vector<std::string> SplitRow(const std::string& line) {
  std::vector<std::string> cells;
  size_t from = 1;
  for (;;) {
    const size_t bar = line.find(" |", from);
    if (bar == std::string::npos) break;
    std::string cell = line.substr(from, bar - from);
    while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
    cells.push_back(cell);
    from = bar + 2;
  }
  return cells;
}

const ReadmeTable& Readme() {
  static const ReadmeTable table = [] {
    ReadmeTable t;
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/README.md");
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
      if (line.rfind(kHeader, 0) == 0) {
        inTable = true;
        continue;
      }
      if (!inTable || line.rfind("|---", 0) == 0) continue;
      if (line.empty() || line[0] != '|') break;
      const std::vector<std::string> cells = SplitRow(line);
      std::vector<Cell>& row = t[{cells.size() > 0 ? cells[0] : "", cells.size() > 1 ? cells[1] : ""}];
      for (size_t i = 2; i < cells.size(); ++i) {
        Cell c;
        std::smatch m;
        if (std::regex_match(cells[i], m, std::regex("([0-9]) `(.*)`"))) {
          c.exitCode = std::stoi(m[1]);
          c.result = m[2];
        }
        row.push_back(c);
      }
      row.resize(kColumns);
    }
    return t;
  }();
  return table;
}

// One row of the test: a job kind with what it finds, from an example and
// the edits that place the damage or the fault, and the README row that
// says what its runs print. `skip` names the columns this case leaves to
// another case of the same README row.
struct Case {
  const char* name;
  const char* example;
  Edits edits;
  const char* job;
  const char* found;
  std::vector<Column> skip = {};
  std::string also = "";  // a line the summary holds as well in every cell (empty: none)
  // A synthetic full sends a partial success as failed (the README says so
  // beside the table).
  bool partialSentAsFailed = false;
};

struct Row {
  std::string name;
  const Case* from;
  Column column;
  size_t answer;  // of AnswersOf(column)
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::pair<std::string, std::string> kNoVerificationDamage{
    R"(,
    "damage": [
      { "reader": 1, "chunk": 3, "kind": "compressed" },
      { "reader": 2, "chunk": 4, "kind": "truncated" },
      { "reader": 3, "chunk": 5, "kind": "encrypted" }
    ])",
    ""};
const std::pair<std::string, std::string> kNoReconstructionDamage{
    R"(,
    "damage": [
      { "kind": "missingChunkFolder", "chunk": 5 },
      { "kind": "healing", "chunk": 8 }
    ])",
    ""};
const std::pair<std::string, std::string> kNoPhaseOneDamage{
    R"(,
    "damage": [
      { "kind": "badCrc", "chunk": 2, "container": 1, "block": 0 },
      { "kind": "missingContainer", "chunk": 3, "container": 2 },
      { "kind": "checksumMismatch", "chunk": 4 }
    ])",
    ""};
const std::pair<std::string, std::string> kNoPhaseTwoDamage{
    R"(,
      "damage": [
        { "kind": "badCrc", "chunk": 2, "container": 1, "block": 0 },
        { "kind": "missingContainer", "chunk": 7, "container": 2 }
      ])",
    ""};
const std::pair<std::string, std::string> kSecondListFails{
    "\"registry\":",
    R"("faults": [{"area": "mediamanager", "op": "getNextChunksForReplicateReader", "call": 2}],
  "registry":)"};
const std::pair<std::string, std::string> kStatusesNotTaken{
    "\"registry\":",
    R"("faults": [{"area": "mediamanager", "op": "reportPerReaderStatus", "call": 1}],
  "registry":)"};
const std::pair<std::string, std::string> kCopyChunkCut{
    "\"data\": {", R"("data": { "damage": [{ "reader": 1, "chunk": 3, "kind": "truncated" }],)"};
const std::pair<std::string, std::string> kSynthChunkCut{
    "\"data\": {", R"("data": { "damage": [{ "reader": 1, "chunk": 2, "kind": "truncated" }],)"};
// Chunk 2 of examples/verification-nas.json is of raw data format.
const std::pair<std::string, std::string> kNasChunkCut{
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
  static const std::vector<Case> cases = {
      // Nothing left: every kind alike.
      {"copy_nothing", "auxcopy.json", {}, "any other", "nothing"},
      {"nascopy_nothing", "mediarefresh.json", kNasCopy, "any other", "nothing"},
      // Its line of the copy holds for a job that ends, not for one ended early.
      {"mediarefresh_of_snapshots_nothing", "offlinesnap.json", {kMediaRefreshOfSnapshots}, "any other", "nothing",
       {kEndsEarly, kEndsEarlyFailing}, "\nCopy 2     : Replica holds 4 of 4 source chunks copied whole, "},
      {"verification_nothing", "verification.json", {kNoVerificationDamage}, "any other", "nothing"},
      {"verification_nas_nothing", "verification-nas.json", {}, "any other", "nothing"},
      {"synthfull_nothing", "synthfull.json", {}, "any other", "nothing", {}, "", true},
      {"offlinesnap_nothing", "offlinesnap.json", {}, "any other", "nothing"},
      {"reconstruction_nothing", "reconstruction.json", {kNoReconstructionDamage}, "any other", "nothing"},
      // A store's phase 1 asks the job manager nothing once its streams
      // ended: only an answer while they are out reaches it.
      {"ddbverf_phase1_nothing", "ddbverf-phase1.json", {kNoPhaseOneDamage}, "store phase 1", "nothing"},
      // Phase 2 after a phase 1 that found nothing (job.phases [1, 2]):
      // phase 2 asks as a data verification does; an answer that ends the
      // job while streams are out ends it in phase 1.
      {"ddbverf_phase2_nothing", "ddbverf-phase2.json", {kNoPhaseTwoDamage}, "store phase 2", "nothing"},
      // A copy (104, also to a NAS copy, and 127, also of snapshots) that
      // failed a chunk, or whose chunk list failed.
      {"copy_failed", "auxcopy.json", {kCopyChunkCut}, "copy", "failed"},
      {"mediarefresh_failedlist", "mediarefresh.json", {kSecondListFails}, "copy", "failed list"},
      {"nascopy_failedlist", "mediarefresh.json", With(kNasCopy, kSecondListFails), "copy to a NAS copy", "failed list"},
      {"mediarefresh_of_snapshots_failedlist", "offlinesnap.json", {kMediaRefreshOfSnapshots, kSecondListFails},
       "media refresh of snapshots", "failed list"},
      // A data verification (106) that found chunks bad, or whose chunk list failed.
      {"verification_bad", "verification.json", {}, "data verification", "bad"},
      {"verification_failedlist", "verification.json", {kNoVerificationDamage, kSecondListFails}, "data verification",
       "failed list"},
      // A data verification whose chunk statuses the media manager does not
      // take when a stream ends: the stream fails, having found nothing bad.
      {"verification_failedstream", "verification.json", {kNoVerificationDamage, kStatusesNotTaken},
       "data verification", "failed stream"},
      // A NAS device finds a raw-format chunk bad: the stream stops on it,
      // and the chunk counts as checked on the device.
      {"verification_nas_bad", "verification-nas.json", {kNasChunkCut}, "data verification of a NAS copy", "bad", {},
       "Stream     : 1: STREAM_COMPLETED_FAILURE, chunks checked 2/6 (1 on the NAS device), "},
      // A synthetic full (14) with a chunk cut short: it fails the chunk at
      // the source and restores the objects of the others.
      {"synthfull_failed", "synthfull.json", {kSynthChunkCut}, "synthetic full", "failed"},
      // An offline-snapshot copy (104 from a drive pool of type 100001)
      // whose chunk list failed.
      {"offlinesnap_failedlist", "offlinesnap.json", {kSecondListFails}, "offline snapshot", "failed list"},
      // A reconstruction (131): it goes on past a chunk it cannot read and
      // sends a successful phase status; the job manager sees nothing left.
      {"reconstruction_failed", "reconstruction.json", {}, "reconstruction", "failed"},
      // A store's phases: the chunks phase 1 finds bad, and those phase 2
      // finds bad (the ones phase 1 recorded; the run's last Result line is
      // phase 2's), are left bad, whatever the job manager answers.
      {"ddbverf_phase1_bad", "ddbverf-phase1.json", {}, "store phase 1", "bad"},
      {"ddbverf_phase2_bad", "ddbverf-phase2.json", {}, "store phase 2", "bad"},
      {"ddbverf_phase3_nothing", "ddbverf-phase3.json", {}, "store phase 3", "nothing"},
      {"ddbverf_phase4_nothing", "ddbverf-phase4.json", {}, "store phase 4", "nothing"},
      // Phases 3 and 4 in one list, over a store with chunks to compact and
      // no orphans: a phase 3 the job manager ends leaves phase 4's work
      // undone.
      {"ddbverf_phases34_nothing", "ddbverf-phase4.json", {{"\"token\": \"2004:4:0\",", "\"token\": \"2004:3:0\", \"phases\": [3, 4],"}},
       "store phases 3 and 4", "nothing"},
  };
  return cases;
}

const Cell* ReadmeCell(const Case& c, Column column) {
  auto row = Readme().find({c.job, c.found});
  if (row == Readme().end() || !row->second[column].Given()) return nullptr;
  for (Column s : c.skip)
    if (s == column) return nullptr;
  return &row->second[column];
}

std::vector<Row> Table() {
  std::vector<Row> rows;
  for (const Case& c : Cases())
    for (int col = 0; col < kColumns; ++col)
      if (ReadmeCell(c, static_cast<Column>(col)) != nullptr)
        for (size_t a = 0; a < AnswersOf(static_cast<Column>(col)).size(); ++a) {
          const int n = AnswersOf(static_cast<Column>(col))[a].number;
          const bool whileOut = AnswersOf(static_cast<Column>(col))[a].whileOut;
          rows.push_back(Row{std::string(c.name) + "_" + kColumnName[col] + (n < 0 ? "" : "_" + std::to_string(n)) +
                                 (whileOut && col != kEndsEarly && col != kEndsEarlyFailing ? "_whileout" : ""),
                             &c, static_cast<Column>(col), a});
        }
  return rows;
}

// Every row of the README's table has a case, and every cell of it is
// walked by one.
TEST(ExitStatusTable, EveryCellOfTheReadmesTableIsWalked) {
  ASSERT_FALSE(Readme().empty()) << "no table of exit statuses in README.md";
  for (const auto& row : Readme()) {
    for (int col = 0; col < kColumns; ++col) {
      if (!row.second[col].Given()) continue;
      bool walked = false;
      for (const Case& c : Cases())
        walked = walked || (c.job == row.first.first && c.found == row.first.second &&
                            ReadmeCell(c, static_cast<Column>(col)) != nullptr);
      EXPECT_TRUE(walked) << row.first.first << " | " << row.first.second << " | " << kColumnName[col];
    }
  }
  for (const Case& c : Cases()) EXPECT_NE(Readme().end(), Readme().find({c.job, c.found})) << c.name;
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
  const Cell* readme = ReadmeCell(c, column);
  ASSERT_NE(nullptr, readme);
  const Cell& cell = *readme;
  std::string text = ReadExample(c.example);
  ASSERT_FALSE(text.empty()) << c.example;
  for (const auto& e : c.edits) {
    const size_t at = text.find(e.first);
    ASSERT_NE(std::string::npos, at) << e.first;
    text.replace(at, e.first.size(), e.second);
  }
  const Answer& answer = AnswersOf(column)[GetParam().answer];
  text = WithAnswers(text, answer.answers);
  ASSERT_FALSE(text.empty());
  // A job that waits is asked to quit at its time-out: a short one, on a
  // quick clock, so that the host's stop takes seconds.
  // (160 s of platform time: the coordinator that an answer while streams
  // were out put off does not ask again before it.)
  if (column == kWaits) {
    text = std::regex_replace(text, std::regex(R"("timeScale": [0-9]+)"), "\"timeScale\": 20");
    text = std::regex_replace(text, std::regex(R"("timeoutSeconds": [0-9]+)"), "\"timeoutSeconds\": 8");
  }
  // The coordinator put off by such an answer asks again within the
  // time-out on the quickest clock (6000 s of platform time); after a 0 it
  // asks within a minute of platform time, which that clock also makes
  // short.
  if (column == kFollows && answer.whileOut) {
    text = std::regex_replace(text, std::regex(R"("timeScale": [0-9]+)"), "\"timeScale\": 100");
    text = std::regex_replace(text, std::regex(R"("timeoutSeconds": [0-9]+)"), "\"timeoutSeconds\": 60");
  }
  const std::string scenario = m_work + "/scenario.json";
  std::ofstream(scenario) << text;
  // Bounded on the real clock, generously: a hang fails the cell.
  const HostRun r = RunHost(scenario, m_work + "/run", 600);
  EXPECT_EQ(cell.exitCode, r.exitCode) << r.output;
  // The last Result line: that of the run's last phase when it runs a list.
  std::string result;
  const std::regex line("\nResult     : ([^\n]*)\n");
  for (std::sregex_iterator m(r.output.begin(), r.output.end(), line), end; m != end; ++m) result = (*m)[1];
  ASSERT_FALSE(result.empty()) << r.output;
  // The README's Result line names the column's first answer: this one
  // names itself, and the phase status it leads to, in its place.
  std::string expected = cell.result;
  const Answer& first = AnswersOf(column).front();
  std::string phaseStatus = answer.phaseStatus;
  if (c.partialSentAsFailed && phaseStatus == "PARTIAL SUCCESS (phase status 3)") phaseStatus = "FAILED (phase status 2)";
  for (const auto& words : {std::make_pair(first.text, answer.text), std::make_pair(first.phaseStatus, phaseStatus)}) {
    if (words.first.empty() || words.first == words.second) continue;
    for (size_t at = expected.find(words.first); at != std::string::npos; at = expected.find(words.first, at + words.second.size()))
      expected.replace(at, words.first.size(), words.second);
  }
  EXPECT_TRUE(std::regex_match(result, std::regex(Pattern(expected))))
      << "Result     : " << result << "\nexpected: " << expected << "\n"
      << r.output;
  if (!c.also.empty()) {
    EXPECT_NE(std::string::npos, r.output.find(c.also)) << c.also << "\n" << r.output;
  }
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

// A job-completed answer other than 4 while streams are out: the phase
// status follows it, and the Result line names the answer that ended the
// job, as it names the one a phase status followed.
TEST_F(ExitStatusTableTest, AJobManagerThatEndsTheJobEarlyIsNamedWithItsAnswer) {
  const std::string text = WithAnswers(ReadExample("ddbverf-phase3.json"), R"("answerWhileRunning": 5)");
  ASSERT_FALSE(text.empty());
  const std::string scenario = m_work + "/scenario.json";
  std::ofstream(scenario) << text;
  const HostRun r = RunHost(scenario, m_work + "/run", 600);
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("\nResult     : job failed: the phase reported FAILED (phase status 2), as the job manager "
                          "answered 5, job completed with failure while streams were out\n"))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

// One report call carries the statuses of every stream with some waiting;
// when it fails, the controller sends them again with its next call, and
// fails only a stream that ended meanwhile. The summary says the statuses
// were lost, which failed the stream, of the streams that ended failed, and
// of no other.
TEST_F(ExitStatusTableTest, OnlyAStreamThatFailedIsSaidToHaveLostItsStatuses) {
  std::string text = ReadExample("verification.json");
  for (const auto& e : {kNoVerificationDamage, kStatusesNotTaken}) {
    const size_t at = text.find(e.first);
    ASSERT_NE(std::string::npos, at) << e.first;
    text.replace(at, e.first.size(), e.second);
  }
  const std::string scenario = m_work + "/scenario.json";
  std::ofstream(scenario) << text;
  const HostRun r = RunHost(scenario, m_work + "/run", 600);
  EXPECT_EQ(1, r.exitCode) << r.output;
  std::set<std::string> failed, said;
  const std::regex stream("\nStream     : ([0-9]+): STREAM_COMPLETED_FAILURE");
  for (std::sregex_iterator m(r.output.begin(), r.output.end(), stream), end; m != end; ++m) failed.insert((*m)[1]);
  const std::regex lost("\nVerified   : stream ([0-9]+): [^\n]*\n  its chunks' statuses could not be reported");
  for (std::sregex_iterator m(r.output.begin(), r.output.end(), lost), end; m != end; ++m) said.insert((*m)[1]);
  EXPECT_FALSE(failed.empty()) << r.output;
  EXPECT_EQ(failed, said) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Cells, ExitStatusTableTest, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
