// A stored chunk's writer adds the chunk beside what the copy's folder holds:
// an id whose chunk folder (or anything of that name) is there already is
// skipped for the next free one, and what stood there stays as it was. A
// folder whose every id in reach is taken fails the open, naming the volume
// folder, instead of being walked for ever. A listener hears of each folder
// the writer makes as it is made.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/jm/JMSimulator.h"
#include "platform/mm/MMSimulator.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/platform/InChild.h"
#include "tests/platform/TempDir.h"

namespace {

namespace fs = std::filesystem;

const uint64_t kCopy = 2;

class StoredChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRChunkStore::Instance().Reset();
    MMSimulator::Instance().Reset();
    ZRChunkStore::Instance().SetCopyMountPath(kCopy, m_dir.path());
    m_volume = m_dir.file("V_" + std::to_string(ZRChunkStore::Instance().VolumeIdFor(kCopy)));
    ASSERT_TRUE(fs::create_directories(m_volume));
  }
  void TearDown() override {
    ZRChunkStore::Instance().Reset();
    MMSimulator::Instance().Reset();
  }
  std::string Chunk(uint64_t id) const { return m_volume + "/CHUNK_" + std::to_string(id); }
  // Writes one chunk of one tag; its id, or 0 when the open failed.
  uint64_t WriteOne(std::string* failure) {
    std::vector<unsigned char> tag;
    const unsigned char payload[100] = {7};
    SampleDataGenerator::AppendTag(&tag, 1, 11, payload, sizeof(payload), false, 0);
    ZRStoredChunkWriter w;
    if (w.Open(kCopy) != 0) {
      *failure = w.Failure();
      return 0;
    }
    const uint64_t id = w.ChunkId();
    EXPECT_EQ(0, w.Append(tag.data(), tag.data() + 96, static_cast<uint32_t>(tag.size() - 96)));
    EXPECT_EQ(0, w.Close());
    return id;
  }

  TempDir m_dir;
  std::string m_volume;
};

std::string Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What stands at ids 5, 6 and 7 (another run's chunk, a file, a link to a
// folder elsewhere) is skipped, and left as it was; the chunk is 8, and it is
// chunk 8 that the media manager hears of.
TEST_F(StoredChunkTest, AnIdWhoseFolderIsThereIsSkippedAndWhatStandsThereStays) {
  ASSERT_TRUE(fs::create_directories(Chunk(5)));
  { std::ofstream(Chunk(5) + "/CHUNK_DATA") << "another run's chunk"; }
  { std::ofstream(Chunk(6)) << "a file"; }
  const std::string elsewhere = m_dir.file("elsewhere");
  ASSERT_TRUE(fs::create_directories(elsewhere));
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), Chunk(7).c_str()));
  ZRChunkStore::Instance().SetNextChunkId(5);

  std::string failure;
  EXPECT_EQ(8u, WriteOne(&failure)) << failure;
  EXPECT_EQ("another run's chunk", Text(Chunk(5) + "/CHUNK_DATA"));
  EXPECT_EQ("a file", Text(Chunk(6)));
  EXPECT_TRUE(fs::is_symlink(Chunk(7)));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(196u, fs::file_size(Chunk(8) + "/CHUNK_DATA"));
  const std::vector<MMStoredChunk> stored = MMSimulator::Instance().StoredChunks(kCopy);
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(8u, stored[0].chunkId);
  // The next chunk goes on from there; the skipped ids are not come back to.
  EXPECT_EQ(9u, WriteOne(&failure)) << failure;
}

