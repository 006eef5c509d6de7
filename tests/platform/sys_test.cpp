// Named semaphores, named cross-process locks, the library loader, the host's
// arguments and safe file names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/ZrException.h"
#include "platform/sys/CKaLibrary.h"
#include "platform/sys/MDLock.h"
#include "platform/sys/VMArgsAdjust.h"
#include "platform/sys/ZrFileNames.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"
#include "tests/platform/InChild.h"
#include "tests/platform/TempDir.h"

namespace {

// Exercises cross-process semaphores and locks, the library loader, the argument parser and the
// mapping of names to file names. The cross-process tests fork and have the child answer through
// its exit status, because a failed expectation inside a child would not reach the parent's test
// result. Timed waits count platform milliseconds, so the process-wide ZrTime scale decides how
// long they really last. The lock and library tests also steer the code through environment
// variables, which have to be set before the call that reads them. The wait below is ten platform
// minutes, an upper bound for waits that should end early.
const unsigned long kLongWaitMs = 600000;

// The process id keeps runs going on side by side apart. A forked child has to use a name built
// before the fork: calling this again in the child would give another name.
std::string UniqueName(const char* what) { return std::string("zr-test-") + what + "-" + std::to_string(getpid()); }

// Exit status of a forked child; -1 when it did not exit normally.
int WaitChild(pid_t pid) {
  int status = 0;
  // A child ended by a signal gives -1, so it can never pass for one of the exit codes a test
  // expects.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class NamedSemaphoreTest : public ::testing::Test {
 protected:
  // Tests run in one process share the same name, so a semaphore left behind would hand its count
  // to the next test.
  void TearDown() override { ZrNamedSemaphore::Unlink(m_name); }
  std::string m_name = UniqueName("sem");
};

// The count starts at 0, so the parent's wait can succeed only through the child's release, which
// shows that both objects reach one semaphore.
TEST_F(NamedSemaphoreTest, ChildReleasesParentWaits) {
  bool created = false;
  ZrNamedSemaphore sem(m_name, 0, &created, false);
  EXPECT_TRUE(created);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 1;
    try {
      // Starts as true so that the constructor has to write false; had it left the flag alone, the
      // child would exit with 2.
      bool childCreated = true;
      ZrNamedSemaphore other(m_name, 0, &childCreated, false);  // opens the parent's
      other.release(1);
      rc = childCreated ? 2 : 0;
    } catch (const ZrException&) {
      rc = 3;
    }
    // Leaves without running the test's destructors, TearDown or exit handlers, which belong to
    // the parent; the name must not be unlinked from here.
    _exit(rc);
  }
  EXPECT_TRUE(sem.wait(kLongWaitMs));
  EXPECT_EQ(0, WaitChild(pid));
  EXPECT_EQ(0, sem.value());
}

// The count goes 2, then 1 after one wait, 4 after releasing three, and 0 after four more waits. A
// wait of 0 never blocks: it takes a unit or returns false.
TEST_F(NamedSemaphoreTest, CountsWaitsAndCloses) {
  ZrNamedSemaphore sem(m_name, 2, nullptr, false);
  EXPECT_EQ(2, sem.value());
  EXPECT_TRUE(sem.wait(0));
  sem.release(3);
  EXPECT_EQ(4, sem.value());
  // At this scale the 2000 ms wait below lasts about two real milliseconds.
  ZrTime::SetScale(1000);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));
  EXPECT_FALSE(sem.wait(2000));  // runs out
  sem.close();
  // A closed semaphore answers -1, which differs from an open one whose count is 0.
  EXPECT_EQ(-1, sem.value());
  EXPECT_FALSE(sem.wait(0));
  sem.release(1);  // nothing to release: no effect, no crash
}

// On a fast clock a short wait's time is over before the wait first looks:
// it still takes what the semaphore holds.
TEST_F(NamedSemaphoreTest, AWaitWhoseTimeRanOutStillTakesWhatIsThere) {
  const double scale = ZrTime::Scale();
  ZrTime::SetScale(1e9);  // a platform millisecond lasts a real picosecond
  ZrNamedSemaphore sem(m_name, 3, nullptr, false);
  // Each wait has to try the semaphore before it gives up on time, so the count of 3 serves
  // exactly three waits and the fourth fails.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sem.wait(1)) << i;
  EXPECT_FALSE(sem.wait(1));
  EXPECT_EQ(0, sem.value());
  ZrTime::SetScale(scale);
}

