// Helpers for the compactor tests: a mount path in a scratch folder, chunks
// of container files with live and dead blocks and their index, a reader that
// finds a block through the index offset and the container's compaction map,
// and a checksum of every file of a tree.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/crc/KaCRC.h"
#include "platform/fs/ZrFaultFS.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sis/CSFileCompactionMap.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/time/ZrTime.h"

namespace ct {

typedef std::vector<char> Bytes;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

inline void PutBE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// One block of a chunk as the test planned it.
struct Block {
  uint32_t sfile;
  uint64_t object;
  uint64_t primary;
  uint64_t offset;  // original offset in the container
  uint64_t size;    // the index's Size
  uint32_t flags;
  Bytes bytes;      // what the container holds for it (stored size)
};

// A container: block sizes and whether each is live.
struct ContainerPlan {
  uint32_t number;
  std::vector<std::pair<uint64_t, bool>> blocks;
  uint32_t version = 1;  // data header version written (0 or 1)
};

class MountPath {
 public:
  // Registers mount path `id` (type 4 disk or 7 cloud) rooted in a scratch folder.
  explicit MountPath(uint32_t id, uint32_t type = 4, uint32_t attributes = 0) : m_id(id) {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/zr-cmpct-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    m_root = mkdtemp(buf.data());
    ZRMagneticMountPathRecord rec;
    rec.strPath = m_root;
    rec.uMountPathType = type;
    rec.uDeviceType = type == 7 ? 3 : 0;
    rec.uAttributes = attributes;
    ZRPI_FileSystemAgent::SetMountPath(id, rec);
  }
  ~MountPath() {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  const std::string& root() const { return m_root; }
  uint32_t id() const { return m_id; }
  std::string ChunkDir(uint32_t vol, uint64_t chunk) const {
    return m_root + "/V_" + std::to_string(vol) + "/CHUNK_" + std::to_string(chunk);
  }

 private:
  uint32_t m_id;
  std::string m_root;
};

// Builds chunk `chunk` of volume `vol`: container files and an index of
// `indexVersion` (2 unaligned or 4 aligned).
class ChunkBuilder {
 public:
  ChunkBuilder(const MountPath& mp, uint32_t vol, uint64_t chunk) : m_mp(mp), m_vol(vol), m_chunk(chunk) {}

  std::vector<Block> Build(const std::vector<ContainerPlan>& plans, bool aligned = true, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    const std::string dir = m_mp.ChunkDir(m_vol, m_chunk);
    std::filesystem::create_directories(dir);
    std::vector<Block> blocks;
    uint64_t object = 1;
    for (const ContainerPlan& p : plans) {
      Bytes file(128, 0);
      memcpy(file.data(), "SFILHDR", 8);
      PutBE32(file, 8, p.version);
      for (const auto& b : p.blocks) {
        Block blk;
        blk.sfile = p.number;
        blk.object = object++;
        blk.primary = 1000 + blk.object;
        blk.offset = file.size();
        blk.size = b.first;
        blk.flags = b.second ? 0x1 : 0x0;
        blk.bytes.resize(b.first);
        for (char& c : blk.bytes) c = static_cast<char>(rng());
        memcpy(blk.bytes.data(), "TAGHD01", 8);
        file.insert(file.end(), blk.bytes.begin(), blk.bytes.end());
        blocks.push_back(blk);
      }
      WriteFile(dir + "/" + SingleInstancer_FS::GetSFileContainerName(p.number), file);
    }
    CFSInitParams params;
    CSFileIndexFile idx(nullptr, &params);
    EXPECT_FALSE(idx.Create(dir + "/SFILE_CONTAINER.idx", CSFileIndexFile::Options(false, aligned)).IsError());
    for (const Block& b : blocks) {
      SSfileContainerIndexEntry e;
      e.ObjectNumber = b.object;
      e.DataFileOffset = b.offset;
      e.Size = b.size;
      e.PrimaryId = b.primary;
      e.SFileNumber = b.sfile;
      e.Flags = b.flags;
      EXPECT_FALSE(idx.AddEntry(&e).IsError());
    }
    EXPECT_FALSE(idx.Close().IsError());
    return blocks;
  }