// Every id the writer may try holds a folder: the open fails naming the
// volume folder, makes nothing, and records nothing.
TEST_F(StoredChunkTest, AFolderWithoutAFreeIdInReachFailsTheOpen) {
  const uint64_t first = 100;
  for (uint64_t id = first; id < first + ZRStoredChunkWriter::kMaxSkippedIds; ++id)
    ASSERT_EQ(0, ::mkdir(Chunk(id).c_str(), 0755));
  ZRChunkStore::Instance().SetNextChunkId(first);

  std::string failure;
  EXPECT_EQ(0u, WriteOne(&failure));
  EXPECT_EQ(m_volume + ": no free chunk id (1024 ids in a row hold a chunk folder already)", failure);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(m_volume)) {
    ++entries;
    EXPECT_TRUE(fs::is_empty(e.path())) << e.path();
  }
  EXPECT_EQ(static_cast<size_t>(ZRStoredChunkWriter::kMaxSkippedIds), entries);
  EXPECT_TRUE(MMSimulator::Instance().StoredChunks(kCopy).empty());
  // The ids past them are free again.
  EXPECT_EQ(first + ZRStoredChunkWriter::kMaxSkippedIds, WriteOne(&failure)) << failure;
}

// The largest id is handed out once and the ids are then used up: the open
// fails rather than begin again from 0, which is no chunk. A volume folder
// that is a link is not the copy's own: nothing is written through it.
TEST_F(StoredChunkTest, IdsNeverWrapAndAVolumeFolderThatIsALinkIsNotWrittenThrough) {
  ZRChunkStore::Instance().SetNextChunkId(UINT64_MAX);
  std::string failure;
  EXPECT_EQ(UINT64_MAX, WriteOne(&failure)) << failure;
  EXPECT_EQ(0u, WriteOne(&failure));
  EXPECT_EQ(m_volume + ": no chunk id is left to hand out", failure);
  EXPECT_FALSE(fs::exists(Chunk(0)));

  ZRChunkStore::Instance().SetNextChunkId(5);
  const std::string elsewhere = m_dir.file("elsewhere");
  ASSERT_TRUE(fs::create_directories(elsewhere));
  fs::remove_all(m_volume);
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), m_volume.c_str()));
  failure.clear();
  EXPECT_EQ(0u, WriteOne(&failure));
  EXPECT_NE(std::string::npos, failure.find("not a folder of the copy's own")) << failure;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(MMSimulator::Instance().StoredChunks(kCopy).size() == 1u);
}

// A chunk's data is written under its part name and gets CHUNK_DATA only
// when the writer closes it, so a chunk folder whose writer stopped part-way
// never holds a CHUNK_DATA; Discard takes the part file and the folder. The
// rename never replaces what was put at CHUNK_DATA meanwhile: Close fails,
// naming the part file, records nothing, and what stood there stays.
TEST_F(StoredChunkTest, AChunkIsWrittenUnderItsPartNameAndGetsItsDataNameOnClose) {
  std::vector<unsigned char> tag;
  const unsigned char payload[100] = {7};
  SampleDataGenerator::AppendTag(&tag, 1, 11, payload, sizeof(payload), false, 0);
  const auto append = [&](ZRStoredChunkWriter* w) {
    return w->Append(tag.data(), tag.data() + 96, static_cast<uint32_t>(tag.size() - 96));
  };
  ZRChunkStore::Instance().SetNextChunkId(5);
  {
    ZRStoredChunkWriter w;
    ASSERT_EQ(0, w.Open(kCopy)) << w.Failure();
    ASSERT_EQ(0, append(&w));
    EXPECT_EQ(196u, fs::file_size(Chunk(5) + "/CHUNK_DATA.part"));
    EXPECT_FALSE(fs::exists(Chunk(5) + "/CHUNK_DATA"));
    EXPECT_TRUE(MMSimulator::Instance().StoredChunks(kCopy).empty());
    ASSERT_EQ(0, w.Close()) << w.Failure();
    EXPECT_EQ(196u, fs::file_size(Chunk(5) + "/CHUNK_DATA"));
    EXPECT_FALSE(fs::exists(Chunk(5) + "/CHUNK_DATA.part"));
    EXPECT_EQ(1u, MMSimulator::Instance().StoredChunks(kCopy).size());
  }
  {
    ZRStoredChunkWriter w;
    ASSERT_EQ(0, w.Open(kCopy)) << w.Failure();
    ASSERT_EQ(0, append(&w));
    w.Discard();
    EXPECT_FALSE(fs::exists(Chunk(6)));
  }
  {
    ZRStoredChunkWriter w;
    ASSERT_EQ(0, w.Open(kCopy)) << w.Failure();
    ASSERT_EQ(0, append(&w));
    { std::ofstream(Chunk(7) + "/CHUNK_DATA") << "put there meanwhile"; }
    EXPECT_EQ(-1, w.Close());
    EXPECT_EQ(0u, w.Failure().find(Chunk(7) + "/CHUNK_DATA.part: cannot be renamed to " + Chunk(7) + "/CHUNK_DATA"))
        << w.Failure();
    EXPECT_EQ(EEXIST, w.FailureError());
    EXPECT_EQ("put there meanwhile", Text(Chunk(7) + "/CHUNK_DATA"));
    EXPECT_EQ(196u, fs::file_size(Chunk(7) + "/CHUNK_DATA.part"));
    EXPECT_EQ(1u, MMSimulator::Instance().StoredChunks(kCopy).size());
  }
}