TEST_F(NamedSemaphoreTest, RefusalsThrow) {
  ZrNamedSemaphore first(m_name, 0, nullptr, false);
  // The last argument demands a new name. With false, as in the line above, an existing semaphore
  // would simply be opened.
  EXPECT_THROW(ZrNamedSemaphore(m_name, 0, nullptr, true), ZrException);  // exists already
  EXPECT_THROW(ZrNamedSemaphore("zr-test/with-slash", 0, nullptr, false), ZrException);
  EXPECT_THROW(ZrNamedSemaphore(m_name, -1, nullptr, false), ZrException);
  try {
    ZrNamedSemaphore again(m_name, 0, nullptr, true);
    ADD_FAILURE() << "no exception";
  } catch (const ZrException& e) {
    EXPECT_NE(std::string::npos, std::string(e.getMessage()).find(m_name)) << e.getMessage();
  }
}

class MDLockTest : public ::testing::Test {
 protected:
  // A folder of its own for each test keeps its lock files away from those of other tests and
  // other runs.
  void SetUp() override { setenv("ZR_LOCK_DIR", m_dir.path().c_str(), 1); }
  TempDir m_dir;
};

// set returns nonzero when the lock is held on return and 0 when it is refused. Two objects of one
// name exclude each other even within a single process.
TEST_F(MDLockTest, SecondObjectOfTheProcessIsRefusedWhileHeld) {
  ZrTime::SetScale(1000);
  MDLock a("ZRMAMntPathRegLock");
  MDLock b("ZRMAMntPathRegLock");
  ASSERT_NE(0, a.set(0));
  EXPECT_TRUE(a.held());
  EXPECT_NE(0, a.set(0));  // already ours

  // Cleared first, so that EWOULDBLOCK below can only come from this refusal.
  errno = 0;
  EXPECT_EQ(0, b.set(0));
  EXPECT_EQ(EWOULDBLOCK, errno);
  EXPECT_EQ(0, b.set(3000));  // times out in platform time
  EXPECT_FALSE(b.held());

  // a was set twice with success, yet one unset frees the lock for b: repeated sets are not
  // counted.
  a.unset();
  EXPECT_FALSE(a.held());
  EXPECT_NE(0, b.set(0));
  EXPECT_EQ(0, a.set(0));
}

TEST_F(MDLockTest, UnlimitedWaitGetsTheLockWhenReleased) {
  MDLock a("COMPACTING_CHUNK_17");
  ASSERT_NE(0, a.set(0));
  std::atomic<bool> started{false};
  std::atomic<int> got{0};
  std::thread waiter([&] {
    MDLock b("COMPACTING_CHUNK_17");
    started = true;
    // 0xFFFFFFFF means no time limit. The flag is raised before this call, so the parent may unset
    // either before or during the wait; the waiter must get the lock in both orders.
    got = b.set(0xFFFFFFFF);
  });
  while (!started) std::this_thread::yield();
  a.unset();
  waiter.join();
  EXPECT_NE(0, got.load());
}

// The pipes fix the order of steps. The child tries only after a byte tells it that the parent
// holds the lock, reports '0' or '1', and tries again after a second byte sent once the lock is
// unset. Exit codes 10 to 13 tell which pipe step failed.
TEST_F(MDLockTest, AnotherProcessIsRefusedUntilUnset) {
  const std::string name = "ZRMA_RIZI_PRUNE_PHASE_3_LOCK_CHUNK_5";
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  // The child is made before the parent holds anything, so that all it
  // inherits is an empty process table: only flock can refuse it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    MDLock lock(name);
    if (read(toChild[0], &c, 1) != 1) _exit(10);
    char first = static_cast<char>(lock.set(0) != 0 ? '1' : '0');
    if (write(toParent[1], &first, 1) != 1) _exit(11);
    if (read(toChild[0], &c, 1) != 1) _exit(12);
    // This attempt may wait, unlike the first, which had to be refused at once.
    char second = static_cast<char>(lock.set(kLongWaitMs) != 0 ? '1' : '0');
    if (write(toParent[1], &second, 1) != 1) _exit(13);
    _exit(0);
  }
  MDLock lock(name);
  ASSERT_NE(0, lock.set(0));
  char c = 'g';
  ASSERT_EQ(1, write(toChild[1], &c, 1));
  ASSERT_EQ(1, read(toParent[0], &c, 1));
  EXPECT_EQ('0', c) << "the child took a lock the parent holds";
  lock.unset();
  ASSERT_EQ(1, write(toChild[1], &c, 1));
  ASSERT_EQ(1, read(toParent[0], &c, 1));
  EXPECT_EQ('1', c) << "the child could not take the released lock";
  EXPECT_EQ(0, WaitChild(pid));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// An flock belongs to the open file description, which parent and child share after a fork. An
