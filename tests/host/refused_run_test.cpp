// A refused run writes nothing: every check of the command line, the work
// folder, the mount paths, the existing data, the kept store and the library
// is made before the first folder is made or emptied and the first file
// written. Each case runs over a work folder that earlier runs filled, and
// requires exit 2, the key, path or argument named, and the scratch folder
// (work folder, the user's folder beside it, and the empty folder the host
// runs in) unchanged byte for byte.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/EarlierRun.h"

namespace {

using earlier_run::Changes;
using earlier_run::Edit;
using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::ListTree;
using earlier_run::RunHostArgs;
namespace fs = std::filesystem;

// What a case runs: the host's arguments and environment.
struct Command {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

class RefusedRun;

struct RefusalCase {
  const char* name;
  // Arranges the scratch folder and writes the scenario; the command to run.
  std::function<Command(RefusedRun&)> arrange;
  std::vector<std::string> named;  // each must appear in the output
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The entries a run at the file system's root would write.
std::vector<bool> RootEntries() {
  std::vector<bool> there;
  for (const char* e : {"/logs", "/sidb", "/registry.ini", "/locks"}) {
    std::error_code ec;
    there.push_back(fs::exists(fs::symlink_status(e, ec)));
  }
  return there;
}

class RefusedRun : public earlier_run::EarlierRunTest, public ::testing::WithParamInterface<RefusalCase> {
 public:
  const std::string& Base() const { return m_base; }
  const std::string& Work() const { return m_work; }
  // The usual command: the scenario `doc`, the work folder, the library.
  Command Run(const nlohmann::json& doc) {
    return {{"run", WriteScenario(doc), "--work", m_work, "--lib", ZR_SYSTEM_LIBRARY}, {}};
  }
  // auxcopy.json with copy 3 (copies[2]) at `mountPath` (JSON text).
  Command Copy3At(const std::string& mountPath) {
    return Run(Edited(Example("auxcopy.json"), {{"/copies/2/mountPath", mountPath}}));
  }
  // auxcopy.json copying the chunks already on mp-primary, where a chunk
  // file is first put at `chunk` (a path below mp-primary).
  Command ExistingWith(const std::string& chunk) {
    const fs::path data = m_work + "/mp-primary/" + chunk + "/CHUNK_DATA";
    fs::create_directories(data.parent_path());
    fs::copy_file(m_work + "/mp-primary/V_101/CHUNK_10001/CHUNK_DATA", data);
    return Run(Edited(Example("auxcopy.json"), {{"/data/generate", ""}, {"/data/existing", "{}"}}));
  }
  // A file that is not a library, in the folder the host runs in, by the
  // system library's own name.
  void NoLibraryInTheCurrentFolder() { std::ofstream(m_base + "/cwd/libZRJobReplicatorODS.so") << "not a library"; }
  std::string Quoted(const std::string& path) { return nlohmann::json(path).dump(); }
};

TEST_P(RefusedRun, ChangesNothing) {
  const RefusalCase& c = GetParam();
  const std::string cwd = m_base + "/cwd";
  fs::create_directories(cwd);
  const Command command = c.arrange(*this);
  const std::map<std::string, std::string> before = Listing();
  const std::vector<bool> root = RootEntries();

  const std::map<std::string, std::string> cwdBefore = ListTree(cwd);

  const HostRun r = RunHostArgs(command.args, command.env, cwd);
  EXPECT_EQ(2, r.exitCode) << r.output;
  for (const std::string& n : c.named) EXPECT_NE(std::string::npos, r.output.find(n)) << n << "\n" << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("SubmitJob")) << r.output;
  EXPECT_EQ("", Changes(before, Listing())) << r.output;
  EXPECT_EQ("", Changes(cwdBefore, ListTree(cwd))) << "the host wrote into its current folder\n" << r.output;
  EXPECT_EQ(root, RootEntries()) << "the run wrote at the file system's root\n" << r.output;
}

// The folder of the library under test, which also holds the platform's
// library: loadable, but not the system library.
std::string PlatformLibrary() { return fs::path(ZR_SYSTEM_LIBRARY).parent_path().string() + "/libzrplatform.so"; }

const RefusalCase kCases[] = {
    {"Copy3ALinkOutOfTheWorkFolder",
     [](RefusedRun& t) {
       fs::remove_all(t.Work() + "/mp-offsite");
       fs::create_directory_symlink(t.Base() + "/outside", t.Work() + "/mp-offsite");
       return t.Run(Example("auxcopy.json"));
     },
     {"copies[2].mountPath", "leads out of the work folder"}},
    {"Copy3HoldsAFileTheHostDidNotMake",
     [](RefusedRun& t) {
       fs::remove_all(t.Work() + "/mp-offsite");
       fs::create_directories(t.Work() + "/mp-offsite");
       std::ofstream(t.Work() + "/mp-offsite/mine.txt") << "a user's file";
       return t.Run(Example("auxcopy.json"));
     },
     {"copies[2].mountPath", "holds files that zr-ods-host did not make"}},
    {"ExistingDataNamesAMissingVolume",
     [](RefusedRun& t) {
       return t.Run(Edited(Example("auxcopy.json"),
                           {{"/data/generate", ""}, {"/data/existing", R"({"chunksPerList": 2})"},
                            {"/streams/1/volumes", "[999]"}}));
     },
     {"streams[1].volumes[0]", "volume 999"}},
    {"AnAbsoluteMountPathUnderAFile",
     [](RefusedRun& t) { return t.Copy3At(t.Quoted(t.Base() + "/outside/notes.txt/mp")); },
     {"copies[2].mountPath", "cannot be made"}},
    {"AMountPathNamingAFile",
     [](RefusedRun& t) { return t.Copy3At(t.Quoted(t.Base() + "/outside/notes.txt")); },
     {"copies[2].mountPath", "names a file"}},
    {"LibNamesAFileThatIsNoLibrary",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args.back() = t.Base() + "/outside/notes.txt";
       return c;
     },
     {"--lib", "cannot load"}},
    {"LibNamesALibraryWithoutTheEntryPoint",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args.back() = PlatformLibrary();
       return c;
     },
     {"--lib", "GetOnDemandSvcLibInstance"}},
    {"TheLibraryVariableNamesAFolder",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args.resize(c.args.size() - 2);
       c.env.push_back("ZR_SYSTEM_LIBRARY=" + t.Base() + "/outside");
       return c;
     },
     {"ZR_SYSTEM_LIBRARY", "not a regular file"}},
    {"TheLibraryVariableEmpty",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args.resize(c.args.size() - 2);
       c.env.push_back("ZR_SYSTEM_LIBRARY=");
       return c;
     },
     {"zr-ods-host: ZR_SYSTEM_LIBRARY is set but empty: it must name a library file (or be unset)\n"}},
    // A name without a slash is the file in the current folder, the one
    // checked, never a library of the same name on dlopen's search path.
    {"LibByANameInTheCurrentFolder",
     [](RefusedRun& t) {
       t.NoLibraryInTheCurrentFolder();
       Command c = t.Run(Example("auxcopy.json"));
       c.args.back() = "libZRJobReplicatorODS.so";
       return c;
     },
     {"--lib: cannot load ./libZRJobReplicatorODS.so"}},
    {"TheLibraryVariableByANameInTheCurrentFolder",
     [](RefusedRun& t) {
       t.NoLibraryInTheCurrentFolder();
       Command c = t.Run(Example("auxcopy.json"));
       c.args.resize(c.args.size() - 2);
       c.env.push_back("ZR_SYSTEM_LIBRARY=libZRJobReplicatorODS.so");
       return c;
     },
     {"ZR_SYSTEM_LIBRARY: cannot load ./libZRJobReplicatorODS.so"}},
    // Folders of existing data named otherwise than the platform names them
    // would be read as another volume or chunk, or as the same one twice.
    {"ExistingVolumeNotANumber", [](RefusedRun& t) { return t.ExistingWith("V_abc/CHUNK_90001"); },
     {"data.existing: ", "mp-primary/V_abc is not a volume folder"}},
    {"ExistingVolumeWithALeadingZero", [](RefusedRun& t) { return t.ExistingWith("V_0101/CHUNK_90001"); },
     {"data.existing: ", "mp-primary/V_0101 is not a volume folder"}},
    {"ExistingVolumeBeyond64Bits", [](RefusedRun& t) { return t.ExistingWith("V_99999999999999999999999/CHUNK_90001"); },
     {"data.existing: ", "mp-primary/V_99999999999999999999999 is not a volume folder"}},
    {"ExistingVolumeWithASign", [](RefusedRun& t) { return t.ExistingWith("V_+101/CHUNK_90001"); },
     {"data.existing: ", "mp-primary/V_+101 is not a volume folder"}},
    {"ExistingChunkNotANumber", [](RefusedRun& t) { return t.ExistingWith("V_101/CHUNK_abc"); },
     {"data.existing: ", "mp-primary/V_101/CHUNK_abc is not a chunk folder"}},
    {"ExistingChunkWithALeadingZero", [](RefusedRun& t) { return t.ExistingWith("V_101/CHUNK_010001"); },
     {"data.existing: ", "mp-primary/V_101/CHUNK_010001 is not a chunk folder"}},
    {"MetadataDamageOfTheKeptStore",
     [](RefusedRun& t) {
       return t.Run(Edited(Example("kept-store-1-reconstruction.json"),
                           {{"/reconstruction/damage", R"([{"kind": "badLink", "chunk": 2, "link": 3}])"},
                            {"/registry/DDBReconAddRecBatchSize", "32"}}));
     },
     {"reconstruction.damage[0].kind", "cannot be applied"}},
    {"TheStoreRecordIsAFifo",
     [](RefusedRun& t) {
       const std::string record = t.Work() + "/sidb/store_5.generated";
       fs::remove(record);
       ::mkfifo(record.c_str(), 0600);
       return t.Run(Example("kept-store-1-reconstruction.json"));
     },
     {"store_5.generated", "not a regular file"}},
    // A record grown far past any set of keys is told apart without being
    // read whole: under a cap on one allocation far below its size.
    {"TheStoreRecordGrownLarge",
     [](RefusedRun& t) {
       fs::resize_file(t.Work() + "/sidb/store_5.generated", uint64_t(320) << 20);
       Command c = t.Run(Example("kept-store-1-reconstruction.json"));
       for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
         const char* now = std::getenv(var);
         c.env.push_back(std::string(var) + "=" + (now != nullptr ? std::string(now) + ":" : "") +
                         "max_allocation_size_mb=256");
       }
       return c;
     },
     {"store_5.generated", "other dedupStore keys"}},
    {"TheMountPathsStoreRecordIsAFifo",
     [](RefusedRun& t) {
       const std::string record = t.Work() + "/mp-dedup/.zr-ods-store";
       fs::remove(record);
       ::mkfifo(record.c_str(), 0600);
       return t.Run(Example("kept-store-1-reconstruction.json"));
     },
     {".zr-ods-store", "not a regular file"}},
    {"TheRegistryFileIsAFifo",
     [](RefusedRun& t) {
       fs::remove(t.Work() + "/registry.ini");
       ::mkfifo((t.Work() + "/registry.ini").c_str(), 0600);
       return t.Run(Example("auxcopy.json"));
     },
     {"--work", "registry.ini is not a regular file"}},
    {"MountPathLogs", [](RefusedRun& t) { return t.Copy3At("\"logs\""); },
     {"copies[2].mountPath", "host's own logs"}},
    {"MountPathInsideSidb", [](RefusedRun& t) { return t.Copy3At("\"sidb/x\""); },
     {"copies[2].mountPath", "host's own sidb"}},
    {"MountPathLocks", [](RefusedRun& t) { return t.Copy3At("\"locks\""); },
     {"copies[2].mountPath", "host's own locks"}},
    {"MountPathRegistryFile", [](RefusedRun& t) { return t.Copy3At("\"registry.ini\""); },
     {"copies[2].mountPath", "host's own registry.ini"}},
    {"MountPathALinkToSidb",
     [](RefusedRun& t) {
       fs::create_directory_symlink("sidb", t.Work() + "/store-db");
       return t.Copy3At("\"store-db\"");
     },
     {"copies[2].mountPath", "host's own sidb"}},
    {"MountPathAbsoluteInsideLogs",
     [](RefusedRun& t) { return t.Copy3At(t.Quoted(t.Work() + "/logs/mp")); },
     {"copies[2].mountPath", "host's own logs"}},
    {"MountPathWithANul", [](RefusedRun& t) { return t.Copy3At(R"("mp\u0000x")"); },
     {"copies[2].mountPath", "control character"}},
    {"TwoSpellingsOfAnExistingFolder", [](RefusedRun& t) { return t.Copy3At("\"mp-secondary/.\""); },
     {"copies[1].mountPath", "copies[2].mountPath", "share a folder"}},
    {"WorkEmpty",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "";
       return c;
     },
     {"--work", "names no folder"}},
    {"WorkNamesAFile",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = t.Base() + "/outside/notes.txt";
       return c;
     },
     {"--work", "notes.txt is not a folder"}},
    {"WorkUnderAFile",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = t.Base() + "/outside/notes.txt/work";
       return c;
     },
     {"--work", "cannot hold a run"}},
    // The host makes the work folder, not the folders above it, and names
    // its parent, and the first folder missing on the way when that is
    // another.
    {"WorkInAMissingFolder",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "missing/work";
       return c;
     },
     {"zr-ods-host: --work missing/work cannot be made: its parent folder missing does not exist (zr-ods-host "
      "makes the work folder, not the folders above it)\n"}},
    {"WorkWithATrailingSeparatorInAMissingFolder",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "missing/work/";
       return c;
     },
     {"--work missing/work/ cannot be made: its parent folder missing does not exist"}},
    {"WorkTwoFoldersBelowAMissingOne",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = t.Base() + "/outside/gone/deeper/work";
       return c;
     },
     {"/outside/gone/deeper/work cannot be made: its parent folder ",
      "/outside/gone/deeper does not exist (", "/outside/gone is missing, and zr-ods-host makes"}},
    {"WorkTwoFoldersBelowAMissingRelativeOne",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "gone/deeper/work";
       return c;
     },
     {"zr-ods-host: --work gone/deeper/work cannot be made: its parent folder gone/deeper does not exist (gone is "
      "missing, and zr-ods-host makes the work folder, not the folders above it)\n"}},
    // The folder missing is the first the system finds missing on the way.
    {"WorkEndingInADotInAMissingFolder",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "missing/work/.";
       return c;
     },
     {"--work missing/work/. cannot be made: its parent folder missing does not exist"}},
    {"WorkThroughAMissingFolderAndBack",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "missing/../work";
       return c;
     },
     {"--work missing/../work cannot be made: its parent folder missing/.. does not exist (missing is missing"}},
    {"MountPathALinkThatLeadsNowhere",
     [](RefusedRun& t) {
       fs::remove_all(t.Work() + "/mp-offsite");
       fs::create_directory_symlink("gone/mp", t.Work() + "/mp-offsite");
       return t.Run(Example("auxcopy.json"));
     },
     {"copies[2].mountPath", "leads nowhere"}},
    {"WorkALinkThatLeadsNowhere",
     [](RefusedRun& t) {
       fs::create_directory_symlink("gone", t.Base() + "/outside/work-link");
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = t.Base() + "/outside/work-link";
       return c;
     },
     {"--work", "leads nowhere"}},
    {"AbsoluteMountPathTooLongForItsChunks",
     [](RefusedRun& t) {
       // Each name is short enough, and so is the folder, but the chunk
       // files below it pass the limit on a path's length.
       std::string path = t.Base() + "/outside";
       while (path.size() < PATH_MAX - 40)
         path += "/" + std::string(std::min<size_t>(200, PATH_MAX - 40 - path.size()), 'm');
       return t.Run(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", t.Quoted(path)}}));
     },
     {"copies[0].mountPath", "too long"}},
    {"LockFolderVariableNamesAFile",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.env.push_back("ZR_LOCK_DIR=" + t.Base() + "/outside/notes.txt");
       return c;
     },
     {"ZR_LOCK_DIR", "not a folder"}},
    // Folders that pass a look at their permissions yet hold no file the
    // host makes: only making one tells.
    {"LockFolderOnProc",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.env.push_back("ZR_LOCK_DIR=/proc");
       return c;
     },
     {"ZR_LOCK_DIR /proc cannot hold the lock files: /proc cannot hold a file: making one in it fails"}},
    {"LockFolderToBeMadeOnProc",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.env.push_back("ZR_LOCK_DIR=/proc/zr-locks");
       return c;
     },
     {"ZR_LOCK_DIR /proc/zr-locks cannot hold the lock files: /proc/zr-locks cannot be made: making a folder in "
      "/proc fails"}},
    {"LockFolderOnSys",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.env.push_back("ZR_LOCK_DIR=/sys/kernel");
       return c;
     },
     {"ZR_LOCK_DIR /sys/kernel cannot hold the lock files: /sys/kernel cannot hold a file"}},
    {"WorkToBeMadeOnProc",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "/proc/zr-work";
       return c;
     },
     {"--work /proc/zr-work cannot hold a run: /proc/zr-work cannot be made: making a folder in /proc fails"}},
    {"WorkToBeMadeOnSys",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "/sys/zr-work";
       return c;
     },
     {"--work /sys/zr-work cannot hold a run: /sys/zr-work cannot be made: making a folder in /sys fails"}},
    {"WorkAFolderOfSys",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = "/sys/kernel";
       return c;
     },
     {"--work /sys/kernel cannot hold a run: /sys/kernel cannot hold a file"}},
    {"DamageOfATagTheChunkLacks",
     [](RefusedRun& t) {
       return t.Run(Edited(Example("auxcopy.json"),
                           {{"/data/generate/compressedPercent", "0"},
                            {"/data/damage", R"([{"reader": 2, "chunk": 3, "kind": "compressed"}])"}}));
     },
     {"data.damage[0].kind", "chunk 20003 of stream 2 holds no tag"}},
    {"WorkWithAControlCharacter",
     [](RefusedRun& t) {
       Command c = t.Run(Example("auxcopy.json"));
       c.args[3] = t.Work() + "\n";
       return c;
     },
     {"--work", "control character"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Refusals that need no earlier run: a scratch folder that holds only the
// scenario and the empty folder the host runs in, the work folder not yet
// made.
struct FreshCase {
  const char* name;
  const char* copy3;                // copy 3's mount path (JSON text)
  std::vector<std::string> after;   // the arguments after the scenario, with WORK and LIB
  std::vector<std::string> named;
};

void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }

class FreshRefusal : public earlier_run::ScratchTest, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(FreshRefusal, MakesNothing) {
  const FreshCase& c = GetParam();
  const std::string scenario = m_base + "/scenario.json";
  std::ofstream(scenario) << Edited(Example("auxcopy.json"), {{"/copies/2/mountPath", c.copy3}}).dump(2);
  std::vector<std::string> args = {"run", scenario};
  for (const std::string& a : c.after)
    args.push_back(a == "WORK" ? m_base + "/work" : a == "LIB" ? std::string(ZR_SYSTEM_LIBRARY) : a);
  const std::map<std::string, std::string> before = ListTree(m_base);

  const HostRun r = RunHostArgs(args, {}, m_base + "/cwd");
  EXPECT_EQ(2, r.exitCode) << r.output;
  for (const std::string& n : c.named) EXPECT_NE(std::string::npos, r.output.find(n)) << n << "\n" << r.output;
  EXPECT_EQ("", Changes(before, ListTree(m_base))) << r.output;
}

const std::vector<std::string> kWorkAndLib = {"--work", "WORK", "--lib", "LIB"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshRefusal,
    ::testing::Values(
        FreshCase{"TrailingSeparator", "\"mp-secondary/\"", kWorkAndLib, {"copies[1].mountPath", "share a folder"}},
        FreshCase{"TrailingDot", "\"mp-secondary/.\"", kWorkAndLib, {"copies[2].mountPath", "share a folder"}},
        FreshCase{"DoubleSeparator", "\"mp-secondary//\"", kWorkAndLib, {"share a folder"}},
        FreshCase{"ThroughAFolderAndBack", "\"mp-offsite/../mp-secondary\"", kWorkAndLib, {"share a folder"}},
        FreshCase{"WorkWithoutAValue", "\"mp-offsite\"", {"--lib", "LIB", "--work"}, {"--work needs a value", "usage"}},
        FreshCase{"LibWithoutAValue", "\"mp-offsite\"", {"--work", "WORK", "--lib"}, {"--lib needs a value", "usage"}},
        FreshCase{"WorkTwice", "\"mp-offsite\"", {"--work", "WORK", "--lib", "LIB", "--work", "WORK"},
                  {"--work is given twice", "usage"}},
        FreshCase{"LibTwice", "\"mp-offsite\"", {"--lib", "LIB", "--work", "WORK", "--lib", "LIB"},
                  {"--lib is given twice", "usage"}},
        FreshCase{"UnknownArgument", "\"mp-offsite\"", {"--work", "WORK", "--verbose"},
                  {"unknown argument --verbose", "usage"}},
        // The refusal quotes the argument: its line break shows, so the message stays one line.
        FreshCase{"UnknownArgumentWithALineBreak", "\"mp-offsite\"", {"--work", "WORK", "--x\nResult     : ok"},
                  {"unknown argument --x\\nResult     : ok\n", "usage"}}),
    [](const ::testing::TestParamInfo<FreshCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class RegistryFileTest : public earlier_run::EarlierRunTest {};

// Each run writes the registry file anew, its first line saying so: one the
// host did not write, in a folder named as the work folder for the first time
// or in one of earlier runs, is refused before anything is written (naming
// it), and stays as it is. One as hosts wrote it before that line (only the
// section of the registry values) is the host's: the run goes and writes it
// anew.
TEST_F(RegistryFileTest, OnlyARegistryFileTheHostWroteIsWrittenAnew) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string fresh = m_base + "/fresh";
  struct Case {
    const char* name;
    bool inFresh;  // a folder that holds nothing but the file, else the earlier runs' work folder
    std::string text;
    bool hosts;
  };
  const std::vector<Case> cases = {
      {"a person's settings", true, "[Settings]\ncolour=blue\n", false},
      {"a person's settings in the host's section", true, "[RovarUreru]\nZRJobReplicator_MAXTHREADCOUNT=4\n; mine\n",
       false},
      {"empty", true, "", false},
      {"a comment not the host's first", false, "; my settings\n[RovarUreru]\nZRJobReplicator_MAXTHREADCOUNT=4\n",
       false},
      {"a second section", false,
       "; written by zr-ods-host: each run writes it anew\n[RovarUreru]\nZRJobReplicator_MAXTHREADCOUNT=4\n[Other]\n",
       false},
      {"CR LF line ends", false, "[RovarUreru]\r\nZRJobReplicator_MAXTHREADCOUNT=4\r\n", false},
      {"an earlier host's", false, "[RovarUreru]\nZRJobReplicator_MAXTHREADCOUNT=100\n", true},
      {"an earlier host's without values", false, "[RovarUreru]\n", true},
      {"an earlier host's in a folder holding nothing else", true, "[RovarUreru]\nZRNote=a b=c\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = c.inFresh ? fresh : m_work;
    fs::create_directories(work);
    const std::string file = work + "/registry.ini";
    std::ofstream(file, std::ios::trunc) << c.text;
    const auto before = Listing();
    const HostRun r = RunHostArgs({"run", scenario, "--work", work, "--lib", ZR_SYSTEM_LIBRARY}, {}, m_base);
    if (c.hosts) {
      EXPECT_EQ(0, r.exitCode) << r.output;
      EXPECT_EQ("; written by zr-ods-host: each run writes it anew\n[RovarUreru]\nZRJobReplicator_MAXTHREADCOUNT=100\n",
                ReadText(file));
    } else {
      EXPECT_EQ(2, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos,
                r.output.find("zr-ods-host: the work folder " + work + ": " + file +
                              " holds what zr-ods-host did not write there, and each run writes that file anew: move "
                              "it away (its settings belong in the scenario's \"registry\"), or name another work "
                              "folder\n"))
          << r.output;
      EXPECT_EQ("", Changes(before, Listing())) << r.output;
    }
    fs::remove_all(fresh);
  }
}

}  // namespace
