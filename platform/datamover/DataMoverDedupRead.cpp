// DataMoverSingleInstancer's verification reads of a deduplicated chunk:
// container files and their index, read by primary or, for data
// verification, tag by tag with each primary validated first (contract in
// DataMoverBase.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>

#include "AuxCopy/SFileContainerRecords.h"
#include "platform/crc/KaCRC.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/sis/CSFileCompactionMap.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/storage/ZRChunkStore.h"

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

// Reads exactly `n` bytes at `at`; false on an error or a short file.
bool ReadAt(int fd, void* buf, uint64_t n, uint64_t at) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, static_cast<size_t>(std::min<uint64_t>(n, 1u << 30)), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<uint64_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

// An open container file: its size and the map from original to current
// offsets, read from its headers; its blocks are read where they lie, as a
// data mover reads them, never the whole file into memory.
struct ContainerFile {
  int fd = -1;
  bool notRegular = false;  // the path names a FIFO, a device or a folder
  uint64_t size = 0;
  CSFileCompactionMap map;
  ContainerFile() = default;
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;
  ~ContainerFile() {
    if (fd >= 0) ::close(fd);
  }
};

// 0, -5 (missing) or -6 (not a container, or a file that cannot be opened:
// one that is there but unreadable is not missing). `scratch` holds the
// compaction map's bytes while they are parsed; it is reused across
// containers.
int OpenContainer(const std::string& path, ContainerFile* c, std::vector<char>* scratch) {
  c->fd = ZrOpenRegular(path, O_RDONLY);
  if (c->fd < 0) {
    c->notRegular = errno == kZrNotRegularFile;
    return errno == ENOENT || errno == ENOTDIR ? -5 : -6;
  }
  struct stat st;
  if (::fstat(c->fd, &st) != 0) return -6;
  c->size = static_cast<uint64_t>(st.st_size);
  if (c->size < kSFileDataHeaderSize) return -6;
  SDataFileHeader hdr;
  if (!ReadAt(c->fd, &hdr, sizeof(hdr), 0)) return -6;
  hdr.ConvertToHBO();
  if (std::memcmp(hdr.szSignature, g_szSFileHdrSignature, sizeof(g_szSFileHdrSignature)) != 0) return -6;
  if (hdr.uVersion < 2) return 0;
  if (c->size < kSFileV2HeaderSize) return -6;
  SCompactionMapHeader mh;
  if (!ReadAt(c->fd, &mh, sizeof(mh), kSFileDataHeaderSize)) return -6;
  mh.ConvertToHBO();
  if (std::memcmp(mh.szSignature, g_szCompactionMapSignature, sizeof(g_szCompactionMapSignature)) != 0) return -6;
  if (c->size - kSFileV2HeaderSize < mh.uSizeOnMedia) return -6;
  if (mh.uEntryCount != 0) {
    // A size that its entry count does not give is a damaged header: refused
    // before it is allocated, so that a damaged size in a large (or grown)
    // file costs nothing.
    if (mh.uSizeOnMedia != uint64_t(mh.uEntryCount) * sizeof(SCompactionMapEntry)) return -6;
    // The entries must match the header's CRC, as the system's compactor
    // requires, before their size is allocated: taken through a piece of
    // fixed size, so that a count and size damaged alike cost no memory.
    CKaCRC32 crc;
    char piece[64 * 1024];
    for (uint64_t done = 0; done < mh.uSizeOnMedia;) {
      const uint64_t n = std::min<uint64_t>(mh.uSizeOnMedia - done, sizeof(piece));
      if (!ReadAt(c->fd, piece, n, kSFileV2HeaderSize + done)) return -6;
      crc.UpdateCRC32(piece, static_cast<size_t>(n));
      done += n;
    }
    if (crc.GetCRC32() != mh.uCRC32) return -6;
    scratch->resize(mh.uSizeOnMedia);
    if (!ReadAt(c->fd, scratch->data(), mh.uSizeOnMedia, kSFileV2HeaderSize)) return -6;
    if (!c->map.Unserialize(scratch->data(), mh)) return -6;
  }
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
  std::vector<char> scratch;         // a container's map bytes while parsed
  std::vector<uint64_t> at;          // where each block in use lies in its container
};

