// Inputs the host refuses before it writes anything, each tried in a work
// folder that earlier runs filled: a scenario path that is not a scenario
// file (a device, a folder, a FIFO, a file too large or nested too deep), a
// key given twice, an environment setting out of its range (a data-server
// library that is a FIFO, a folder or not there among them), and what the
// scenario alone makes fail (a verification reading another copy, containers
// larger than the system's read buffer, a token of another job, names the
// system's records cannot hold). Each: exit 2, the key, path or variable
// named, the scratch folder (work folder, `outside`, the scenario files) the
// same byte for byte, and the host's current folder left empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/EarlierRun.h"

namespace {

using earlier_run::Changes;
using earlier_run::Edit;
using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::RunHostArgs;
namespace fs = std::filesystem;

// What the scenario path names.
enum class Input {
  kScenario,   // the example, edited (and its text spliced)
  kDevZero,    // a character device that never ends
  kFolder,     // a folder
  kFifo,       // a FIFO that a writer holds open and never writes to
  kOversized,  // the example followed by 17 MiB of spaces
  kDeep,       // lists nested `depth` deep under "description"
};

// A text put in place of the first occurrence of another in the scenario's
// text (written compact, keys in order): how a key comes to be given twice.
struct Splice {
  std::string from, to;
};

struct RefusedInput {
  std::string name;
  Input input;
  std::string example;
  std::vector<Edit> edits;
  Splice splice;
  std::vector<std::string> env;    // "NAME=value"
  std::vector<std::string> named;  // parts of the message; "{path}" is the scenario path
  size_t depth = 0;
};

void PrintTo(const RefusedInput& c, std::ostream* os) { *os << c.name; }

// Closes the test's end of a FIFO after a bound, so that a host blocked
// reading it sees its end and the test goes on (and fails) instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(int fd) : m_fd(fd), m_thread([this] { Watch(); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> l(m_mu);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> l(m_mu);
    if (m_cv.wait_for(l, std::chrono::seconds(60), [this] { return m_done; })) return;
    ::close(m_fd);
    m_fd = -1;
  }
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_done = false;
  int m_fd;
  std::thread m_thread;
};

