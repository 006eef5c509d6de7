// The plan looks at every path the write step makes or writes, and at the
// host's own entries in the work folder, before anything is written: what
// stands in the way (a file where a folder goes, a FIFO, a link, a file with
// a second name, a folder that cannot be emptied or written) is refused with
// exit 2 naming the key or entry, and the scratch folder stays as it was
// byte for byte. Each case runs as root and as a user other than root, for
// whom access() answers truly; the cases only that user meets say so.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/host/EarlierRun.h"
#include "tests/platform/InChild.h"

namespace {

using earlier_run::Changes;
using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::RunHostArgs;
namespace fs = std::filesystem;

// The unprivileged user the cases also run as.
const uid_t kUser = 65534;

class PlannedWrites;

struct WriteCase {
  const char* name;
  // Arranges the scratch folder and writes the scenario; its path.
  std::function<std::string(PlannedWrites&)> arrange;
  std::vector<std::string> named;
  bool onlyAsUser;  // root may write there: the run would go ahead
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class PlannedWrites : public earlier_run::EarlierRunTest, public ::testing::WithParamInterface<WriteCase> {
 public:
  const std::string& Base() const { return m_base; }
  const std::string& Work() const { return m_work; }
  std::string Write(const nlohmann::json& doc) { return WriteScenario(doc); }
  std::string Quoted(const std::string& path) { return nlohmann::json(path).dump(); }
  // auxcopy.json with its source copy 1 at the absolute folder outside/src.
  std::string AbsoluteSource() {
    fs::create_directories(m_base + "/outside/src");
    return Write(Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(m_base + "/outside/src")}}));
  }
  // kept-store-1-reconstruction.json generated afresh on the absolute
  // folder outside/store.
  std::string AbsoluteStore() {
    fs::create_directories(m_base + "/outside/store");
    return Write(Edited(Example("kept-store-1-reconstruction.json"),
                        {{"/copies/0/mountPath", Quoted(m_base + "/outside/store")}, {"/data/dedupStore/keep", "false"}}));
  }
  // A chunk folder of the kept store 5 in the work folder.
  std::string KeptChunk() {
    for (const auto& e : fs::recursive_directory_iterator(m_work + "/mp-dedup"))
      if (e.path().filename().string().rfind("CHUNK_", 0) == 0) return e.path().string();
    return "";
  }

  // Runs the host on `scenario` as `uid`; its exit status and output.
  HostRun RunAs(uid_t uid, const std::string& scenario) {
    const std::string out = "/tmp/zr-planned-writes-" + std::to_string(::getpid()) + ".out";
    const std::vector<std::string> args = {"run", scenario, "--work", m_work, "--lib", ZR_SYSTEM_LIBRARY};
    const std::string cwd = m_base + "/cwd";
    const int status = InChild(
        uid,
        [&] {
          const HostRun r = RunHostArgs(args, {}, cwd);
          std::FILE* f = std::fopen(out.c_str(), "w");
          if (f == nullptr) return 250;
          std::fwrite(r.output.data(), 1, r.output.size(), f);
          std::fclose(f);
          return r.exitCode;
        },
        150);
    HostRun r{status, ""};
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    r.output = text.str();
    std::remove(out.c_str());
    return r;
  }

  // The same case for `uid`: a scratch folder of its own, refused, unchanged.
  void Check(uid_t uid) {
    const WriteCase& c = GetParam();
    fs::create_directories(m_base + "/cwd");
    const std::string scenario = c.arrange(*this);
    if (uid != 0) {
      // The user's scratch folder, as a user who ran the earlier runs has it.
      ASSERT_EQ(0, ::chown(m_base.c_str(), uid, uid));
      for (const auto& e : fs::recursive_directory_iterator(m_base))
        ASSERT_EQ(0, ::lchown(e.path().c_str(), uid, uid)) << e.path();
    }
    const std::map<std::string, std::string> before = Listing();
    const HostRun r = RunAs(uid, scenario);
    EXPECT_EQ(2, r.exitCode) << r.output;
    for (const std::string& n : c.named) EXPECT_NE(std::string::npos, r.output.find(n)) << n << "\n" << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("SubmitJob")) << r.output;
    EXPECT_EQ("", Changes(before, Listing())) << r.output;
    EXPECT_TRUE(fs::is_empty(m_base + "/cwd")) << r.output;
  }
};

TEST_P(PlannedWrites, RefusedAsRootChangingNothing) {
  if (GetParam().onlyAsUser) GTEST_SKIP() << "root may write there";
  Check(0);
}

TEST_P(PlannedWrites, RefusedAsAUserChangingNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Check(kUser);
}

void Fifo(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::error_code ec;
  fs::remove(path, ec);
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)) << path;
}

// A folder `kept` holding a file in `folder` (made if absent), that the
// user cannot write into: the run that replaces `folder` could set it aside
// but never remove it.
void ReadOnlyFolderIn(const std::string& folder) {
  fs::create_directories(folder + "/kept");
  std::ofstream(folder + "/kept/f") << "a user's file";
  fs::permissions(folder + "/kept", fs::perms(0555));
}

