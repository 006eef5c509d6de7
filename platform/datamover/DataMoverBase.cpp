/*
 * Presents the listed archive file parts of a chunk as one continuous byte stream over its data
 * file. Opening builds a table of segments that maps stream positions to archive-file offsets;
 * reads then advance a single position, which seeking, undoing a header and skipping bad data move
 * as well. Initialize has to come before an open, because the mount path is found through the copy
 * id it stores. Operations that can be made to fail ask the simulator through Injected, and
 * results go through Done so that the call log sees them.
 */
#include "platform/datamover/DataMoverBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/datamover/DataMoverSimulator.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/jm/ZRJobPerfManager.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/storage/ZRChunkStore.h"
#include "platform/time/ZrTime.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DataMoverBase::DataMoverBase(const char* kind) : m_pszKind(kind) { DataMoverSimulator::Instance().Made(kind); }

DataMoverBase::~DataMoverBase() {
  CloseFile();
  DataMoverSimulator::Instance().Destroyed();
}

bool DataMoverBase::Injected(const char* op) {
  int code = 0;
  // An injected code of 0 still has to leave an error behind, so it becomes the read error.
  if (!DataMoverSimulator::Instance().ShouldFail(op, &code)) return false;
  setErrorCode(code != 0 ? code : kMMS2ErrReadFailed);
  return true;
}

int DataMoverBase::Done(const char* op, int result) {
  DataMoverSimulator::Instance().Record(op, m_pszKind, m_ullChunkId.load(), result);
  return result;
}

int DataMoverBase::Initialize(const DMInitParams* params, int) {
  if (params == nullptr || Injected(kDMOpInitialize)) {
    if (params == nullptr) setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpInitialize, -1);
  }
  m_init = *params;
  // The copied name may fill its whole array; the forced terminator keeps it a valid C string.
  m_init.m_szClientName[sizeof(m_init.m_szClientName) - 1] = '\0';
  return Done(kDMOpInitialize, 0);
}

void DataMoverBase::setStoragePolicyAndCopyName(const std::string& storagePolicy, const std::string& copyName) {
  m_strStoragePolicy = storagePolicy;
  m_strCopyName = copyName;
}

void DataMoverBase::SetDataMoverJobMode(DataMoverJobMode mode, bool on) {
  // Switching off any mode clears the current one, whichever it was.
  m_jobMode = on ? mode : DM_JOB_MODE_NONE;
}

void DataMoverBase::CloseFile() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_segments.clear();
  m_ullTotal = 0;
  m_ullPos = 0;
  m_bHaveLastHeader = false;
  m_bShort = false;
  m_uAheadLen = 0;
}

void DataMoverBase::MountForOpen(unsigned long long chunkId) {
  MMSimulator::Instance().ChunkOpened(static_cast<int64_t>(m_init.m_ullJobId), m_init.m_uReaderId, chunkId);
}