 private:
  const MountPath& m_mp;
  uint32_t m_vol;
  uint64_t m_chunk;
};

// Reads a block the way a restore would: the index offset translated through
// the container's compaction map.
inline bool ReadBlock(const std::string& chunkDir, const Block& b, Bytes* out, uint32_t* version = nullptr) {
  Bytes file = ReadFile(chunkDir + "/" + SingleInstancer_FS::GetSFileContainerName(b.sfile));
  if (file.size() < 128 || memcmp(file.data(), "SFILHDR", 8) != 0) return false;
  SDataFileHeader hdr;
  memcpy(&hdr, file.data(), 128);
  hdr.ConvertToHBO();
  if (version != nullptr) *version = hdr.uVersion;
  CSFileCompactionMap map;
  if (hdr.uVersion >= 2) {
    SCompactionMapHeader mh;
    memcpy(&mh, file.data() + 128, 128);
    mh.ConvertToHBO();
    if (memcmp(mh.szSignature, "10PMOC\0\0", 8) != 0) return false;
    if (file.size() < 256 + mh.uSizeOnMedia) return false;
    CKaCRC32 crc;
    crc.UpdateCRC32(file.data() + 256, mh.uSizeOnMedia);
    if (crc.GetCRC32() != mh.uCRC32) return false;
    if (mh.uEntryCount != 0 && !map.Unserialize(file.data() + 256, mh)) return false;
  }
  uint64_t cur = 0;
  if (!map.Translate(b.offset, &cur) || cur + b.bytes.size() > file.size()) return false;
  out->assign(file.begin() + static_cast<long>(cur), file.begin() + static_cast<long>(cur + b.bytes.size()));
  return true;
}

// Every live block reads back byte for byte.
inline void ExpectLiveBlocksIntact(const std::string& chunkDir, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if ((b.flags & 1) == 0) continue;
    Bytes got;
    ASSERT_TRUE(ReadBlock(chunkDir, b, &got)) << "object " << b.object;
    ASSERT_TRUE(got == b.bytes) << "object " << b.object;
  }
}

inline std::map<std::string, uint32_t> TreeChecksums(const std::string& root) {
  std::map<std::string, uint32_t> sums;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) {
      sums[e.path().string()] = 0;
      continue;
    }
    Bytes b = ReadFile(e.path().string());
    CKaCRC32 crc;
    crc.UpdateCRC32(b.data(), b.size());
    sums[e.path().string()] = crc.GetCRC32() ^ static_cast<uint32_t>(b.size());
  }
  return sums;
}

inline std::vector<SSfileContainerIndexEntry> IndexEntries(const std::string& chunkDir) {
  std::vector<SSfileContainerIndexEntry> out;
  CFSInitParams params;
  CSFileIndexFile idx(nullptr, &params);
  if (idx.Open(chunkDir + "/SFILE_CONTAINER.idx", 1).IsError()) return out;
  int64_t pos = -1;
  SSfileContainerIndexEntry e;
  CKaError err = idx.GetFirstEntry(&pos, &e);
  while (!err.IsError() && pos != -1) {
    out.push_back(e);
    err = idx.GetNextEntry(&pos, &e);
  }
  idx.Close();
  return out;
}

// A deduplication-database controller that takes every batch and answers
// with a scripted orphan list; it can hold GetOrphanPrimaryIds until released.
class FakeCtlr : public CDedupChunksCtlr {
 public:
  int AppendToPrimIdsQueryList(uint64_t, const std::vector<uint64_t>& ids, bool last) override {
    std::lock_guard<std::mutex> l(mu);
    batches.push_back(ids.size());
    lasts.push_back(last);
    return appendResult;
  }
  bool GetOrphanPrimaryIds(std::list<uint64_t>& out) override {
    if (onQuery) onQuery();
    out = orphans;
    return true;
  }
  std::mutex mu;
  std::vector<size_t> batches;
  std::vector<bool> lasts;
  std::list<uint64_t> orphans;
  int appendResult = 0;
  std::function<void()> onQuery;
};

// Waits until `flag` is set, for at most `seconds` of real time.
inline bool WaitFor(const std::atomic<bool>& flag, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!flag) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets `release` and joins `thread` at the latest when it goes out of scope,
// so that a failed assertion leaves no joinable thread behind.
class ReleaseAndJoin {
 public:
  ReleaseAndJoin(std::atomic<bool>& release, std::thread& thread) : m_release(release), m_thread(thread) {}
  ~ReleaseAndJoin() { Now(); }
  void Now() {
    m_release = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool>& m_release;
  std::thread& m_thread;
};

// Closes the parent's end of the pipe to a child and reaps the child at the
// latest when it goes out of scope, so that a failed assertion leaves no
// child waiting behind.
class ChildReaper {
 public:
  ChildReaper(pid_t pid, int toChild) : m_pid(pid), m_fd(toChild) {}
  ~ChildReaper() { Wait(); }
  // The child's exit status, or -1 when it did not exit normally.
  int Wait() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (m_pid > 0) {
      int status = 0;
      m_status = waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      m_pid = -1;
    }
    return m_status;
  }

 private:
  pid_t m_pid;
  int m_fd;
  int m_status = -1;
};

// Lines of the physical-delete log in a capture.
inline std::vector<std::string> PhysDelLines(const EvDebugCapture& cap, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : cap.lines()) {
    size_t p = l.find(" " + prefix + " ");
    if (p != std::string::npos) out.push_back(l.substr(p + 1));
  }
  return out;
}

}  // namespace ct