const WriteCase kCases[] = {
    {"ReadOnlyFolderInACopyTheRunEmpties",
     [](PlannedWrites& t) {
       const std::string s = t.Write(Example("auxcopy.json"));
       for (const auto& e : fs::directory_iterator(t.Work() + "/mp-secondary"))
         if (e.is_directory()) fs::permissions(e.path(), fs::perms(0555));
       return s;
     },
     {"copies[1].mountPath", "cannot be written"},
     true},
    // The mount path climbs back out of a link inside the work folder: the
    // folder it is made again in is where the link's target leads, not the
    // work folder its text seems to name.
    {"ReadOnlyFolderAnEmptiedCopyIsMadeAgainInThroughALinkAndDotDot",
     [](PlannedWrites& t) {
       fs::create_directories(t.Work() + "/real/deep");
       fs::rename(t.Work() + "/mp-secondary", t.Work() + "/real/mp-secondary");
       fs::create_directory_symlink("real/deep", t.Work() + "/d");
       fs::permissions(t.Work() + "/real", fs::perms(0555));
       return t.Write(Edited(Example("auxcopy.json"), {{"/copies/1/mountPath", "\"d/../mp-secondary\""}}));
     },
     {"copies[1].mountPath", "cannot be written"},
     true},
    {"ReadOnlyStoreDatabaseFolder",
     [](PlannedWrites& t) {
       fs::permissions(t.Work() + "/sidb", fs::perms(0555));
       return t.Write(Example("kept-store-1-reconstruction.json"));
     },
     {"sidb", "cannot be written"},
     true},
    {"AbsoluteSourceWithAFileWhereAVolumeGoes",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteSource();
       std::ofstream(t.Base() + "/outside/src/V_101") << "a user's file";
       return s;
     },
     {"copies[0].mountPath", "V_101 is not a folder"},
     false},
    {"AbsoluteSourceWithAFileWhereAChunkGoes",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteSource();
       fs::create_directories(t.Base() + "/outside/src/V_101");
       std::ofstream(t.Base() + "/outside/src/V_101/CHUNK_10001") << "a user's file";
       return s;
     },
     {"copies[0].mountPath", "CHUNK_10001 is not a folder"},
     false},
    {"AbsoluteSourceWithAFifoForChunkData",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteSource();
       Fifo(t.Base() + "/outside/src/V_101/CHUNK_10001/CHUNK_DATA");
       return s;
     },
     {"copies[0].mountPath", "CHUNK_DATA is not a regular file"},
     false},
    {"AbsoluteSourceWithALinkForChunkData",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteSource();
       fs::create_directories(t.Base() + "/outside/src/V_101/CHUNK_10001");
       fs::create_symlink(t.Base() + "/outside/notes.txt", t.Base() + "/outside/src/V_101/CHUNK_10001/CHUNK_DATA");
       return s;
     },
     {"copies[0].mountPath", "CHUNK_DATA is a link"},
     false},
    {"AbsoluteSourceWithAChunkFolderThatCannotBeRemoved",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteSource();
       ReadOnlyFolderIn(t.Base() + "/outside/src/V_101/CHUNK_10001");
       return s;
     },
     // No record gives the folder to the work folder: refused as a person's.
     {"copies[0].mountPath", "V_101/CHUNK_10001 there is named by no record of zr-ods-host"},
     true},
    {"AbsoluteStoreWithAChunkFolderThatCannotBeRemoved",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteStore();
       ReadOnlyFolderIn(t.Base() + "/outside/store/V_11/CHUNK_1");
       return s;
     },
     // No record gives the folder to the work folder: refused as a person's.
     {"data.dedupStore (copies[0].mountPath", "V_11/CHUNK_1 there is named by no record of zr-ods-host"},
     true},
    {"AbsoluteStoreWithAFileWhereAVolumeGoes",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteStore();
       std::ofstream(t.Base() + "/outside/store/V_11") << "a user's file";
       return s;
     },
     {"data.dedupStore", "copies[0].mountPath", "V_11 is not a folder"},
     false},
    {"AbsoluteStoreWithAFifoForAContainer",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteStore();
       Fifo(t.Base() + "/outside/store/V_11/CHUNK_1/SFILE_CONTAINER_001");
       return s;
     },
     {"data.dedupStore", "SFILE_CONTAINER_001 is not a regular file"},
     false},
    {"AbsoluteStoreWithAFifoForAnIndex",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteStore();
       Fifo(t.Base() + "/outside/store/V_11/CHUNK_1/SFILE_CONTAINER.idx");
       return s;
     },
     {"data.dedupStore", "SFILE_CONTAINER.idx is not a regular file"},
     false},
    {"AbsoluteStoreWithAFifoForChunkMetadata",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteStore();
       Fifo(t.Base() + "/outside/store/V_11/CHUNK_1/CHUNK_META_DATA_1");
       return s;
     },
     // No record gives the folder to the work folder: refused as a person's.
     {"data.dedupStore", "V_11/CHUNK_1 there is named by no record of zr-ods-host"},
     false},
    {"AbsoluteStoreWithAFifoForItsRecord",
     [](PlannedWrites& t) {
       const std::string s = t.AbsoluteStore();
       Fifo(t.Base() + "/outside/store/.zr-ods-store");
       return s;
     },
     {"data.dedupStore", ".zr-ods-store is not a regular file"},
     false},
    {"StoreDatabaseFileIsAFifo",
     [](PlannedWrites& t) {
       Fifo(t.Work() + "/sidb/store_5.db-journal");
       return t.Write(Example("kept-store-1-reconstruction.json"));
     },
     {"store_5.db-journal", "not a regular file"},
     false},
    {"ReadOnlyLockFile",
     [](PlannedWrites& t) {
       const std::string lock = t.Work() + "/locks/ZRMAMntPathRegLock.lock";
       fs::create_directories(t.Work() + "/locks");
       std::ofstream(lock) << "";
       fs::permissions(lock, fs::perms(0444));
       return t.Write(Example("ddbverf-phase3.json"));
     },
     {"the work folder", "ZRMAMntPathRegLock.lock cannot be written"},
     true},
    {"RegistryFileALinkOut",
     [](PlannedWrites& t) {
       fs::remove(t.Work() + "/registry.ini");
       fs::create_symlink(t.Base() + "/outside/notes.txt", t.Work() + "/registry.ini");
       return t.Write(Example("auxcopy.json"));
     },
     {"--work", "registry.ini", "link"},
     false},
    {"RegistryFileWithASecondName",
     [](PlannedWrites& t) {
       fs::remove(t.Base() + "/outside/notes.txt");
       fs::create_hard_link(t.Work() + "/registry.ini", t.Base() + "/outside/notes.txt");
       return t.Write(Example("auxcopy.json"));
     },
     {"--work", "registry.ini has a second name"},
     false},
    {"LogFolderALinkOut",
     [](PlannedWrites& t) {
       fs::remove_all(t.Work() + "/logs");
       fs::create_directory_symlink(t.Base() + "/outside", t.Work() + "/logs");
       return t.Write(Example("auxcopy.json"));
     },
     {"--work", "logs", "link"},
     false},
    {"StoreDatabaseWithASecondName",
     [](PlannedWrites& t) {
       fs::create_hard_link(t.Work() + "/sidb/store_5.db", t.Base() + "/outside/store_5.db");
       return t.Write(Example("kept-store-1-reconstruction.json"));
     },
     {"--work", "store_5.db has a second name"},
     false},
    {"KeptStoreChunkFolderALinkOut",
     [](PlannedWrites& t) {
       const std::string chunk = t.KeptChunk();
       fs::rename(chunk, t.Base() + "/outside/chunk");
       fs::create_directory_symlink(t.Base() + "/outside/chunk", chunk);
       return t.Write(Example("kept-store-1-reconstruction.json"));
     },
     {"data.dedupStore", "leads out of the store's mount path"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlannedWrites, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A kept store whose database no longer holds it (emptied to 0 bytes, or
// replaced by another program's database, its record still naming its
// chunks): a verification over it is refused naming the store, and changes
// nothing; a reconstruction rebuilds it.
class KeptDatabaseGone : public earlier_run::EarlierRunTest {};

// Replaces the database `db` with one holding another program's table.
void ReplaceWithAnotherDatabase(const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &other));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr));
  sqlite3_close(other);
}