// Once the job a writer writes for was asked to quit, whatever ends its
// chunk (the writer's Close, its destructor, a pipeline's commit or
// teardown, a restore's finalize) leaves the bytes under the part name,
// unrecorded: the chunk may lack what the job meant to write. A writer of
// another job, and one whose job was not asked to quit, finishes as before.
TEST_F(StoredChunkTest, AChunkEndedAfterItsJobWasAskedToQuitKeepsItsPartName) {
  std::vector<unsigned char> tag;
  const unsigned char payload[100] = {7};
  SampleDataGenerator::AppendTag(&tag, 1, 11, payload, sizeof(payload), false, 0);
  const int64_t kJob = 77;
  struct Case {
    const char* name;
    int64_t job;       // the writer's job
    bool quit;         // kJob was asked to quit before the chunk ended
    bool byDestructor;  // else by Close
    bool whole;
  };
  const Case cases[] = {
      {"closed after the quit", kJob, true, false, false},
      {"destroyed after the quit", kJob, true, true, false},
      {"closed, no quit", kJob, false, false, true},
      {"closed, another job quit", kJob + 1, true, false, true},
      {"closed, no job set", 0, true, false, true},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JMSimulator::Instance().Reset();
    MMSimulator::Instance().Reset();
    ZRChunkStore::Instance().SetNextChunkId(++id);
    {
      ZRStoredChunkWriter w;
      w.SetJob(c.job);
      ASSERT_EQ(0, w.Open(kCopy)) << w.Failure();
      ASSERT_EQ(0, w.Append(tag.data(), tag.data() + 96, static_cast<uint32_t>(tag.size() - 96)));
      if (c.quit) JMSimulator::Instance().SetQuitFlag(kJob, true);
      if (!c.byDestructor) {
        EXPECT_EQ(c.whole ? 0 : -1, w.Close()) << w.Failure();
        if (!c.whole) EXPECT_NE(std::string::npos, w.Failure().find("asked to quit")) << w.Failure();
      }
    }
    EXPECT_EQ(c.whole, fs::exists(Chunk(id) + "/CHUNK_DATA"));
    EXPECT_EQ(!c.whole, fs::exists(Chunk(id) + "/CHUNK_DATA.part"));
    EXPECT_EQ(c.whole ? 1u : 0u, MMSimulator::Instance().StoredChunks(kCopy).size());
  }
  JMSimulator::Instance().Reset();
}

