// DataMoverSingleInstancer's verification reads of a deduplicated chunk:
// container files and their index (contract in DataMoverBase.h).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "AuxCopy/SFileContainerRecords.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/sis/CSFileCompactionMap.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/sis/SingleInstancerFS.h"

namespace {

constexpr uint32_t kIndexFlagInUse = 0x1;
constexpr uint32_t kIndexFlagCompactedAway = 0x20;

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool InUse(const SSfileContainerIndexEntry& e) {
  return (e.Flags & kIndexFlagInUse) != 0 && e.Deleted == 0 && (e.Flags & kIndexFlagCompactedAway) == 0;
}

// A container file's bytes and the map from original to current offsets.
struct Container {
  std::vector<char> bytes;
  CSFileCompactionMap map;
};

// 0, -5 (missing) or -6 (not a container).
int LoadContainer(const std::string& path, Container* c) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -5;
  c->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (c->bytes.size() < kSFileDataHeaderSize) return -6;
  SDataFileHeader hdr;
  std::memcpy(&hdr, c->bytes.data(), sizeof(hdr));
  hdr.ConvertToHBO();
  if (std::memcmp(hdr.szSignature, g_szSFileHdrSignature, sizeof(g_szSFileHdrSignature)) != 0) return -6;
  if (hdr.uVersion < 2) return 0;
  if (c->bytes.size() < kSFileV2HeaderSize) return -6;
  SCompactionMapHeader mh;
  std::memcpy(&mh, c->bytes.data() + kSFileDataHeaderSize, sizeof(mh));
  mh.ConvertToHBO();
  if (std::memcmp(mh.szSignature, g_szCompactionMapSignature, sizeof(g_szCompactionMapSignature)) != 0) return -6;
  if (c->bytes.size() < kSFileV2HeaderSize + mh.uSizeOnMedia) return -6;
  if (mh.uEntryCount != 0 && !c->map.Unserialize(c->bytes.data() + kSFileV2HeaderSize, mh)) return -6;
  return 0;
}

}  // namespace

struct DataMoverSingleInstancer::DedupChunkState {
  uint64_t chunkId = 0;
  uint32_t volumeId = 0;
  uint32_t mountPathId = 0;
  std::string mountPath;
  std::string folder;
  bool indexLoaded = false;
  std::vector<SSfileContainerIndexEntry> index;
  std::vector<uint32_t> containers;  // numbers in the index, ascending
  uint32_t next = 1;                 // the container after the last one read
  size_t idCursor = 0;               // next index position ReadPrimaryIds looks at
};

DataMoverSingleInstancer::DataMoverSingleInstancer(bool zrsi, bool web)
    : DataMoverBase("DataMoverSingleInstancer"), m_bZRSI(zrsi), m_bWeb(web), m_pDedup(nullptr) {}

DataMoverSingleInstancer::~DataMoverSingleInstancer() { delete m_pDedup; }

int DataMoverSingleInstancer::InitPrimaryFile(uint64_t chunkId, uint32_t volumeId, uint32_t mountPathId,
                                              uint64_t, _SDDBMntPathInfo* mpInfo, uint32_t) {
  int code = 0;
  if (DataMoverSimulator::Instance().ShouldFail(kDMOpInitPrimaryFile, &code)) return Done(kDMOpInitPrimaryFile, code);
  delete m_pDedup;
  m_pDedup = nullptr;
  ZRMagneticMountPathRecord rec;
  if (ZRPI_FileSystemAgent::getMagneticMountPathInfo(mountPathId, 2, &rec) != 0 || rec.strPath.empty())
    return Done(kDMOpInitPrimaryFile, -8);
  if (DataMoverSimulator::Instance().MountPathOffline(mountPathId)) return Done(kDMOpInitPrimaryFile, -10);
  m_pDedup = new DedupChunkState();
  m_pDedup->chunkId = chunkId;
  m_pDedup->volumeId = volumeId;
  m_pDedup->mountPathId = mountPathId;
  m_pDedup->mountPath = rec.strPath;
  m_pDedup->folder = rec.strPath + "/" + SingleInstancer_FS::GetVolumeDirName(volumeId) + "/" +
                     SingleInstancer_FS::GetChunkDirName(chunkId);
  if (mpInfo != nullptr) {
    mpInfo->m_uMountPathId = mountPathId;
    mpInfo->m_strMountPath = rec.strPath;
  }
  return Done(kDMOpInitPrimaryFile, 0);
}

int DataMoverSingleInstancer::ClosePrimaryFile() {
  delete m_pDedup;
  m_pDedup = nullptr;
  return Done(kDMOpClosePrimaryFile, 0);
}

int DataMoverSingleInstancer::LoadIndex() {
  if (m_pDedup == nullptr || !IsDir(m_pDedup->mountPath)) return -1;
  if (!IsDir(m_pDedup->folder)) return -2;
  if (m_pDedup->indexLoaded) return 0;
  std::vector<SSfileContainerIndexEntry> entries;
  if (SFileIndexCodec::Read(m_pDedup->folder + "/SFILE_CONTAINER.idx", &entries, nullptr) != SFileIndexCodec::kRead)
    return -3;
  std::set<uint32_t> numbers;
  for (const SSfileContainerIndexEntry& e : entries) numbers.insert(e.SFileNumber);
  m_pDedup->index.swap(entries);
  m_pDedup->containers.assign(numbers.begin(), numbers.end());
  m_pDedup->indexLoaded = true;
  return 0;
}

