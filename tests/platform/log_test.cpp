// Logs (EvDebug, CKaLogger, EvDebugCapture) and events (EvEvent).
#include <endian.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "tests/platform/TempDir.h"

namespace {

// Drives the log classes against real files in a temporary folder and reads the lines back, then
// checks events through the process-wide recorder. A log chooses its file when it is initialised;
// one that never was writes to the file bound to its thread, else to the process log, while a
// capture sees its lines even with no file at all. Recorder switches and recorded default versions
// outlive a single test, so tests that depend on them set them first. Reading a file that does not
// exist gives an empty list, and a final newline adds no empty line.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Points ZR_LOG_DIR at a fresh folder before each test body, so a log must be initialised inside
// the test to land there. GoogleTest builds a new fixture for every test, so the folder's entries
// can be compared exactly.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZR_LOG_DIR", m_dir.path().c_str(), 1); }
  TempDir m_dir;
};

TEST_F(LogTest, EachFamilyWritesOneLineToTheNamedFile) {
  EvDebug log;
  ASSERT_EQ(1, log.initialize(86153737, 42, false, "ZRJobReplicatorODS"));
  EXPECT_TRUE(log.IsInitialized());
  EXPECT_EQ(m_dir.file("ZRJobReplicatorODS.log"), log.fileName());

  log.DebugTag("[JOB_HANDLER]", 1, 42, "Accepting new JobID [%lld] in this instance of ODS.", 42LL);
  log.DebugLvl("CompactSFile", 2, 43, "Compacted [%d] files", 3);
  log.debugLvl(0, "plain %s", "text\n");  // a trailing newline does not make an empty line

  std::vector<std::string> lines = ReadLines(log.fileName());
  ASSERT_EQ(3u, lines.size());
  // Only the part from the level onwards is compared, because what stands before it in the line is
  // not fixed by this test.
  EXPECT_NE(std::string::npos, lines[0].find(" 1 [JOB_HANDLER] 42 Accepting new JobID [42] in this instance of ODS."))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" 2 CompactSFile 43 Compacted [3] files")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find(" 0 plain text")) << lines[2];
  // A call that takes just a level must not carry over the tag of the call before it.
  EXPECT_EQ(std::string::npos, lines[2].find("CompactSFile"));
}

TEST_F(LogTest, FileNameComesFromNameThenInstanceThenId) {
  EvDebugFileInstance instance;
  instance.m_strName = "DDBVerf";
  EvDebug named(&instance);
  // The explicit name wins even though the instance carries one of its own.
  ASSERT_EQ(1, named.initialize(1, 0, false, "Explicit"));
  EXPECT_EQ(m_dir.file("Explicit.log"), named.fileName());

  EvDebug fromInstance(&instance);
  ASSERT_EQ(1, fromInstance.initialize(1, 0, false, ""));
  EXPECT_EQ(m_dir.file("DDBVerf.log"), fromInstance.fileName());

  EvDebugFileInstance bare;
  EvDebug fromId;
  // With no name in the call or in the instance, the id makes the file name, and the chosen path
  // is written back into the instance.
  ASSERT_EQ(1, fromId.initialize(&bare, 695595968, -1, false, ""));
  EXPECT_EQ(m_dir.file("log_695595968.log"), fromId.fileName());
  EXPECT_EQ(fromId.fileName(), bare.m_strPath);
}

TEST_F(LogTest, NamesCannotLeaveTheLogFolder) {
  TempDir outside;
  // Builds a path to a sibling folder: if the other folder were /tmp/b, the name would be
  // "../b/evil". This reaches it when both temporary folders share a parent.
  std::string escape = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/evil";
  EvDebug log;
  ASSERT_EQ(1, log.initialize(1, 0, false, escape.c_str()));
  log.debugLvl(1, "x");
  EXPECT_TRUE(outside.entries().empty());
  ASSERT_EQ(1u, m_dir.entries().size());
  // The file's own name is left open; what counts is that its folder is the log folder itself.
  EXPECT_EQ(m_dir.path(), log.fileName().substr(0, log.fileName().rfind('/')));
}

TEST_F(LogTest, LogFolderIsMadeOnDemand) {
  std::string nested = m_dir.file("a/b");
  setenv("ZR_LOG_DIR", nested.c_str(), 1);
  EvDebug log;
  ASSERT_EQ(1, log.initialize(1, 0, false, "made"));
  log.debugLvl(1, "line");
  EXPECT_EQ(1u, ReadLines(nested + "/made.log").size());
}