// explicit unlock in the child would therefore free the parent's lock too; unset there may only
// make the child's own object forget it.
TEST_F(MDLockTest, ChildUnsettingAnInheritedLockLeavesItHeld) {
  MDLock lock("inherited");
  ASSERT_NE(0, lock.set(0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lock.unset();
    _exit(lock.held() ? 1 : 0);
  }
  ASSERT_EQ(0, WaitChild(pid));
  // Still ours: a fresh process cannot take it.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opening the file anew gives a separate file description, which conflicts with the parent's
    // lock; the inherited descriptor would not. Exit code 0 means the lock was refused, while a
    // file that cannot be opened gives 1.
    int fd = open((m_dir.path() + "/inherited.lock").c_str(), O_RDWR);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 ? 0 : 1);
  }
  EXPECT_EQ(0, WaitChild(pid));
}

TEST_F(MDLockTest, NamesStayInsideTheLockFolderAndStayDistinct) {
  TempDir outside;
  // Read as a path from the lock folder, this climbs out and into a folder with the other
  // temporary folder's name. The lock must still succeed, with its one file inside the lock
  // folder.
  std::string escape = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/escaped";
  MDLock sneaky(escape);
  ASSERT_NE(0, sneaky.set(0));
  EXPECT_TRUE(outside.entries().empty());
  EXPECT_EQ(1u, m_dir.entries().size());

  // Names that a lossy cleaning would merge are separate locks.
  MDLock slash("a/b");
  MDLock underscore("a_b");
  // Both are held at the same time, which a shared lock file would not allow, as a second object
  // of the same lock is refused.
  EXPECT_NE(0, slash.set(0));
  EXPECT_NE(0, underscore.set(0));
}

TEST_F(MDLockTest, UnreachableFolderFailsWithErrno) {
  std::string file = m_dir.file("not-a-folder");
  m_dir.write("not-a-folder", "x");
  // A regular file stands where the folder should be, so no lock file can be opened beneath it,
  // whatever rights the test runs with.
  setenv("ZR_LOCK_DIR", file.c_str(), 1);
  MDLock lock("any");
  errno = 0;
  EXPECT_EQ(0, lock.set(0));
  EXPECT_NE(0, errno);
  EXPECT_FALSE(lock.held());
}