int DataMoverSingleInstancer::ReadPrimaryFiles(int, bool, uint32_t lastSFileNo, char* buffer, uint32_t bufferSize,
                                               uint64_t& reqSize, uint32_t& sfileNo,
                                               std::vector<ReadPrimary>& primaries, uint64_t& maxOffset,
                                               _SDDBMntPathInfo* mpInfo, bool& endOfChunk) {
  int code = 0;
  if (DataMoverSimulator::Instance().ShouldFail(kDMOpReadPrimaryFiles, &code))
    return Done(kDMOpReadPrimaryFiles, code);
  primaries.clear();
  endOfChunk = false;
  code = LoadIndex();
  if (code != 0) return Done(kDMOpReadPrimaryFiles, code);
  DedupChunkState& st = *m_pDedup;
  if (DataMoverSimulator::Instance().ChunkInUse(st.chunkId)) return Done(kDMOpReadPrimaryFiles, -11);
  const uint32_t from = std::max(sfileNo, st.next);
  auto it = std::lower_bound(st.containers.begin(), st.containers.end(), from);
  if (it == st.containers.end()) {
    endOfChunk = true;  // nothing (more) listed
    return Done(kDMOpReadPrimaryFiles, 0);
  }
  const uint32_t c = *it;
  if (c > lastSFileNo) return Done(kDMOpReadPrimaryFiles, -14);
  if (DataMoverSimulator::Instance().ContainerInUse(st.chunkId, c)) return Done(kDMOpReadPrimaryFiles, -13);
  const bool last = std::next(it) == st.containers.end();

  _SBlksInfo blocks;
  uint64_t need = 0;
  uint64_t end = 0;
  for (const SSfileContainerIndexEntry& e : st.index) {
    if (e.SFileNumber != c) continue;
    if (InUse(e)) {
      need += e.Size;
      ++blocks.m_ullValidBlks;
      blocks.m_ullValidBytes += e.Size;
      end = std::max<uint64_t>(end, e.DataFileOffset + e.Size);
    } else if ((e.Flags & kIndexFlagCompactedAway) != 0) {
      ++blocks.m_ullRemovedBlks;
      blocks.m_ullRemovedBytes += e.Size;
    } else {
      ++blocks.m_ullIdleBlks;
      blocks.m_ullIdleBytes += e.Size;
    }
    ++blocks.m_ullTotalBlks;
    blocks.m_ullTotalBytes += e.Size;
  }
  if (need > bufferSize) {
    reqSize = need;
    return Done(kDMOpReadPrimaryFiles, -4);
  }
  // From here on the container counts as read, whatever its state.
  sfileNo = c;
  st.next = c + 1;
  endOfChunk = last;
  Container file;
  code = LoadContainer(st.folder + "/" + SingleInstancer_FS::GetSFileContainerName(c), &file);
  if (code != 0) {
    if (mpInfo != nullptr) {
      ++mpInfo->m_ullContainersRead;
      ++mpInfo->m_uCounters[code == -5 ? 2 : 1];
    }
    return Done(kDMOpReadPrimaryFiles, code);
  }
  uint64_t placed = 0;
  for (const SSfileContainerIndexEntry& e : st.index) {
    if (e.SFileNumber != c || !InUse(e)) continue;
    uint64_t at = 0;
    if (!file.map.Translate(e.DataFileOffset, &at) || at + e.Size > file.bytes.size()) {
      primaries.clear();
      if (mpInfo != nullptr) {
        ++mpInfo->m_ullContainersRead;
        ++mpInfo->m_uCounters[1];
      }
      return Done(kDMOpReadPrimaryFiles, -6);
    }
    std::memcpy(buffer + placed, file.bytes.data() + at, static_cast<size_t>(e.Size));
    placed += e.Size;
    primaries.push_back(ReadPrimary(e.PrimaryId, static_cast<int32_t>(e.Size)));
  }
  maxOffset = end;
  if (mpInfo != nullptr) {
    mpInfo->m_sBlksInfo += blocks;
    ++mpInfo->m_ullContainersRead;
    ++mpInfo->m_uCounters[0];
    mpInfo->m_sReadStats.m_ullBytesRead += placed;
    if (blocks.m_ullIdleBytes != 0) {
      const uint64_t pct = blocks.m_ullIdleBytes * 100 / (blocks.m_ullIdleBytes + blocks.m_ullValidBytes);
      for (int b = 0; b <= _SDDBMntPathInfo::GetIndexFromFragPercentage(static_cast<int>(pct)); ++b)
        ++mpInfo->m_ullFragBuckets[b];
    }
  }
  return Done(kDMOpReadPrimaryFiles, static_cast<int>(placed));
}

int DataMoverSingleInstancer::ReadPrimaryIds(std::vector<uint64_t>& ids, uint32_t maxIds, bool& endOfIds, bool) {
  int code = 0;
  if (DataMoverSimulator::Instance().ShouldFail(kDMOpReadPrimaryIds, &code)) return Done(kDMOpReadPrimaryIds, code);
  code = LoadIndex();
  if (code != 0) return Done(kDMOpReadPrimaryIds, code);
  DedupChunkState& st = *m_pDedup;
  if (DataMoverSimulator::Instance().ChunkInUse(st.chunkId)) return Done(kDMOpReadPrimaryIds, -11);
  int n = 0;
  while (st.idCursor < st.index.size() && static_cast<uint32_t>(n) < maxIds) {
    const SSfileContainerIndexEntry& e = st.index[st.idCursor++];
    if (!InUse(e)) continue;
    ids.push_back(e.PrimaryId);
    ++n;
  }
  // Idle entries at the end do not hold the last batch back.
  while (st.idCursor < st.index.size() && !InUse(st.index[st.idCursor])) ++st.idCursor;
  endOfIds = st.idCursor >= st.index.size();
  return Done(kDMOpReadPrimaryIds, n);
}
