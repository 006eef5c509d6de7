// Files that must be regular files are opened without waiting: a FIFO, a
// folder or a device in their place is refused at once, for reading and for
// writing, by the shared opener and by the file API of mount paths; the log
// writer neither blocks on a FIFO nor writes into it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/CFileInterface.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/log/EvDebug.h"
#include "tests/platform/InChild.h"
#include "tests/platform/TempDir.h"

namespace {

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.write("file", "some text\n");
    ASSERT_EQ(0, ::mkfifo(m_dir.file("fifo").c_str(), 0644));
    ASSERT_EQ(0, ::mkdir(m_dir.file("folder").c_str(), 0755));
    // A socket bound at a path leaves a node there that open() refuses with
    // an errno of its own.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = m_dir.file("socket");
    ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
    socketPath.copy(addr.sun_path, socketPath.size());
    ASSERT_EQ(0, ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)));
    ::close(s);
  }
  TempDir m_dir;
};

// Each opener on each kind of path, in a child that an alarm ends if it
// blocks: 0 when it opened, else the errno it failed with.
TEST_F(RegularFileTest, OnlyARegularFileIsOpenedAndNothingBlocks) {
  struct Row {
    const char* path;
    int err;  // 0: opened
  };
  const Row rows[] = {{"file", 0}, {"fifo", kZrNotRegularFile}, {"folder", kZrNotRegularFile},
                      {"socket", kZrNotRegularFile}, {"/dev/null", kZrNotRegularFile}, {"none", ENOENT}};
  for (const Row& row : rows) {
    const std::string path = row.path[0] == '/' ? row.path : m_dir.file(row.path);
    SCOPED_TRACE(path);
    auto openWith = [&](int flags) {
      return InChild(0, [&] {
        const int fd = ZrOpenRegular(path, flags);
        if (fd < 0) return errno;
        // Handed back in blocking mode.
        const int blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ? 0 : 99;
        ::close(fd);
        return blocking;
      });
    };
    EXPECT_EQ(row.err, openWith(O_RDONLY));
    // A folder is refused by open() for writing.
    EXPECT_EQ(std::string(row.path) == "folder" ? EISDIR : row.err, openWith(O_WRONLY));
    EXPECT_EQ(row.err, InChild(0, [&] {
                std::FILE* f = ZrOpenRegularStream(path);
                if (f == nullptr) return errno;
                std::fclose(f);
                return 0;
              }));
    EXPECT_EQ(row.err, InChild(0, [&] {
                std::string text;
                if (!ZrReadRegularFile(path, &text)) return errno;
                return text == "some text\n" ? 0 : 98;
              }));
    // The file API of mount paths fails with a text that says why.
    EXPECT_EQ(row.err == kZrNotRegularFile ? 1 : row.err == 0 ? 0 : 2, InChild(0, [&] {
                CFileInterface file{CFSInitParams()};
                const CKaError e = file.Open(path, ZR_O_RDONLY, 0, 0);
                if (!e.IsError()) return 0;
                return FXErrorUtil::GetText(e).find("not a regular file") != std::string::npos ? 1 : 2;
              }));
  }
  EXPECT_EQ("not a regular file", ZrOpenFailureText(kZrNotRegularFile));
}

// A whole file is replaced, never written in place: a FIFO, folder, socket or
// link where it goes is refused at once and left standing, and nothing but
// the file itself is left beside it.
TEST_F(RegularFileTest, AWholeFileIsReplacedOnlyWhereARegularFileOrNothingStands) {
  ASSERT_EQ(0, ::symlink(m_dir.file("file").c_str(), m_dir.file("link").c_str()));
  struct Row {
    const char* name;
    int err;  // 0: written
  };
  const Row rows[] = {{"link", kZrNotRegularFile}, {"file", 0},    {"new", 0},     {"fifo", kZrNotRegularFile},
                      {"folder", kZrNotRegularFile}, {"socket", kZrNotRegularFile}, {"nofolder/x", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = m_dir.file(row.name);
    EXPECT_EQ(row.err, InChild(0, [&] { return ZrWriteRegularFileAtomically(path, "new text\n") ? 0 : errno; }));
    std::string text;
    ASSERT_TRUE(ZrReadRegularFile(m_dir.file(row.err == 0 ? row.name : "file"), &text));
    // Before the file's own row, what the link leads to is untouched.
    EXPECT_EQ(row.err == 0 || std::string(row.name) != "link" ? "new text\n" : "some text\n", text);
  }
  const std::vector<std::string> names = {"fifo", "file", "folder", "link", "new", "socket"};
  EXPECT_EQ(names, m_dir.entries());
}

// A log whose file is a FIFO does not wait for a reader and writes nothing
// into it, also when a reader is there.
TEST_F(RegularFileTest, ALogWhoseFileIsAFifoNeitherBlocksNorWritesIntoIt) {
  const std::string fifo = m_dir.file("fifo");
  EXPECT_EQ(0, InChild(0, [&] {
              CKaLogger log(fifo);
              log.Write("a line\n");
              return 0;
            }));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(0, InChild(0, [&] {
              CKaLogger log(fifo);
              log.Write("a line\n");
              return 0;
            }));
  char byte;
  EXPECT_EQ(0, ::read(reader, &byte, 1)) << "nothing was written into the FIFO";
  ::close(reader);
}

}  // namespace