struct FileNameCase {
  std::string name;
  std::string file;
};
// Prints the name quoted and escaped, so that the empty name and the one with a zero byte stay
// readable in test output.
void PrintTo(const FileNameCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class SafeFileNames : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(SafeFileNames, MapsNamesToPlainFileNames) { EXPECT_EQ(GetParam().file, ZrSafeFileName(GetParam().name)); }

// Letters, digits, '_', '-' and '.' stay, and other bytes become '%' with two hex digits. A
// leading dot is encoded too, so ".." gives "%2E." and cannot mean the parent folder. The empty
// name gives a lone "%", which cannot clash with a name of "%", as that becomes "%25". The
// explicit length of 3 keeps the zero byte in the last name.
INSTANTIATE_TEST_SUITE_P(Names, SafeFileNames,
                         ::testing::Values(FileNameCase{"COMPACTING_CHUNK_12", "COMPACTING_CHUNK_12"},
                                           FileNameCase{"log.v2-x", "log.v2-x"}, FileNameCase{"", "%"},
                                           FileNameCase{".", "%2E"}, FileNameCase{"..", "%2E."},
                                           FileNameCase{"../x", "%2E.%2Fx"}, FileNameCase{"a b%", "a%20b%25"},
                                           FileNameCase{std::string("a\0b", 3), "a%00b"}));

// Each slash encodes to three characters, so 300 of them would need 900, far over the limit of
// 200. The names differ only after their first 300 characters, so cutting alone would make them
// equal; the cut name has to carry something drawn from the whole name.
TEST(SafeFileNameTest, LongNamesAreCutButStayDistinct) {
  std::string a(300, '/');
  std::string b = a + "x";
  std::string fa = ZrSafeFileName(a);
  std::string fb = ZrSafeFileName(b);
  EXPECT_LE(fa.size(), 200u);
  EXPECT_LE(fb.size(), 200u);
  EXPECT_NE(fa, fb);
  EXPECT_NE(std::string::npos, fa.find('~'));
  EXPECT_EQ(std::string::npos, fa.find('/'));
}

TEST(CKaLibraryTest, LoadsALibraryAndFindsItsEntries) {
  CKaLibrary lib(true);
  EXPECT_FALSE(lib.IsLoaded());
  CKaError e = lib.Load("libc.so.6", false);
  ASSERT_FALSE(e.IsError()) << e.AsString();
  EXPECT_TRUE(lib.IsLoaded());
  CKaError found;
  EXPECT_NE(nullptr, lib.GetProcAddress("strlen", &found));
  EXPECT_FALSE(found.IsError());

  CKaError missing;
  EXPECT_EQ(nullptr, lib.GetProcAddress("DataServerShutDown", &missing));
  EXPECT_TRUE(missing.IsError());
  // A missing entry gives 127 and a library that cannot be loaded gives 126, so callers can tell
  // the two apart.
  EXPECT_EQ(127, FXErrorUtil::GetNumber(missing));
  EXPECT_NE(std::string::npos, FXErrorUtil::GetText(missing).find("DataServerShutDown"));
  EXPECT_EQ(nullptr, lib.GetProcAddress("DataServerShutDown"));  // no error wanted: fine too
}

TEST(CKaLibraryTest, MissingLibraryGivesAnErrorWithTheLoadersText) {
  unsetenv("ZR_DATASERVER_LIB");
  CKaLibrary lib(true);
  std::string name = CKaLibrary::DataServerLibraryName();
  EXPECT_EQ("libzrdataserver.so", name);
  CKaError e = lib.Load(name, false);
  ASSERT_TRUE(e.IsError());
  EXPECT_EQ(126, FXErrorUtil::GetNumber(e));
  std::string text = FXErrorUtil::GetText(e);
  EXPECT_NE(std::string::npos, text.find("libzrdataserver.so")) << text;
  EXPECT_NE(std::string::npos, text.find("cannot open shared object file")) << text;
  EXPECT_FALSE(lib.IsLoaded());

  CKaError noLib;
  // Looking up an entry after a failed load must report an error too, not only return null.
  EXPECT_EQ(nullptr, lib.GetProcAddress("DataServerShutDown", &noLib));
  EXPECT_TRUE(noLib.IsError());
}

// The loader would open a FIFO and wait in open() for a writer: a path that
// is no regular file is refused before it, at once, with the loader's usual
// number. Each load runs in a child that an alarm ends if it blocks.
TEST(CKaLibraryTest, OnlyARegularFileIsLoadedAndNothingBlocks) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.file("libfifo.so").c_str(), 0644));
  // The check has to follow links: this one ends at a FIFO and is refused, while the link to a
  // real library below must load.
  ASSERT_EQ(0, ::symlink(dir.file("libfifo.so").c_str(), dir.file("liblink-to-fifo.so").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.file("libfolder.so").c_str(), 0755));
  ASSERT_EQ(0, ::symlink(ZR_SYSTEM_LIBRARY, dir.file("liblink-to-library.so").c_str()));
  // kOther is a refusal with number 126 but without the "not a regular file" text, as for a path
  // where nothing exists. The child returns 8 for a wrong number or a library still marked loaded,
  // and 9 for a success that left nothing loaded.
  enum { kLoaded = 0, kNotRegular = 1, kOther = 2 };
  struct Row {
    std::string path;
    int outcome;
  };
  const Row rows[] = {{dir.file("libfifo.so"), kNotRegular},          {dir.file("liblink-to-fifo.so"), kNotRegular},
                      {dir.file("libfolder.so"), kNotRegular},        {"/dev/null", kNotRegular},
                      {dir.file("liblink-to-library.so"), kLoaded},  {dir.file("libnone.so"), kOther}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.outcome, InChild(0, [&] {
                CKaLibrary lib(true);
                const CKaError e = lib.Load(row.path, false);
                if (!e.IsError()) return lib.IsLoaded() ? int(kLoaded) : 9;
                const std::string text = FXErrorUtil::GetText(e);
                const bool said = text.find("not a regular file") != std::string::npos &&
                                  text.find(row.path) != std::string::npos;
                return FXErrorUtil::GetNumber(e) == 126 && !lib.IsLoaded() ? (said ? int(kNotRegular) : int(kOther))
                                                                           : 8;
              }));
  }
}