class RefusedInputs : public earlier_run::EarlierRunTest, public ::testing::WithParamInterface<RefusedInput> {
 protected:
  // The scenario path of the case, made in the scratch folder.
  std::string MakeInput(const RefusedInput& c) {
    switch (c.input) {
      case Input::kDevZero:
        return "/dev/zero";
      case Input::kFolder:
        fs::create_directories(m_base + "/a-folder");
        return m_base + "/a-folder";
      case Input::kFifo:
        EXPECT_EQ(0, ::mkfifo((m_base + "/a-fifo").c_str(), 0600));
        // Read and write, so that neither this open nor a reader's waits.
        m_fifo = ::open((m_base + "/a-fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_fifo, 0);
        return m_base + "/a-fifo";
      case Input::kOversized: {
        const std::string path = WriteScenario(Edited(Example(c.example), c.edits));
        std::ofstream(path, std::ios::app) << std::string(17 * 1024 * 1024, ' ');
        return path;
      }
      case Input::kDeep: {
        const std::string path = m_base + "/deep.json";
        std::ofstream(path) << "{\"description\": " << std::string(c.depth, '[') << std::string(c.depth, ']') << "}";
        return path;
      }
      case Input::kScenario:
        break;
    }
    std::string text = Edited(Example(c.example), c.edits).dump();
    if (!c.splice.from.empty()) {
      const size_t at = text.find(c.splice.from);
      EXPECT_NE(std::string::npos, at) << c.splice.from;
      if (at != std::string::npos) text.replace(at, c.splice.from.size(), c.splice.to);
    }
    const std::string path = m_base + "/scenario.json";
    std::ofstream(path) << text;
    return path;
  }

  int m_fifo = -1;
};

TEST_P(RefusedInputs, AreRefusedNamingTheInputAndChangeNothing) {
  const RefusedInput& c = GetParam();
  const std::string cwd = m_base + "/cwd";
  fs::create_directories(cwd);
  const std::string path = MakeInput(c);
  // A setting's "{base}" is the scratch folder, and "{fifo}" a FIFO in it
  // that nobody writes to: a loader that opened it would wait for ever.
  std::vector<std::string> env = c.env;
  for (std::string& e : env) {
    for (size_t at; (at = e.find("{base}")) != std::string::npos;) e.replace(at, 6, m_base);
    if (const size_t at = e.find("{fifo}"); at != std::string::npos) {
      EXPECT_EQ(0, ::mkfifo((m_base + "/libfifo.so").c_str(), 0600));
      e.replace(at, 6, m_base + "/libfifo.so");
    }
  }
  const auto before = Listing();
  HostRun r;
  {
    std::unique_ptr<FifoWatchdog> watchdog(m_fifo >= 0 ? new FifoWatchdog(m_fifo) : nullptr);
    r = RunHostArgs({"run", path, "--work", m_work, "--lib", ZR_SYSTEM_LIBRARY}, env, cwd);
  }
  EXPECT_EQ(2, r.exitCode) << r.output;
  for (std::string part : c.named) {
    const size_t at = part.find("{path}");
    if (at != std::string::npos) part.replace(at, 6, path);
    for (size_t b; (b = part.find("{base}")) != std::string::npos;) part.replace(b, 6, m_base);
    EXPECT_NE(std::string::npos, r.output.find(part)) << part << "\n" << r.output;
  }
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  EXPECT_TRUE(fs::is_empty(cwd)) << "the host wrote into its current folder\n" << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

const std::string kLongName(1021, 'm');

const RefusedInput kCases[] = {
    // Scenario paths that name no scenario file.
    {"DevZero", Input::kDevZero, "", {}, {}, {}, {"/dev/zero is not a regular file (it is a character device)"}},
    {"Folder", Input::kFolder, "", {}, {}, {}, {"{path} is not a regular file (it is a folder)"}},
    {"Fifo", Input::kFifo, "", {}, {}, {}, {"{path} is not a regular file (it is a FIFO)"}},
    {"Oversized", Input::kOversized, "auxcopy.json", {}, {}, {},
     {"{path} holds ", "a scenario file holds at most 16 MiB (16777216 bytes)"}},
    {"NestedFarTooDeep", Input::kDeep, "", {}, {}, {}, {"{path} nests objects and lists more than 64 deep"}, 100000},
    {"NestedOneTooDeep", Input::kDeep, "", {}, {}, {}, {"{path} nests objects and lists more than 64 deep"}, 64},
    // A key given twice: the parser would keep the last.
    {"DuplicateTopLevelKey", Input::kScenario, "auxcopy.json", {}, {"{\"copies\"", "{\"timeScale\":1,\"copies\""}, {},
     {"timeScale is given twice in one object"}},
    {"DuplicateJobId", Input::kScenario, "auxcopy.json", {}, {"\"job\":{", "\"job\":{\"id\":5,"}, {},
     {"job.id is given twice in one object"}},
    {"DuplicateKeyInAList", Input::kScenario, "auxcopy.json", {}, {"[{\"drivePoolType\"", "[{\"name\":\"x\",\"drivePoolType\""},
     {}, {"copies[0].name is given twice in one object"}},
    // Settings of the environment out of their range.
    {"TimeScaleHuge", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE=1e20"},
     {"ZR_TIME_SCALE must be a number from 0.01 to 100, but is \"1e20\""}},
    {"TimeScaleNotANumber", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE=abc"},
     {"ZR_TIME_SCALE must be a number from 0.01 to 100, but is \"abc\""}},
    {"TimeScaleZero", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE=0"}, {"ZR_TIME_SCALE must be"}},
    {"TimeScaleNegative", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE=-1"}, {"ZR_TIME_SCALE must be"}},
    {"TimeScaleNan", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE=nan"}, {"ZR_TIME_SCALE must be"}},
    {"TimeScaleEmpty", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE="}, {"ZR_TIME_SCALE must be"}},
    {"TimeScaleTrailingText", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_TIME_SCALE=2x"}, {"ZR_TIME_SCALE must be"}},
    {"LockFolderEmpty", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_LOCK_DIR="},
     {"ZR_LOCK_DIR is set but empty: it must name a folder (or be unset)"}},
    {"PluginFolderWithALineBreak", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_PLUGIN_DIR=/tmp/a\nb"},
     {"ZR_PLUGIN_DIR holds a control character (\"/tmp/a\\x0ab\"): it must name a folder"}},
    {"NorritRootEmpty", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_NORRIT_ROOT="},
     {"ZR_NORRIT_ROOT is set but empty: it must name a folder (or be unset)"}},
    {"DataServerLibraryEmpty", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_DATASERVER_LIB="},
     {"ZR_DATASERVER_LIB is set but empty: it must name a library file (or be unset)"}},
    // A data-server library the service would load when it stops: only a
    // regular file, which a loader opens without waiting.
    {"DataServerLibraryFifo", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_DATASERVER_LIB={fifo}"},
     {"ZR_DATASERVER_LIB {base}/libfifo.so is not a regular file"}},
    {"DataServerLibraryFolder", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_DATASERVER_LIB={base}/outside"},
     {"ZR_DATASERVER_LIB {base}/outside is not a regular file"}},
    {"DataServerLibraryMissing", Input::kScenario, "auxcopy.json", {}, {}, {"ZR_DATASERVER_LIB={base}/libnone.so"},
     {"ZR_DATASERVER_LIB {base}/libnone.so: No such file or directory"}},
    // What the scenario alone makes fail.
    {"StoreVerificationReadingAnotherCopy", Input::kScenario, "ddbverf-phase1.json",
     {{"/copies/1", R"({"id": 2, "mountPath": "mp-other"})"}, {"/streams/1/source", "2"}}, {}, {},
     {"streams[1].source 2 is not data.dedupStore.copy 1"}},
    {"ContainersBeyondTheReadBuffer", Input::kScenario, "ddbverf-phase1.json",
     {{"/data/dedupStore/blocksPerContainer", "1500"}}, {}, {},
     {"data.dedupStore.blocksPerContainer 1500", "at most 250 blocks a container"}},
    {"ContainersBeyondASmallerReadBuffer", Input::kScenario, "ddbverf-all-phases.json",
     {{"/data/dedupStore/blocksPerContainer", "100"}, {"/registry/DataVerfMaxDedupBlkSizeInMB", "1"}}, {}, {},
     {"data.dedupStore.blocksPerContainer 100", "at most 83 blocks a container"}},
    // The setting is read as the platform reads the registry file: spaces
    // around a number dropped.
    {"ReadBufferOfZeroAfterASpace", Input::kScenario, "ddbverf-phase1.json",
     {{"/registry/DataVerfMaxDedupBlkSizeInMB", "\" 0\""}}, {}, {},
     {"one buffer of 0 MiB (registry DataVerfMaxDedupBlkSizeInMB", "at most 0 blocks a container"}},
    {"SmallerReadBufferBetweenTabs", Input::kScenario, "ddbverf-all-phases.json",
     {{"/data/dedupStore/blocksPerContainer", "100"}, {"/registry/DataVerfMaxDedupBlkSizeInMB", "\"\\t1\\t\""}}, {}, {},
     {"data.dedupStore.blocksPerContainer 100", "at most 83 blocks a container"}},
    {"TokenOfAnotherJob", Input::kScenario, "auxcopy.json", {{"/job/token", "\"5:1:1\""}}, {}, {},
     {"job.token \"5:1:1\" names job 5, and job.id is 1001"}},
    {"TokenAttemptBeyond32Bits", Input::kScenario, "auxcopy.json", {{"/job/token", "\"1001:1:4294967296\""}}, {}, {},
     {"job.token \"1001:1:4294967296\": its phase and attempt are read as numbers from 0 to 2147483647"}},
    {"JobIdBeyond64Bits", Input::kScenario, "auxcopy.json", {{"/job/id", "9223372036854775808"}}, {}, {},
     {"job.id must be an integer 1 or more"}},
    {"MediaServerNameEmpty", Input::kScenario, "auxcopy.json",
     {{"/mediaServers/0", "\"\""}, {"/copies/0/mediaServer", "\"\""}, {"/copies/1/mediaServer", "\"\""},
      {"/streams/0/mediaServer", "\"\""}},
     {}, {}, {"mediaServers[0] is empty"}},
    {"MediaServerNameLongerThanTheRecords", Input::kScenario, "auxcopy.json",
     {{"/mediaServers/1", "\"" + kLongName + "\""}, {"/copies/2/mediaServer", "\"" + kLongName + "\""},
      {"/streams/1/mediaServer", "\"" + kLongName + "\""}},
     {}, {}, {"mediaServers[1] is 1021 characters long, and the system's records hold 1020"}},
    {"MediaServerNameWithATab", Input::kScenario, "auxcopy.json",
     {{"/mediaServers/1", "\"ma\\tbeta\""}, {"/copies/2/mediaServer", "\"ma\\tbeta\""},
      {"/streams/1/mediaServer", "\"ma\\tbeta\""}},
     {}, {}, {"mediaServers[1] holds a control character"}},
    {"CopyNameLongerThanTheRecords", Input::kScenario, "auxcopy.json",
     {{"/copies/1/name", "\"" + std::string(256, 'c') + "\""}}, {}, {},
     {"copies[1].name is 256 characters long, and the system's records hold 255"}},
    {"CopyNameWithALineBreak", Input::kScenario, "auxcopy.json", {{"/copies/0/name", "\"Pri\\nmary\""}}, {}, {},
     {"copies[0].name holds a control character"}},
    // The refusal quotes the key: its line break shows, so the message stays one line.
    {"RegistryKeyWithALineBreak", Input::kScenario, "auxcopy.json", {{"/registry", R"({"a\nResult     : x": 1})"}}, {}, {},
     {"registry key \"a\\nResult     : x\" is not a setting name"}},
};

INSTANTIATE_TEST_SUITE_P(Refused, RefusedInputs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusedInput>& info) { return info.param.name; });

class RefusedTimeScale : public earlier_run::ScratchTest {};

// A ZR_TIME_SCALE the host refuses is refused in the host's words alone: the
// platform, which would run its clock at scale 1 and say so, never uses its
// clock in a run refused for it.
TEST_F(RefusedTimeScale, IsTheHostsRefusalAlone) {
  const std::string scenario = std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json";
  for (const std::string value : {"abc", "1e20", "0", "", "2x", "-1"}) {
    SCOPED_TRACE("ZR_TIME_SCALE=" + value);
    const HostRun r = RunHostArgs({"run", scenario, "--work", m_base + "/work", "--lib", ZR_SYSTEM_LIBRARY},
                                  {"ZR_TIME_SCALE=" + value}, m_base + "/cwd");
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_EQ("zr-ods-host: ZR_TIME_SCALE must be a number from 0.01 to 100, but is \"" + value + "\"\n", r.output);
    EXPECT_FALSE(fs::exists(m_base + "/work")) << r.output;
  }
}

}  // namespace