struct DataMoverSingleInstancer::VerifyState {
  uint64_t chunkId = 0;
  uint32_t volumeId = 0;
  uint32_t mountPathId = 0;
  std::string folder;
  std::vector<SSfileContainerIndexEntry> primaries;  // in use, index order
  size_t next = 0;          // the primary being handed out
  bool validated = false;   // the callback accepted it and its bytes were found
  uint64_t start = 0;       // its first byte in `container`
  uint64_t done = 0;        // its bytes handed out so far
  uint64_t splitLeft = 0;   // payload bytes left of a plain tag handed out in pieces
  _PIPE_LINE_TAG_HEADER splitHeader;  // the header each of those pieces gets
  bool splitHasCrc = false;           // that tag's CRC, checked after its last piece
  uint32_t splitCrc = 0;
  PipeLineTag::PieceCrc splitCrcSoFar;
  uint32_t opened = 0;      // the container file open in `file` (0: none)
  std::unique_ptr<ContainerFile> file;
  std::vector<char> scratch;  // a container's map bytes while parsed
};

DataMoverSingleInstancer::DataMoverSingleInstancer(bool zrsi, bool web)
    : DataMoverBase("DataMoverSingleInstancer"), m_bZRSI(zrsi), m_bWeb(web), m_pDedup(nullptr), m_pVerify(nullptr) {}