TEST(CKaLibraryTest, NamesFollowTheEnvironment) {
  // The variable replaces the whole library name, whereas ZR_PLUGIN_DIR below only puts a folder
  // before "lib" + name + ".so".
  setenv("ZR_DATASERVER_LIB", "/opt/ds/libds.so", 1);
  EXPECT_EQ("/opt/ds/libds.so", CKaLibrary::DataServerLibraryName());
  unsetenv("ZR_PLUGIN_DIR");
  EXPECT_EQ("libZrIBMTape.so", CKaLibrary::GetLibraryNameForName("ZrIBMTape"));
  setenv("ZR_PLUGIN_DIR", "/opt/plugins", 1);
  EXPECT_EQ("/opt/plugins/libZrIBMTape.so", CKaLibrary::GetLibraryNameForName("ZrIBMTape"));
}

// A missing client name is null, but a missing instance is an empty string.
struct ArgsCase {
  std::vector<std::string> args;
  const char* clientName;  // null: missing
  const char* instance;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class HostArguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(HostArguments, FindsTheClientName) {
  // The parser takes writable char pointers, so the strings are copied. The pointers stay valid
  // because the copies are not resized or destroyed while args is in use.
  std::vector<std::string> storage = GetParam().args;
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(&s[0]);
  // Ends the vector as main's argv ends; the count passed below leaves this entry out.
  argv.push_back(nullptr);
  VMArgsAdjust args(static_cast<int>(storage.size()), argv.data(), true);
  if (GetParam().clientName == nullptr) {
    EXPECT_TRUE(args.isClientNameMissing());
    EXPECT_EQ(nullptr, args.getClientName());
  } else {
    EXPECT_FALSE(args.isClientNameMissing());
    ASSERT_NE(nullptr, args.getClientName());
    EXPECT_STREQ(GetParam().clientName, args.getClientName());
  }
  EXPECT_STREQ(GetParam().instance, args.getInstance());
}

// Options are found from the first element on, not only after a program name. "-cn" has no value
// when it comes last, when its value is empty or when "-vm" follows; in that last case "-vm" is
// still read as an option. "-cnx" shows that an option must match whole, not by its beginning.
INSTANTIATE_TEST_SUITE_P(
    Lists, HostArguments,
    ::testing::Values(ArgsCase{{"zr-ods-host", "-cn", "ma1"}, "ma1", ""},
                      ArgsCase{{"-vm", "Instance001", "-cn", "ma2"}, "ma2", "Instance001"},
                      ArgsCase{{"zr-ods-host"}, nullptr, ""}, ArgsCase{{}, nullptr, ""},
                      ArgsCase{{"zr-ods-host", "-cn"}, nullptr, ""},
                      ArgsCase{{"-cn", "-vm", "Instance001"}, nullptr, "Instance001"},
                      ArgsCase{{"-cn", ""}, nullptr, ""}, ArgsCase{{"-cnx", "ma3"}, nullptr, ""}));

TEST(HostArgumentsTest, NoArgumentVectorIsMissing) {
  // The count claims three arguments, but a null vector must be noticed before any is read.
  VMArgsAdjust args(3, nullptr, true);
  EXPECT_TRUE(args.isClientNameMissing());
  EXPECT_EQ(nullptr, args.getClientName());
}

}  // namespace
