// SIDBStore::HoldsStoreTables looks at the database file it is given, and
// only at it, whatever characters its path holds: it reads the right file
// and changes nothing (no side file made, bytes and time unchanged).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/sidb/SIDBStore.h"
#include "tests/platform/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A database holding another program's table.
void MakeOtherDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PathCase {
  const char* name;
  const char* folder;  // the folder the database lies in, under the scratch folder
  const char* decoy;   // a folder a wrong reading of the path would name, or ""
  bool doubleSlash;    // the path given begins with "//"
};

const PathCase kPaths[] = {
    {"Plain", "plain", "", false},
    {"Question", "a?b", "a", false},
    {"Hash", "a#b", "a", false},
    {"Percent", "x%41", "xA", false},
    {"Space", "with space", "", false},
    {"NonAscii", "n\xc3\xa4me", "", false},
    {"LeadingDoubleSlash", "plain", "", true},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class StoreTables : public ::testing::TestWithParam<PathCase> {};

TEST_P(StoreTables, ReadsTheFileNamedAndChangesNothing) {
  const PathCase& c = GetParam();
  TempDir dir;
  const std::string folder = dir.file(c.folder);
  fs::create_directories(folder);
  const std::string prefix = c.doubleSlash ? "/" : "";
  const std::string store = folder + "/store.db", other = folder + "/other.db";
  {
    int code = 0;
    ASSERT_NE(nullptr, SIDBStore::Open(store, &code)) << code;
  }
  MakeOtherDatabase(other);
  if (*c.decoy != '\0') {
    // What a wrong reading would find: the other way round.
    fs::create_directories(dir.file(c.decoy));
    MakeOtherDatabase(dir.file(std::string(c.decoy) + "/store.db"));
    int code = 0;
    ASSERT_NE(nullptr, SIDBStore::Open(dir.file(std::string(c.decoy) + "/other.db"), &code)) << code;
  }
  struct stat before;
  ASSERT_EQ(0, ::stat(other.c_str(), &before));
  const std::string bytes = Bytes(other);

  EXPECT_TRUE(SIDBStore::HoldsStoreTables(prefix + store));
  EXPECT_FALSE(SIDBStore::HoldsStoreTables(prefix + other));

  struct stat after;
  ASSERT_EQ(0, ::stat(other.c_str(), &after));
  EXPECT_EQ(bytes, Bytes(other));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  for (const char* side : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(other + side)) << side;
}

// The end of a phase 1 is read from the file alone, which holds no
// write-ahead log: marked while the store is still open (a job's sessions
// hold it), it is seen at once; a store never marked says nothing.
TEST(StoreTablesPhaseOne, AnEndMarkedWhileTheStoreIsOpenIsSeenInItsFile) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBStore::Open(path, &code);
  ASSERT_NE(nullptr, db) << code;
  EXPECT_FALSE(SIDBStore::HoldsEndedPhaseOne(path));
  ASSERT_EQ(0, db->SetConfig(SIDBStore::kVerfOwnerJob, 0));
  EXPECT_FALSE(SIDBStore::HoldsEndedPhaseOne(path));
  ASSERT_EQ(0, db->MarkPhaseOneEnded(2002));
  EXPECT_TRUE(SIDBStore::HoldsEndedPhaseOne(path));
  EXPECT_EQ(2002, db->GetConfig(SIDBStore::kPhaseOneEnded, 0));
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreTables, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

}  // namespace