// A chunk whose data could not all be written (the disk filled: here a
// file-size limit cuts the second tag short) is no whole chunk, however it
// is ended: it keeps its part name, unrecorded, and Close fails naming the
// part file, which holds what was written.
TEST_F(StoredChunkTest, AChunkWhoseWriteFailedKeepsItsPartName) {
  enum How { kAppendThenClose, kQueueThenClose, kAppendThenDestructor };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"a tag written at once, then Close", kAppendThenClose},
      {"tags queued, written by Close", kQueueThenClose},
      {"a tag written at once, then the destructor", kAppendThenDestructor},
  };
  const rlim_t kLimit = 300;  // one tag of 196 bytes and part of the next
  uint64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRChunkStore::Instance().SetNextChunkId(++id);
    const int rc = InChild(0, [&c, this, kLimit, id] {
      const struct rlimit limit = {kLimit, kLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
      std::vector<unsigned char> tag;
      const unsigned char payload[100] = {7};
      SampleDataGenerator::AppendTag(&tag, 1, 11, payload, sizeof(payload), false, 0);
      const uint32_t length = static_cast<uint32_t>(tag.size() - 96);
      {
        ZRStoredChunkWriter w;
        if (w.Open(kCopy) != 0) return 3;
        if (c.how == kQueueThenClose) {
          if (w.Queue(tag.data(), tag.data() + 96, length) != 0 || w.Queue(tag.data(), tag.data() + 96, length) != 0)
            return 3;
        } else if (w.Append(tag.data(), tag.data() + 96, length) != 0 ||
                   w.Append(tag.data(), tag.data() + 96, length) != -1) {
          return 4;
        }
        if (c.how != kAppendThenDestructor) {
          if (w.Close() != -1) return 5;
          if (w.FailureError() != EFBIG || w.Failure().find(Chunk(id) + "/CHUNK_DATA.part: ") != 0) return 6;
        }
      }
      return MMSimulator::Instance().StoredChunks(kCopy).empty() ? 0 : 7;
    });
    EXPECT_EQ(0, rc) << "2: no limit; 3: open failed; 4: the write did not fail; 5: Close did not fail; "
                        "6: the failure does not name the part file; 7: the chunk was recorded";
    EXPECT_FALSE(fs::exists(Chunk(id) + "/CHUNK_DATA"));
    EXPECT_TRUE(fs::exists(Chunk(id) + "/CHUNK_DATA.part"));
    if (fs::exists(Chunk(id) + "/CHUNK_DATA.part")) EXPECT_EQ(kLimit, fs::file_size(Chunk(id) + "/CHUNK_DATA.part"));
  }
}

// A synthetic full's stream restores into one chunk and finalize ends it:
// once the job was asked to quit, finalize leaves it under its part name,
// unrecorded, and fails.
TEST_F(StoredChunkTest, ARestoreFinalizedAfterItsJobWasAskedToQuitKeepsItsPartName) {
  JMSimulator::Instance().Reset();
  RestoreSimulator& sim = RestoreSimulator::Instance();
  sim.Reset();
  // The source: one tag in copy 1's chunk file.
  const uint64_t kSource = 1;
  const std::string source = m_dir.file("source");
  ZRChunkStore::Instance().SetCopyMountPath(kSource, source);
  std::vector<unsigned char> tag;
  const unsigned char payload[100] = {7};
  SampleDataGenerator::AppendTag(&tag, 5, 11, payload, sizeof(payload), false, 0);
  fs::create_directories(source);
  std::ofstream(source + "/CHUNK_DATA", std::ios::binary).write(reinterpret_cast<const char*>(tag.data()),
                                                                static_cast<std::streamsize>(tag.size()));
  sim.AddArchFilePart(5, source + "/CHUNK_DATA", 0, static_cast<int64_t>(tag.size()), 0);
  const int64_t kJob = 78;
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "asked to quit" : "not asked to quit");
    MMSimulator::Instance().Reset();
    const uint64_t id = quit ? 301 : 300;
    ZRChunkStore::Instance().SetNextChunkId(id);
    sim.SetDestinationCopy(1, kCopy);
    ZRRestoreFiles restore;
    restore.SetJobID(kJob);
    restore.SetReaderId(1);
    const char* const paths[] = {"/", nullptr};
    ASSERT_EQ(1, restore.init_v3("h", "h", "sub", paths, nullptr, 1, nullptr, 0, 0, 0, 1, kJob, 0, 0, 0, nullptr, 0,
                                 0, nullptr, 0, nullptr, 0, ""));
    RestoreArchFileId af;
    af.archFileId = 5;
    ASSERT_EQ(1, restore.restoreFile(af, 0, 0, 0, "o", nullptr, 0, 0, 0, nullptr, "", 1));
    JMSimulator::Instance().SetQuitFlag(kJob, quit);
    EXPECT_EQ(quit ? 0 : 1, restore.finalize(0, 0, true));
    EXPECT_EQ(!quit, fs::exists(Chunk(id) + "/CHUNK_DATA"));
    EXPECT_EQ(quit, fs::exists(Chunk(id) + "/CHUNK_DATA.part"));
    EXPECT_EQ(quit ? 0u : 1u, MMSimulator::Instance().StoredChunks(kCopy).size());
  }
  JMSimulator::Instance().Reset();
  sim.Reset();
}