TEST_F(LogTest, RotationKeepsTheSetNumberOfVersions) {
  EvDebug log;
  ASSERT_EQ(1, log.initialize(1, 0, false, "rotating"));
  log.setMaxVersion(2);
  // Each line holds at least 40 characters, so 60 lines need over 2400 bytes while three files of
  // 400 hold 1200. The oldest lines must therefore be dropped, and the rotation runs more than
  // twice.
  log.logger()->SetMaxFileBytes(400);
  for (int i = 0; i < 60; ++i) log.DebugTag("[Reader_1]", 1, 7, "line %04d of the rotation test", i);

  EXPECT_EQ((std::vector<std::string>{"rotating.log", "rotating.log.1", "rotating.log.2"}), m_dir.entries());
  // Numbers run oldest to newest from .2 to .1 to the live file, without gaps.
  std::vector<int> numbers;
  for (const char* name : {"rotating.log.2", "rotating.log.1", "rotating.log"}) {
    std::vector<std::string> lines = ReadLines(m_dir.file(name));
    EXPECT_FALSE(lines.empty()) << name;
    for (const std::string& line : lines) {
      size_t at = line.find("line ");
      ASSERT_NE(std::string::npos, at) << line;
      numbers.push_back(std::stoi(line.substr(at + 5, 4)));
    }
    struct stat st;
    ASSERT_EQ(0, stat(m_dir.file(name).c_str(), &st));
    // The limit holds for rotated files too, so a file has to be rotated before the line that
    // would take it past 400 bytes.
    EXPECT_LE(st.st_size, 400) << name;
  }
  // The first surviving number depends on the line length and is not pinned. Steps of exactly one,
  // also across file borders, show that rotation neither loses nor repeats a line.
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]);
  EXPECT_EQ(59, numbers.back());
}

TEST_F(LogTest, LogsOfOneFileShareOneLogger) {
  EvDebug a;
  EvDebug b;
  ASSERT_EQ(1, a.initialize(1, 0, false, "shared"));
  ASSERT_EQ(1, b.initialize(2, 0, false, "shared"));
  // The file decides which logger is used, not the differing ids, so a setting made through one
  // log is seen through the other.
  EXPECT_EQ(a.logger(), b.logger());
  a.setMaxVersion(30);
  EXPECT_EQ(30, b.getMaxVersion());
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  EvDebug log;
  ASSERT_EQ(1, log.initialize(1, 0, false, "threads"));
  // One GiB keeps rotation out of this test, since only the live file is read back.
  log.logger()->SetMaxFileBytes(1 << 30);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the log is
    // captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.DebugTag("[Reader_%d]", 3, t, "writer %d line %d end", t, i);
    });
  }
  for (auto& w : writers) w.join();
  std::vector<std::string> lines = ReadLines(log.fileName());
  ASSERT_EQ(800u, lines.size());
  // A line cut short would not end in "end". Two lines run together still would, but then the
  // count of 800 above fails.
  for (const std::string& line : lines) EXPECT_EQ(line.size() - 3, line.rfind("end")) << line;
}

TEST_F(LogTest, CaptureSeesLinesOfLogsWithoutAFile) {
  EvDebugCapture outer;
  EvDebug uninitialised;
  uninitialised.DebugTag("[REPL_APP]", 1, 9, "first %d", 1);
  {
    EvDebugCapture inner;
    uninitialised.debugLvl(1, "second");
    // The inner capture starts after "first" was written, so it holds one line; the outer one goes
    // on receiving lines while the inner exists and ends with three.
    EXPECT_EQ(1u, inner.lines().size());
    EXPECT_TRUE(inner.contains("second"));
    EXPECT_FALSE(inner.contains("first"));
  }
  uninitialised.debugLvl(1, "second again");
  EXPECT_EQ(3u, outer.lines().size());
  EXPECT_TRUE(outer.contains("[REPL_APP] 9 first 1"));
  // The count goes by substring, so "second again" is included.
  EXPECT_EQ(2u, outer.count("second"));
  EXPECT_FALSE(uninitialised.IsInitialized());
  EXPECT_EQ("", uninitialised.fileName());
  EXPECT_TRUE(m_dir.entries().empty());  // no file for a log not initialised
}