TEST_F(KeptDatabaseGone, AVerificationIsRefusedAndAReconstructionRebuilds) {
  fs::create_directories(m_base + "/cwd");
  const std::string db = m_work + "/sidb/store_5.db";
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"emptied", [&] { fs::resize_file(db, 0); }},
      {"replaced", [&] { ReplaceWithAnotherDatabase(db); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    way.second();
    const std::vector<std::string> verify = {"run", WriteScenario(Example("kept-store-2-verification.json")),
                                             "--work", m_work, "--lib", ZR_SYSTEM_LIBRARY};
    const std::map<std::string, std::string> before = Listing();
    const HostRun refused = RunHostArgs(verify, {}, m_base + "/cwd");
    EXPECT_EQ(2, refused.exitCode) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("data.dedupStore")) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("holds no table")) << refused.output;
    EXPECT_EQ("", Changes(before, Listing())) << refused.output;

    const HostRun rebuilt = RunHostArgs({"run", WriteScenario(Example("kept-store-1-reconstruction.json"), "r.json"),
                                         "--work", m_work, "--lib", ZR_SYSTEM_LIBRARY},
                                        {}, m_base + "/cwd");
    EXPECT_EQ(0, rebuilt.exitCode) << rebuilt.output;
    EXPECT_NE(std::string::npos, rebuilt.output.find("kept as an earlier run left it")) << rebuilt.output;
  }
}

}  // namespace