int DataMoverBase::OpenChunkForAuxCopy(DmAuxCopyOpenChunkArgs* args, std::list<AuxCopyDataInfo>* dataList) {
  // The previous chunk is given up first, even if this open then fails. The chunk id is set before
  // the checks so that a failed open is logged under the chunk it was meant for.
  CloseFile();
  m_ullChunkId = args != nullptr ? args->m_ullChunkId : 0;
  if (args != nullptr) MountForOpen(args->m_ullChunkId);
  if (args == nullptr || dataList == nullptr || dataList->empty()) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpOpen, -1);
  }
  if (Injected(kDMOpOpen)) return Done(kDMOpOpen, -1);
  std::string mountPath;
  if (!ZRChunkStore::Instance().MountPath(m_init.m_uCopyId, &mountPath)) {
    setErrorCode(kMMS2ErrChunkNotFound);
    return Done(kDMOpOpen, -1);
  }
  const std::string path = ZRChunkStore::ChunkDataPath(mountPath, args->m_ullVolumeId, args->m_ullChunkId);
  m_fd = ZrOpenRegular(path, O_RDONLY);
  if (m_fd < 0) {
    // A file gone from its chunk folder, or not a file to read (bad data in
    // that chunk: the job goes on); no chunk folder at all; or there but
    // unreadable.
    const int err = errno;
    // The error number was saved beforehand because the stat in IsFolder can overwrite errno.
    setErrorCode(err == ENOENT && IsFolder(ZRChunkStore::ChunkFolder(mountPath, args->m_ullVolumeId, args->m_ullChunkId))
                     ? kMMS2ErrChunkFileMissing
                 : err == ENOENT || err == ENOTDIR ? kMMS2ErrChunkNotFound
                 : err == kZrNotRegularFile        ? kMMS2ErrNotRegularFile
                                                   : kMMS2ErrReadFailed);
    return Done(kDMOpOpen, -1);
  }
  // A chunk is read front to back, a payload (with the header behind it) at
  // a time, straight into the caller's buffer: the kernel's read-ahead,
  // widened for sequential use, makes the disk reads large without a staging
  // copy.
  (void)::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint64_t start = 0;
  for (const AuxCopyDataInfo& info : *dataList) {
    // Negative values are refused here because sizes are later cast to unsigned, where they would
    // become huge lengths.
    if (info.m_llPhysSize < 0 || info.m_llPhysOffset < 0) {
      CloseFile();
      setErrorCode(kMMS2ErrBadDataOnMedia);
      return Done(kDMOpOpen, -1);
    }
    // Two records of size 100 at offset 0 and size 50 at offset 4096 get the starts 0 and 100,
    // with a total of 150. Position 110 is then archive-file offset 4106.
    m_segments.push_back(Segment{info.m_ullArchFileId, info.m_llPhysOffset, info.m_llPhysSize, start});
    start += static_cast<uint64_t>(info.m_llPhysSize);
  }
  m_ullTotal = start;
  m_bProcessingCorrupted = false;
  return Done(kDMOpOpen, 0);
}

int DataMoverBase::CloseArchiveFiles(int* status) {
  if (Injected(kDMOpClose)) return Done(kDMOpClose, -1);
  // Checked before CloseFile, which sets m_fd to -1; with nothing open, *status keeps the caller's
  // value.
  if (m_fd >= 0 && status != nullptr) *status = 0;
  CloseFile();
  return Done(kDMOpClose, 0);
}

int DataMoverBase::CloseMediaHandle(int) {
  // The result is ignored on purpose of the flow here: an injected failure sets the error number,
  // but the file is closed and 0 returned all the same.
  Injected(kDMOpCloseMedia);
  CloseFile();
  return Done(kDMOpCloseMedia, 0);
}

int DataMoverBase::CloseCurrentDataReaderAndReleaseVolume(bool) {
  CloseFile();
  return 0;
}

// Ranges are half open, so a boundary position belongs to the later segment, an empty segment
// never matches, and the end of the data gives null.
const DataMoverBase::Segment* DataMoverBase::SegmentAt(uint64_t pos) const {
  for (const Segment& s : m_segments)
    if (pos >= s.start && pos < s.start + static_cast<uint64_t>(s.size)) return &s;
  return nullptr;
}