// Logs built on no file instance (the job handler's, the compactor's) are the
// process's default log: once the process log is open they write into it.
TEST_F(LogTest, UninitialisedLogsWriteToTheProcessLogOnceItIsOpen) {
  EvDebug process;
  ASSERT_EQ(1, process.initialize(86153737, 0, false, ""));
  EvDebug jobLog;
  jobLog.DebugTag("[JOB_HANDLER]", 1, 77, "handler line");
  std::vector<std::string> lines = ReadLines(process.fileName());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[JOB_HANDLER] 77 handler line")) << lines[0];
  // Writing through the process log does not turn this log into an initialised one.
  EXPECT_FALSE(jobLog.IsInitialized());
}

// A worker binds its own file for the whole run: logs that were never
// initialised write there on that thread only, before the process log.
TEST_F(LogTest, ThreadBoundFileTakesUninitialisedLinesOfItsThreadOnly) {
  EvDebug process;
  ASSERT_EQ(1, process.initialize(86153737, 0, false, ""));
  EvDebug shared;
  std::thread worker([&] {
    EvDebug log;
    EvDebugFileInstance file;
    // Declared after the file instance, so it is destroyed first and the binding never outlives
    // what it points to.
    ThLvlEvDebugFileInstance bound(&file);
    // A failed assertion here leaves only the lambda; the test thread still joins the worker and
    // goes on to its own checks.
    ASSERT_EQ(1, log.initialize(&file, 2104760046, -1, false, ""));
    EXPECT_EQ(&file, ThLvlEvDebugFileInstance::Current());
    shared.DebugTag("[Reader_1]", 1, 5, "from the worker");
  });
  worker.join();
  // The binding belongs to the worker's thread and was never visible on this one, so the same
  // shared log now writes to the process log.
  EXPECT_EQ(nullptr, ThLvlEvDebugFileInstance::Current());
  shared.DebugTag("[Controller]", 1, 5, "from the test thread");

  std::vector<std::string> own = ReadLines(m_dir.file("log_2104760046.log"));
  ASSERT_EQ(1u, own.size());
  EXPECT_NE(std::string::npos, own[0].find("from the worker"));
  std::vector<std::string> main = ReadLines(process.fileName());
  ASSERT_EQ(1u, main.size());
  EXPECT_NE(std::string::npos, main[0].find("from the test thread"));
}

TEST_F(LogTest, SettersChangeNothingOnAnUninitialisedLog) {
  // The recorded default is shared by the whole process; setting it to 0 removes whatever an
  // earlier test left.
  EvDebug::setDefaultVersionReg(0);
  EvDebug log;
  log.setDefaultLogFileSize(1);
  log.setDefaultMaxVersion(7);
  log.setMaxVersion(7);
  EXPECT_EQ(0, EvDebug::getDefaultVersionReg());
  EXPECT_EQ(0, log.getMaxVersion());

  // Initialised afterwards, the log has the logger's own defaults.
  ASSERT_EQ(1, log.initialize(1, 0, false, "late"));
  EXPECT_EQ(10u, log.logger()->DefaultLogFileSize());
  EXPECT_EQ(5, log.logger()->DefaultMaxVersions());
}

TEST_F(LogTest, SettersActOnAnInitialisedLog) {
  EvDebug::setDefaultVersionReg(0);
  EvDebug log;
  ASSERT_EQ(1, log.initialize(86153737, 0, false, ""));
  log.setDefaultLogFileSize(3);
  log.setDefaultMaxVersion(7);
  EXPECT_EQ(3u, log.logger()->DefaultLogFileSize());
  // The size is given in units of 2^20 bytes, so 3 becomes 3145728.
  EXPECT_EQ(3u << 20, log.logger()->MaxFileBytes());
  EXPECT_EQ(7, log.logger()->DefaultMaxVersions());
  EXPECT_EQ(7, EvDebug::getDefaultVersionReg());

  // A log opened later starts with the recorded versions; refresh re-applies them.
  EvDebug other;
  ASSERT_EQ(1, other.initialize(1, 0, false, "other"));
  EXPECT_EQ(7, other.getMaxVersion());
  other.setMaxVersion(30);
  // The refresh replaces this log's own 30 with the recorded 7.
  other.refreshAllParams();
  EXPECT_EQ(7, other.getMaxVersion());
}