DataMoverSingleInstancer::~DataMoverSingleInstancer() {
  delete m_pDedup;
  delete m_pVerify;
}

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
  const int read = SFileIndexCodec::Read(m_pDedup->folder + "/SFILE_CONTAINER.idx", &entries, nullptr);
  if (read != SFileIndexCodec::kRead) {
    setErrorCode(read == SFileIndexCodec::kNotRegular ? kMMS2ErrNotRegularFile : kMMS2ErrBadDataOnMedia);
    return -3;
  }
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
  uint64_t end = 0;
  for (const SSfileContainerIndexEntry& e : st.index) {
    if (e.SFileNumber != c) continue;
    if (InUse(e)) {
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
  // The container is looked at before a bigger buffer is asked for: a block
  // the index places past the container's end makes the container unreadable
  // (-6), never a request for a buffer the size of whatever the index says.
  ContainerFile file;
  code = OpenContainer(st.folder + "/" + SingleInstancer_FS::GetSFileContainerName(c), &file, &st.scratch);
  std::vector<uint64_t>& at = st.at;  // where each block in use lies in the file
  at.clear();
  uint64_t need = 0;
  for (const SSfileContainerIndexEntry& e : st.index) {
    if (code != 0) break;
    if (e.SFileNumber != c || !InUse(e)) continue;
    uint64_t pos = 0;
    const uint64_t size = file.size;
    if (!file.map.Translate(e.DataFileOffset, &pos) || e.Size > size || pos > size - e.Size ||
        e.Size > static_cast<uint64_t>(INT32_MAX)) {
      code = -6;
      break;
    }
    at.push_back(pos);
    need += e.Size;  // under 2^31 bytes each, at most 2^32 blocks: no wrap
  }
  if (code == 0 && need > bufferSize) {
    reqSize = need;
    return Done(kDMOpReadPrimaryFiles, -4);
  }
  if (code == 0) {
    // The blocks straight into the caller's buffer, in index order; blocks
    // that lie back to back in the file are read with one call.
    uint64_t placed = 0, runFile = 0, runLength = 0;
    size_t k = 0;
    for (const SSfileContainerIndexEntry& e : st.index) {
      if (e.SFileNumber != c || !InUse(e)) continue;
      const uint64_t pos = at[k++];
      if (runLength != 0 && pos != runFile + runLength) {
        if (!ReadAt(file.fd, buffer + placed - runLength, runLength, runFile)) code = -6;
        runLength = 0;
      }
      if (runLength == 0) runFile = pos;
      runLength += e.Size;
      placed += e.Size;
      if (code != 0) break;
    }
    if (code == 0 && runLength != 0 && !ReadAt(file.fd, buffer + placed - runLength, runLength, runFile)) code = -6;
  }
  // From here on the container counts as read, whatever its state.
  sfileNo = c;
  st.next = c + 1;
  endOfChunk = last;
  if (code != 0) {
    // The result says only missing or bad; the error number keeps why.
    setErrorCode(code == -5 ? kMMS2ErrChunkNotFound : file.notRegular ? kMMS2ErrNotRegularFile : kMMS2ErrBadDataOnMedia);
    if (mpInfo != nullptr) {
      ++mpInfo->m_ullContainersRead;
      ++mpInfo->m_uCounters[code == -5 ? 2 : 1];
    }
    return Done(kDMOpReadPrimaryFiles, code);
  }
  const uint64_t placed = need;
  for (const SSfileContainerIndexEntry& e : st.index) {
    if (e.SFileNumber != c || !InUse(e)) continue;
    primaries.push_back(ReadPrimary(e.PrimaryId, static_cast<int32_t>(e.Size)));
  }
  maxOffset = end;
  if (mpInfo != nullptr) {
    mpInfo->m_sBlksInfo += blocks;
    ++mpInfo->m_ullContainersRead;
    ++mpInfo->m_uCounters[0];
    mpInfo->m_sReadStats.m_ullBytesRead += placed;
    if (blocks.m_ullIdleBytes != 0) {
      // In floating point: sizes an index may claim for idle blocks must
      // neither wrap the sum to 0 nor overflow the product.
      const double idle = static_cast<double>(blocks.m_ullIdleBytes);
      const int pct = static_cast<int>(idle * 100 / (idle + static_cast<double>(blocks.m_ullValidBytes)));
      for (int b = 0; b <= _SDDBMntPathInfo::GetIndexFromFragPercentage(pct); ++b)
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

int DataMoverSingleInstancer::OpenChunkForAuxCopy(DmAuxCopyOpenChunkArgs* args, std::list<AuxCopyDataInfo>* dataList) {
  if (GetDataMoverJobMode() != DM_JOB_MODE_DDB_VERIFICATION) return DataMoverBase::OpenChunkForAuxCopy(args, dataList);
  delete m_pVerify;
  m_pVerify = nullptr;
  SetCurrentChunkId(args != nullptr ? args->m_ullChunkId : 0);
  if (args == nullptr) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpOpen, -1);
  }
  MountForOpen(args->m_ullChunkId);
  if (Injected(kDMOpOpen)) return Done(kDMOpOpen, -1);
  const uint64_t copyId = InitParams().m_uCopyId;
  std::string mountPath;
  if (!ZRChunkStore::Instance().MountPath(copyId, &mountPath)) {
    setErrorCode(kMMS2ErrChunkNotFound);
    return Done(kDMOpOpen, -1);
  }
  VerifyState* st = new VerifyState();
  st->chunkId = args->m_ullChunkId;
  st->volumeId = static_cast<uint32_t>(args->m_ullVolumeId);
  st->mountPathId = ZRChunkStore::Instance().MountPathId(copyId);
  st->folder = ZRChunkStore::ChunkFolder(mountPath, args->m_ullVolumeId, args->m_ullChunkId);
  std::vector<SSfileContainerIndexEntry> entries;
  const int read = SFileIndexCodec::Read(st->folder + "/SFILE_CONTAINER.idx", &entries, nullptr);
  if (read != SFileIndexCodec::kRead) {
    setErrorCode(read == SFileIndexCodec::kNotRegular ? kMMS2ErrNotRegularFile
                 : IsDir(st->folder)                   ? kMMS2ErrBadDataOnMedia
                                                       : kMMS2ErrChunkNotFound);
    delete st;
    return Done(kDMOpOpen, -1);
  }
  for (const SSfileContainerIndexEntry& e : entries)
    if (InUse(e)) st->primaries.push_back(e);
  m_pVerify = st;
  return Done(kDMOpOpen, 0);
}

int DataMoverSingleInstancer::CloseArchiveFiles(int* status) {
  if (m_pVerify == nullptr) return DataMoverBase::CloseArchiveFiles(status);
  if (Injected(kDMOpClose)) return Done(kDMOpClose, -1);
  delete m_pVerify;
  m_pVerify = nullptr;
  if (status != nullptr) *status = 0;
  return Done(kDMOpClose, 0);
}

int DataMoverSingleInstancer::CloseCurrentDataReaderAndReleaseVolume(bool release) {
  delete m_pVerify;
  m_pVerify = nullptr;
  return DataMoverBase::CloseCurrentDataReaderAndReleaseVolume(release);
}

bool DataMoverSingleInstancer::IsEndOfChunkReached() {
  if (m_pVerify == nullptr) return DataMoverBase::IsEndOfChunkReached();
  return m_pVerify->next >= m_pVerify->primaries.size();
}

DataMoverSingleInstancer::Placed DataMoverSingleInstancer::PlaceTags(char* buffer, uint32_t capacity,
                                                                      uint64_t* used, uint64_t* consumed) {
  const uint64_t kHdr = _PIPE_LINE_TAG_HEADER::kSize;
  VerifyState& st = *m_pVerify;
  const int fd = st.file->fd;
  const uint64_t size = st.primaries[st.next].Size;
  while (st.done < size) {
    const uint64_t remaining = size - st.done;
    const uint64_t pos = st.start + st.done;  // in the container file
    if (st.splitLeft > 0) {
      // The next piece of a plain tag too long for one buffer, alone at the
      // buffer's start with a header of its own.
      if (*used > 0) return kBufferFull;
      const uint64_t piece = std::min<uint64_t>(st.splitLeft, (capacity - kHdr) & ~uint64_t(7));
      _PIPE_LINE_TAG_HEADER h = st.splitHeader;
      h.SetDataSize(static_cast<uint32_t>(piece));
      std::memcpy(buffer, h.bytes, kHdr);
      if (!ReadAt(fd, buffer + kHdr, piece, pos)) return kUnreadable;
      *used = PipeLineTag::RecordSize(piece);
      std::memset(buffer + kHdr + piece, 0, static_cast<size_t>(*used - kHdr - piece));
      *consumed += piece;
      st.done += piece;
      st.splitLeft -= piece;
      if (st.splitHasCrc) {
        st.splitCrcSoFar.Update(buffer + kHdr, static_cast<size_t>(piece));
        if (st.splitLeft == 0 && st.splitCrcSoFar.Value() != st.splitCrc) return kBadCrc;
      }
      continue;
    }
    uint64_t take = 0;    // bytes of the primary handed out now
    uint64_t placed = 0;  // bytes they take in the buffer
    bool raw = remaining < kHdr;
    uint64_t payload = 0;
    _PIPE_LINE_TAG_HEADER h;
    if (!raw) {
      if (!ReadAt(fd, h.bytes, kHdr, pos)) return kUnreadable;
      payload = h.PayloadLength();
      raw = !h.HasSignature() || payload > remaining - kHdr;
    }
    if (raw) {
      // Bytes that are not a tag go as they are, so the caller finds them bad.
      take = remaining;
      placed = remaining;
    } else {
      take = kHdr + payload;
      placed = PipeLineTag::RecordSize(payload);
    }
    if (placed > capacity - *used) {
      if (*used > 0) return kBufferFull;
      if (!raw && !h.NeedsDecoding()) {
        // A plain tag longer than the buffer is handed over in pieces, each
        // a plain tag, as in the plain read: a good primary is never cut.
        st.splitHeader = h;
        st.splitHeader.SetStoredSize(0);
        st.splitHeader.SetFlags(h.Flags() & ~_PIPE_LINE_TAG_HEADER::kFlagCrcValid);
        st.splitLeft = payload;
        st.splitHasCrc = (h.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) != 0;
        st.splitCrc = h.Crc();
        if (st.splitHasCrc) st.splitCrcSoFar.Begin(h);
        *consumed += kHdr;
        st.done += kHdr;
        continue;
      }
      // A coded tag cannot be cut into tags: handed over cut at the
      // capacity, once its CRC was taken over its whole payload (read
      // through the buffer, which holds nothing yet).
      if (!raw) {
        const int match = StoredCrcMatches(fd, h, pos + kHdr, payload, buffer, capacity);
        if (match < 0) return kUnreadable;
        if (match == 0) return kBadCrc;
      }
      take = std::min<uint64_t>(take, capacity);
      placed = capacity;
    }
    if (!ReadAt(fd, buffer + *used, take, pos)) return kUnreadable;
    if (!raw && take == kHdr + payload && !PipeLineTag::CheckCrc(h, buffer + *used + kHdr, static_cast<size_t>(payload)))
      return kBadCrc;
    std::memset(buffer + *used + take, 0, static_cast<size_t>(placed - take));
    *used += placed;
    *consumed += take;
    st.done += take;
  }
  return kPrimaryPlaced;
}

int DataMoverSingleInstancer::ReadForVerification(char* buffer, uint32_t capacity, void* header,
                                                  DmVerifyReadParams* params, bool* endOfChunk, int mode,
                                                  DmPrimaryValidateFn validate, void* context) {
  if (m_pVerify == nullptr)
    return DataMoverBase::ReadForVerification(buffer, capacity, header, params, endOfChunk, mode, validate, context);
  if (buffer == nullptr || params == nullptr || endOfChunk == nullptr || capacity < _PIPE_LINE_TAG_HEADER::kSize + 8) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpVerifyRead, -1);
  }
  VerifyState& st = *m_pVerify;
  params->bytesInBuffer = 0;
  params->physicalBytesRead = 0;
  if (params->m_byFirstRead != 0) {
    st.next = 0;
    st.validated = false;
    st.splitLeft = 0;
  }
  params->m_byFirstRead = 0;
  if (Injected(kDMOpVerifyRead)) return Done(kDMOpVerifyRead, -1);
  if (mode != 1 || validate == nullptr) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpVerifyRead, -1);
  }
  uint64_t used = 0;
  uint64_t consumed = 0;
  while (st.next < st.primaries.size()) {
    const SSfileContainerIndexEntry& e = st.primaries[st.next];
    if (!st.validated) {
      CPrimaryRecord rec;
      rec.m_ullPrimaryId = e.PrimaryId;
      rec.m_ullChunkId = st.chunkId;
      rec.m_uVolumeId = st.volumeId;
      rec.m_uMountPathId = st.mountPathId;
      rec.m_ullLink = (static_cast<uint64_t>(e.SFileNumber) << 32) | (e.DataFileOffset & 0xFFFFFFFFull);
      if (validate(context, rec, false, 0) != 0) {
        setErrorCode(kMMS2ErrBadDataOnMedia);
        return Done(kDMOpVerifyRead, -1);
      }
      if (st.opened != e.SFileNumber || st.file == nullptr) {
        // Opened, never loaded: a primary's bytes are read where they lie,
        // whatever the container file's size.
        st.file.reset(new ContainerFile());
        st.opened = 0;
        if (OpenContainer(st.folder + "/" + SingleInstancer_FS::GetSFileContainerName(e.SFileNumber),
                          st.file.get(), &st.scratch) != 0) {
          setErrorCode(st.file->notRegular ? kMMS2ErrNotRegularFile : kMMS2ErrBadDataOnMedia);
          st.file.reset();
          return Done(kDMOpVerifyRead, -1);
        }
        st.opened = e.SFileNumber;
      }
      uint64_t at = 0;
      const uint64_t fileSize = st.file->size;
      // Compared without a sum: a corrupt size or offset must not wrap past
      // the test and have the primary read beyond its container.
      if (!st.file->map.Translate(e.DataFileOffset, &at) || e.Size > fileSize || at > fileSize - e.Size) {
        setErrorCode(kMMS2ErrBadDataOnMedia);
        return Done(kDMOpVerifyRead, -1);
      }
      st.start = at;
      st.done = 0;
      st.validated = true;
    }
    const Placed placed = PlaceTags(buffer, capacity, &used, &consumed);
    if (placed == kBadCrc) return BadTag();
    if (placed == kUnreadable) {
      // The container changed under the read (it was shorter than when
      // opened) or the media failed: the primary's bytes are not there.
      setErrorCode(kMMS2ErrBadDataOnMedia);
      return Done(kDMOpVerifyRead, -1);
    }
    if (placed == kBufferFull) break;
    ++st.next;
    st.validated = false;
  }
  params->bytesInBuffer = static_cast<uint32_t>(used);
  params->physicalBytesRead = static_cast<uint32_t>(consumed);
  *endOfChunk = st.next >= st.primaries.size();
  return Done(kDMOpVerifyRead, 0);
}