bool DataMoverBase::ReadHere(char* buffer, uint64_t want, uint64_t* got) {
  // A payload is read together with the tag header behind it, so that a tag
  // costs one system call rather than two; that header then serves the next
  // read when it asks for those bytes.
  const uint64_t behind = m_ullPos + want;
  // Requests no longer than a header read nothing extra, and the extra bytes stop at the end of
  // the listed data.
  const uint64_t ahead = want > sizeof m_ahead && behind < m_ullTotal
                             ? std::min<uint64_t>(sizeof m_ahead, m_ullTotal - behind)
                             : 0;
  *got = 0;
  while (*got < want) {
    struct iovec iov[2];
    iov[0].iov_base = buffer + *got;
    iov[0].iov_len = want - *got;
    iov[1].iov_base = m_ahead;
    iov[1].iov_len = ahead;
    // The offset is explicit, so the descriptor's own file position plays no part and a partial
    // read resumes right behind the bytes already received.
    ssize_t n = ::preadv(m_fd, iov, ahead != 0 ? 2 : 1, static_cast<off_t>(m_ullPos + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    const uint64_t more = static_cast<uint64_t>(n);
    // More than the buffer still needed means the surplus landed in m_ahead. With want 1000 and
    // 400 already in, a return of 610 completes the buffer with 600 and leaves 10 ahead.
    if (more > want - *got) {
      m_uAheadLen = static_cast<uint32_t>(more - (want - *got));
      m_ullAheadPos = behind;
      *got = want;
      return true;
    }
    *got += more;
  }
  return true;
}

// The end flag is only ever set here, not cleared, so the caller must clear it beforehand. A read
// that ends exactly at the end of the listed data leaves it alone; the next one sets it.
int DataMoverBase::Read(char* buffer, DmReadParams* params, bool* endOfChunk, long long* readOffset) {
  if (params == nullptr || buffer == nullptr || endOfChunk == nullptr) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpRead, -1);
  }
  params->physicalBytesRead = 0;
  if (Injected(kDMOpRead)) return Done(kDMOpRead, -1);
  if (m_fd < 0) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpRead, -1);
  }
  if (m_ullPos >= m_ullTotal || m_bShort) {
    *endOfChunk = true;
    return Done(kDMOpRead, 0);
  }
  const uint64_t want = std::min<uint64_t>(params->requestedSize, m_ullTotal - m_ullPos);
  uint64_t got = 0;
  // The saved bytes serve only a request that starts at their position and fits in them entirely.
  // The position check matters after a Seek or an undo, when they may belong elsewhere.
  if (m_uAheadLen != 0 && m_ullAheadPos == m_ullPos && want <= m_uAheadLen) {
    // The bytes behind the last payload came with it.
    std::memcpy(buffer, m_ahead, want);
    got = want;
    m_uAheadLen = 0;
  } else {
    m_uAheadLen = 0;
    if (!ReadHere(buffer, want, &got)) {
      setErrorCode(kMMS2ErrReadFailed);
      return Done(kDMOpRead, -1);
    }
  }
  if (got < want) {
    // CHUNK_DATA ends before the data the records list.
    m_bShort = true;
    *endOfChunk = true;
  }
  if (got == 0) return Done(kDMOpRead, 0);
  const Segment* seg = SegmentAt(m_ullPos);
  if (readOffset != nullptr && seg != nullptr)
    *readOffset = seg->physOffset + static_cast<long long>(m_ullPos - seg->start);
  // Remembered for UndoHeaderRead, which returns to this position, and for SkipCorruptedData,
  // which needs the payload length. Load is called only once a whole header has arrived.
  if (params->header) {
    m_ullLastHeaderPos = m_ullPos;
    m_bHaveLastHeader = true;
    if (got >= _PIPE_LINE_TAG_HEADER::kSize)
      m_uLastPayload = _PIPE_LINE_TAG_HEADER::Load(buffer).PayloadLength();
  }
  m_ullPos += got;
  m_ullBytesRead += got;
  params->physicalBytesRead = static_cast<uint32_t>(got);
  m_bProcessingCorrupted = false;
  return Done(kDMOpRead, 0);
}

int DataMoverBase::Seek(long long offset, int) {
  if (Injected(kDMOpSeek)) return Done(kDMOpSeek, -1);
  for (const Segment& s : m_segments) {
    // The end is included, unlike in SegmentAt, so seeking to just behind a part works. The first
    // match in list order wins: with parts 0 to 100 and 100 to 150, offset 100 matches the first
    // and gives position 100, where the second begins.
    if (offset >= s.physOffset && offset <= s.physOffset + s.size) {
      m_ullPos = s.start + static_cast<uint64_t>(offset - s.physOffset);
      m_bHaveLastHeader = false;
      return Done(kDMOpSeek, 0);
    }
  }
  setErrorCode(kMMS2ErrReadFailed);
  return Done(kDMOpSeek, -1);
}