TEST(EvEventTest, ArgumentsKeepOrderAndKinds) {
  EvEvent ev;
  ev << uint64_t{0x1122334455667788ull} << "copy name" << uint64_t{7};
  const std::vector<EvEventArgument>& args = ev.arguments();
  ASSERT_EQ(3u, args.size());
  EXPECT_EQ(10, args[0].kind);
  EXPECT_EQ(0x1122334455667788ull, le64toh(args[0].number));
  // Looks at the stored bytes directly: a number kept in the order of a big-endian host would
  // start with 0x11 instead of 0x88.
  unsigned char bytes[8];
  std::memcpy(bytes, &args[0].number, 8);
  EXPECT_EQ(0x88, bytes[0]);  // little-endian whatever the host
  EXPECT_EQ(11, args[1].kind);
  EXPECT_EQ("copy name", args[1].text);
  EXPECT_EQ(10, args[2].kind);
  EXPECT_EQ(7ull, le64toh(args[2].number));
}

TEST(EvEventTest, RaisedEventsAreRecordedAndClearTheArguments) {
  EvEventRecorder::Clear();
  EvDebugCapture capture;
  EvEvent ev;
  ev << uint64_t{12} << "text";
  EXPECT_EQ(0, ev.CriticalEvent(0x50000012, 99, 3));
  EXPECT_TRUE(ev.arguments().empty());
  // If raising the first event had not emptied the list, the second would carry three arguments
  // instead of one.
  ev << "second";
  EXPECT_EQ(0, ev.MajorEvent(0x50000013, 100, 0));

  std::vector<EvEventRecord> events = EvEventRecorder::Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("critical", events[0].severity);
  EXPECT_EQ(0x50000012u, events[0].code);
  EXPECT_EQ(99, events[0].jobId);
  EXPECT_EQ(3u, events[0].flags);
  // The record keeps its own arguments, although the event's list was emptied when it was raised.
  ASSERT_EQ(2u, events[0].args.size());
  EXPECT_EQ(12ull, le64toh(events[0].args[0].number));
  EXPECT_EQ("text", events[0].args[1].text);
  EXPECT_EQ("major", events[1].severity);
  ASSERT_EQ(1u, events[1].args.size());
  EXPECT_EQ("second", events[1].args[0].text);
  EXPECT_TRUE(capture.contains("0x50000012"));

  EvEventRecorder::Clear();
  EXPECT_TRUE(EvEventRecorder::Events().empty());
}

TEST(EvEventTest, InitializeFailsOnlyWhenInjected) {
  TempDir dir;
  setenv("ZR_LOG_DIR", dir.path().c_str(), 1);
  EvEventRecorder::FailInitialize(true);
  EvEvent failing;
  EXPECT_EQ(0, failing.initialize(2, 86153737, 0, nullptr, ""));
  EXPECT_FALSE(failing.IsInitialized());

  // The switch is process-wide, so it must be turned off again or later initialisations would fail
  // as well.
  EvEventRecorder::FailInitialize(false);
  EvEvent ev;
  EXPECT_NE(0, ev.initialize(2, 86153737, 0, nullptr, ""));
  EXPECT_TRUE(ev.IsInitialized());
  EXPECT_EQ(dir.file("log_86153737.log"), ev.fileName());
}

// A hold makes the next initialize wait until its file appears, and that
// one only; the holds made are counted.
TEST(EvEventTest, AHeldInitializeWaitsUntilItsFileAppears) {
  TempDir dir;
  setenv("ZR_LOG_DIR", dir.path().c_str(), 1);
  const std::string release = dir.file("release");
  // The count runs on for the whole process, so the checks compare with its value before the hold.
  const int before = EvEventRecorder::InitializeHolds();
  // Set before the thread starts, otherwise its initialize could pass without being held.
  EvEventRecorder::HoldInitializeUntil(release);
  std::atomic<bool> returned{false};
  EvEvent held;
  std::thread thread([&] {
    held.initialize(2, 86153737, 0, nullptr, "");
    returned = true;
  });
  // Held until the file appears: bounded generously, never timed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (EvEventRecorder::InitializeHolds() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // If the wait above ran out, this fails without ending the test, so the release file is still
  // written and the thread can be joined.
  EXPECT_EQ(before + 1, EvEventRecorder::InitializeHolds());
  // The flag is set only after initialize returns, and the release file does not exist yet.
  EXPECT_FALSE(returned);
  std::ofstream(release) << "go\n";
  thread.join();
  EXPECT_TRUE(held.IsInitialized());
  EvEvent next;
  EXPECT_NE(0, next.initialize(2, 86153737, 0, nullptr, ""));
  EXPECT_EQ(before + 1, EvEventRecorder::InitializeHolds());
}

}  // namespace