// Makes this process's file systems those of a disk that knows neither the
// rename that never replaces (EINVAL) nor hard links (EPERM), as some
// network and FAT-like file systems are; false when it cannot.
bool ActAsFileSystemWithoutLinks() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A disk without either way of renaming that keeps what stands at the new
// name still stores the chunk, as it did when chunks were written under
// their own name; and still never over what stands at CHUNK_DATA.
TEST_F(StoredChunkTest, AFileSystemWithoutHardLinksStillGetsItsChunks) {
  ZRChunkStore::Instance().SetNextChunkId(5);
  const int rc = InChild(0, [this] {
    if (!ActAsFileSystemWithoutLinks()) return 2;
    std::vector<unsigned char> tag;
    const unsigned char payload[100] = {7};
    SampleDataGenerator::AppendTag(&tag, 1, 11, payload, sizeof(payload), false, 0);
    ZRStoredChunkWriter w;
    if (w.Open(kCopy) != 0 || w.Append(tag.data(), tag.data() + 96, static_cast<uint32_t>(tag.size() - 96)) != 0)
      return 3;
    if (w.Close() != 0) return 4;
    if (w.Open(kCopy) != 0 || w.Append(tag.data(), tag.data() + 96, static_cast<uint32_t>(tag.size() - 96)) != 0)
      return 3;
    { std::ofstream(Chunk(6) + "/CHUNK_DATA") << "put there meanwhile"; }
    if (w.Close() != -1 || w.FailureError() != EEXIST) return 5;
    return 0;
  });
  ASSERT_EQ(0, rc) << "2: no filter; 3: open or append failed; 4: the chunk was not stored; 5: stored over";
  EXPECT_EQ(196u, fs::file_size(Chunk(5) + "/CHUNK_DATA"));
  EXPECT_FALSE(fs::exists(Chunk(5) + "/CHUNK_DATA.part"));
  EXPECT_EQ("put there meanwhile", Text(Chunk(6) + "/CHUNK_DATA"));
  EXPECT_EQ(196u, fs::file_size(Chunk(6) + "/CHUNK_DATA.part"));
}

// The listener hears of the folder the writer made, while nothing is in it
// yet (so that its owner can be written down before any data), never of an
// id skipped for what stood there; once unset, it hears of nothing more.
TEST_F(StoredChunkTest, AListenerHearsOfEachFolderMadeBeforeAnythingIsWrittenInIt) {
  ASSERT_TRUE(fs::create_directories(Chunk(5)));
  ZRChunkStore::Instance().SetNextChunkId(5);
  std::vector<std::string> heard;
  ZRChunkStore::Instance().SetMadeFolderListener(std::make_shared<const ZRChunkStore::MadeFolderListener>(
      [&](const ZRChunkStore::MadeFolder& made) {
        const std::string folder = ZRChunkStore::ChunkFolder(m_dir.path(), made.volumeId, made.chunkId);
        heard.push_back(std::to_string(made.copyId) + " " + folder + (fs::is_empty(folder) ? " empty" : " holds"));
      }));
  std::string failure;
  EXPECT_EQ(6u, WriteOne(&failure)) << failure;
  EXPECT_EQ(std::vector<std::string>{std::to_string(kCopy) + " " + Chunk(6) + " empty"}, heard);

  ZRChunkStore::Instance().SetMadeFolderListener(nullptr);
  EXPECT_EQ(7u, WriteOne(&failure)) << failure;
  EXPECT_EQ(1u, heard.size());
}

}  // namespace