long long DataMoverBase::GetCurrentArchiveFileOffset(bool) {
  const Segment* seg = SegmentAt(m_ullPos);
  if (seg != nullptr) return seg->physOffset + static_cast<long long>(m_ullPos - seg->start);
  // Past the listed data the answer is the end offset of the last part.
  if (!m_segments.empty()) return m_segments.back().physOffset + m_segments.back().size;
  return 0;
}

int DataMoverBase::UndoHeaderRead(const char*) {
  if (Injected(kDMOpUndo)) return Done(kDMOpUndo, -1);
  if (!m_bHaveLastHeader) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpUndo, -1);
  }
  m_ullPos = m_ullLastHeaderPos;
  // One header can be undone once; another undo fails until a header is read again.
  m_bHaveLastHeader = false;
  return Done(kDMOpUndo, 0);
}

bool DataMoverBase::IsEndOfChunkReached() { return m_fd >= 0 && !m_bShort && m_ullPos >= m_ullTotal; }

bool DataMoverBase::IsErrorSkippable() { return DataMoverSimulator::Instance().CorruptionSkippable(); }

// The payload skip counts from the remembered header rather than the current position, so it lands
// at the same place whether or not the failed read had advanced.
bool DataMoverBase::SkipCorruptedData(bool header) {
  if (!DataMoverSimulator::Instance().CorruptionSkippable()) return false;
  // Passing over a tag whose header cannot be read skips nothing more than
  // the read that failed; a payload is passed over whole.
  if (!header && m_bHaveLastHeader) m_ullPos = m_ullLastHeaderPos + _PIPE_LINE_TAG_HEADER::kSize + m_uLastPayload;
  // Stays set until a read returns bytes or another chunk is opened.
  m_bProcessingCorrupted = true;
  resetErrorCode();
  return true;
}

int DataMoverBase::OnError() {
  Injected(kDMOpOnError);
  return Done(kDMOpOnError, 0);
}

int DataMoverBase::ResetError() {
  Injected(kDMOpResetError);
  // Comes after the injection, so an injected error number is cleared too.
  resetErrorCode();
  return Done(kDMOpResetError, 0);
}

int DataMoverBase::Quit() {
  Injected(kDMOpQuit);
  // Raises an atomic flag and nothing more; a read in progress is not interrupted.
  m_bQuit = true;
  return Done(kDMOpQuit, 0);
}

void DataMoverBase::UpdatePerfCounters(void* collection, int baseCounterId) {
  Injected(kDMOpCounters);
  if (collection == nullptr) return;
  _JobPerfCounter c;
  c.m_uCounterId = static_cast<uint32_t>(baseCounterId + 20);
  c.m_uCounterType = 13;
  c.m_uTimeStamp = static_cast<uint32_t>(ZrTime::Now());
  // The total covers all chunks read by this object, since closing a file does not reset it.
  c.m_ullBytes = m_ullBytesRead.load();
  // The fields must be complete before this conversion to network byte order, and the converted
  // record is what gets added.
  ZRJobPerfManager::ConvertToNBO(&c);
  ZRJobPerfManager::UpdateCounter(static_cast<_JobPerfCounterCollection*>(collection), &c);
}

// ---------------------------------------------------------------------------

DataMoverWebStorage::DataMoverWebStorage() : DataMoverBase("DataMoverWebStorage") {}

// Reading is inherited unchanged; the kind name marks this object's calls in the simulator's log.
DataMoverHPStoreOnce::DataMoverHPStoreOnce(int type) : DataMoverBase("DataMoverHPStoreOnce"), m_nType(type) {}

DataMoverNAS::DataMoverNAS() : DataMoverBase("DataMoverNAS") {}
