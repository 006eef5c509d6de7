// Opening, creating, locking and the record operations of CIndexFile. The page
// cache is in SingleInstancerIndexCache.inc and the change file, Flush and
// Close in SingleInstancerIndexChangeFile.inc; all three are compiled here so
// that the one instantiation sees every member.
#include "MediaFileSystem/SingleInstancerIndexFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "MediaFileSystem/IndexFileRecordLock.h"
#include "platform/base/zrassert.h"
#include "platform/crc/KaCRC.h"
#include "platform/fs/CFSInterface.h"
#include "platform/fs/CFileInterface.h"
#include "platform/fs/CNorritFS.h"
#include "platform/log/EvDebug.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/time/ZrTime.h"

// Seven letters and the terminator fill the eight bytes, so the array can be used as a C string.
const char g_szSFileIndexHdrMagic[8] = "SFILIDX";

// Every line of the index file starts with a label and a source line number.
#define IDXLOG(level, label, fmt, ...) m_pLog->debugLvl(level, "%s:%d " fmt, label, __LINE__, ##__VA_ARGS__)
// Two lines put a colon after the line number; readers of these logs match
// the texts as they stand, so they keep it.
#define IDXLOG_COLON(level, label, fmt, ...) m_pLog->debugLvl(level, "%s:%d: " fmt, label, __LINE__, ##__VA_ARGS__)
#define IDX_TEMPLATE template <class IndexRecord, const char* IndexHdrMagic>
#define IDX CIndexFile<IndexRecord, IndexHdrMagic>

namespace {

constexpr uint32_t kNoPageLimit = 0xFFFFFFFFu;
constexpr uint32_t kLockedPermissions = 0644;

// Alignments whose blocks hold the header and never let a record cross a page.
bool ValidAlignment(uint32_t a) {
  // Zero means records are packed without blocks. a & (a - 1) is zero only for powers of two: 512
  // & 511 is 0, while 384 & 383 is 256 and is refused.
  return a == 0 || (a >= 128 && a <= IDX_PAGE_SIZE && (a & (a - 1)) == 0);
}

uint32_t Crc32Of(const void* data, size_t length) {
  CKaCRC32 crc;
  crc.UpdateCRC32(data, length);
  return crc.GetCRC32();
}

}  // namespace

// Without params there are no file objects, and Open and Create then fail with error 87 before
// touching anything.
IDX_TEMPLATE
IDX::CIndexFile(EvDebug* log, CFSInitParams* params)
    : m_pszMagic(IndexHdrMagic),
      m_Size(0),
      m_OpenMode(0),
      m_pLog(log),
      m_bOpen(false),
      m_pcs(nullptr),
      m_bDirty(false),
      m_Version(0),
      m_RecSize(sizeof(IndexRecord)),
      m_LastKey(0),
      m_Pos(0),
      m_Reserved2Copy(0),
      m_MaxPages(32),
      m_bChangeFileMode(false),
      m_bRecordLocked(false),
      m_bDiskHdrValid(false) {
  // The logging macros use m_pLog unchecked, so an own log stands in when the caller passes none.
  if (m_pLog == nullptr) {
    m_pOwnLog.reset(new EvDebug());
    m_pLog = m_pOwnLog.get();
  }
  if (params != nullptr) {
    m_pFp.reset(CFileInterface::GetFileInterfaceInstance(*params));
    m_pFS.reset(CFSInterface::GetFSInterfaceInstance(*params));
  }
}

IDX_TEMPLATE
IDX::~CIndexFile() { Close(); }

// Options only switch things on; a false option leaves the present setting as it is. The alignment
// set here matters to Create, which carries it into the new header, while Open replaces it with
// the one read from the file.
IDX_TEMPLATE
void IDX::InitOptions(const Options& options) {
  if (options.ChangeFile) {
    m_bChangeFileMode = true;
    m_MaxPages = kNoPageLimit;
  }
  if (options.Aligned) m_Hdr.Alignment = 512;
}

// Compares the text of the magic, not the pointer. Container indexes are the kind that gets locked
// and that may be put into change-file mode by its header alone.
IDX_TEMPLATE
bool IDX::IsContainerKind() const { return strcmp(m_pszMagic, g_szSFileIndexHdrMagic) == 0; }

// Sorts the file by where it lives. The first two answers each rule out locking, and the third
// selects the lock type and, in Open, whether the lock comes before or after opening the file. It
// needs m_pFS and m_FileName to be set.
IDX_TEMPLATE
void IDX::ClassifyLocation(bool* cloud, bool* noLockDataServer, bool* onNorrit) const {
  *cloud = m_pFS->GetType() == CFSInitParams::kFSTypeCloud;
  *noLockDataServer = m_pFS->GetType() == CFSInitParams::kFSTypeDataServer && m_pFS->GetInitParams().m_nSubType == 1;
  *onNorrit = CNorritFS::IsNorritPath(m_FileName);
}

IDX_TEMPLATE
std::string IDX::DirOfFile() const { return CFSInterface::DirName(m_FileName); }

IDX_TEMPLATE
void IDX::DropCache() {
  m_Lru.clear();
  m_Pages.clear();
}

IDX_TEMPLATE
CKaError IDX::Open(const std::string& name, int mode) { return Open(name, mode, Options()); }

// Locks and opens the file, reads its header, replays a change file where one may apply, then
// checks version, alignment and size before reading the last record for its key. Each failure
// leaves through OpenFailed, which undoes the steps taken so far; m_bOpen is set only at the very
// end.
IDX_TEMPLATE
CKaError IDX::Open(const std::string& name, int mode, const Options& options) {
  static const char* const kLabel = "CIndexFile::Open";
  if (m_bOpen) Close();
  m_FileName = name;
  m_ChangeFileName = name + ".change";
  m_OpenMode = mode;
  InitOptions(options);
  m_bDiskHdrValid = false;
  if (!m_pFp || !m_pFS)
    return OpenFailed(FXErrorUtil::ErrorWin32(FX_LOCATION(), 87, "No file object for [%s]", name.c_str()), __LINE__,
                      false, false, false);

  bool cloud, noLockDataServer, onNorrit;
  ClassifyLocation(&cloud, &noLockDataServer, &onNorrit);
  // Other index kinds, cloud files and data servers of subtype 1 are opened without a lock.
  const bool lockNeeded = IsContainerKind() && !cloud && !noLockDataServer;
  bool locked = false;

  // This lock works by path, so it can be taken before the file is opened. The other locks need
  // the open file and follow below.
  if (lockNeeded && onNorrit) {
    CKaError e = LockFile();
    if (e.IsError()) {
      IDXLOG(1, kLabel, "Unable Lock index file [%s], error=%s", name.c_str(), e.AsString().c_str());
      return OpenFailed(e, __LINE__, locked, onNorrit, false);
    }
    locked = true;
  }

  // Mode 1 opens read-only and any other mode read-write. LockFile makes the same distinction
  // between a shared and an exclusive lock.
  CKaError e = m_pFp->Open(name, (mode == 1 ? ZR_O_RDONLY : ZR_O_RDWR) | ZR_O_LARGEFILE, 0400, 0);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot open index file [%s], error=%s", name.c_str(), e.AsString().c_str());
    return OpenFailed(e, __LINE__, locked, onNorrit, false);
  }

  if (lockNeeded && !onNorrit) {
    e = LockFile();
    if (e.IsError()) {
      IDXLOG(1, kLabel, "Unable Lock index file [%s], error=%s", name.c_str(), e.AsString().c_str());
      return OpenFailed(e, __LINE__, locked, onNorrit, false);
    }
    locked = true;
  }

  // A bad header is not final yet, since replaying the change file below may repair it. The error
  // is kept and judged after that.
  CKaError header = ReadHeader();
  if (!header.IsError()) {
    m_bDiskHdrValid = true;
    // This copy is taken before SwapNumbers, so it holds the header in the byte order of the file.
    m_DiskHdr = m_Hdr;
  }
  // m_Hdr is still big-endian here. Swapping is its own inverse, so ToBE32 also yields the host
  // value.
  const uint32_t storedVersion = zr_index::ToBE32(m_Hdr.Version);
  const uint32_t storedAlignment = zr_index::ToBE32(m_Hdr.Alignment);
  // A change file is looked for when the header is unreadable, or when the format is version 3 or
  // older, or version 4 without alignment. Aligned version 4 files with a good header skip this,
  // as do cloud files.
  if (!cloud && (header.IsError() || storedVersion <= 3 || (storedVersion == 4 && storedAlignment == 0))) {
    bool applied = false;
    e = CheckAndApplyChangeFile(&applied);
    if (e.IsError()) return OpenFailed(e, __LINE__, locked, onNorrit, false);
    // The replay may have rewritten the header, so the earlier result no longer counts.
    if (applied) header = ReadHeader();
  }
  if (header.IsError()) {
    IDXLOG(1, kLabel, "Invalid header in the index file. Error [%s]", header.AsString().c_str());
    return OpenFailed(header, __LINE__, locked, onNorrit, false);
  }

  // From here on m_Hdr is in host order, which the offset calculations and WriteHeader expect.
  m_Hdr.SwapNumbers();
  m_Version = m_Hdr.Version;
  // Kept apart from m_Hdr so that a later Create on this object can put the value into its fresh
  // header.
  m_Reserved2Copy = m_Hdr.Reserved2;
  if (m_Version == 0) {
    IDXLOG(1, kLabel, "Cannot open index file [%s] with version [%d] on linux", name.c_str(), m_Version);
    return OpenFailed(FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "Cannot open previous version index file in linux"),
                      __LINE__, locked, onNorrit, false);
  }
  if (m_Version > 4) {
    IDXLOG(1, kLabel, "Incompatible version [%d] detected.", m_Version);
    return OpenFailed(FXErrorUtil::ErrorMM(FX_LOCATION(), 127, "Incompatible index file version [%u]", m_Version),
                      __LINE__, locked, onNorrit, false);
  }
  // An alignment that would put the header and a block's records in conflict,
  // or records across pages, cannot come from a writer of this format.
  if (!ValidAlignment(m_Hdr.Alignment)) {
    IDXLOG(1, kLabel, "Invalid alignment [%u] in the index file [%s]", m_Hdr.Alignment, name.c_str());
    return OpenFailed(FXErrorUtil::ErrorMM(FX_LOCATION(), 1204, "Invalid alignment [%u]", m_Hdr.Alignment), __LINE__,
                      locked, onNorrit, false);
  }
  // An unaligned or older container index works in change-file mode even if the caller did not ask
  // for it. The page limit is lifted along with the mode, as in InitOptions.
  if (IsContainerKind() && (m_Version <= 3 || m_Hdr.Alignment == 0)) {
    m_bChangeFileMode = true;
    m_MaxPages = kNoPageLimit;
  }

  e = m_pFp->Size(&m_Size);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot get the size of the file [%s], error=%s", name.c_str(), e.AsString().c_str());
    return OpenFailed(FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "Cannot get the index file size"), __LINE__, locked,
                      onNorrit, false);
  }

  // For aligned files the entry count comes from the file size, and the count stored in the header
  // is ignored.
  if (m_Hdr.Alignment != 0) {
    // Only whole records count: a record torn by a crash at the end of the
    // file is not one, and neither are the padding bytes of a block.
    const uint64_t a = m_Hdr.Alignment;
    const uint64_t k = a / m_RecSize;
    uint64_t count = 0;
    // The first block holds the header and each later one k records. If records were 100 bytes and
    // a were 512, k would be 5; a size of 1300 leaves a body of 788, so one full block gives 5
    // records and the remaining 276 bytes give 2, 7 in all. The last 76 bytes are a torn record.
    if (m_Size >= a) {
      const uint64_t body = m_Size - a;
      count = (body / a) * k + std::min<uint64_t>((body % a) / m_RecSize, k);
    }
    m_Hdr.TotalEntries = count;
    m_Hdr.DeletedEntries = 0;
  } else {
    // The size is compared with the header first, because the subtraction would otherwise wrap
    // around.
    if (m_Size < sizeof(SIndexFileHeader) || (m_Size - sizeof(SIndexFileHeader)) % m_RecSize != 0) {
      IDXLOG(1, kLabel, "The size of the index file [%s] [%llu] is not in multiples of [%u]", name.c_str(),
             static_cast<unsigned long long>(m_Size), m_RecSize);
      return OpenFailed(FXErrorUtil::ErrorMM(FX_LOCATION(), 1204, "Index file size is not a whole number of records"),
                        __LINE__, locked, onNorrit, false);
    }
    const uint64_t fromSize = (m_Size - sizeof(SIndexFileHeader)) / m_RecSize;
    // A stored count of zero is filled in from the file size; any other count must match the size
    // exactly.
    if (m_Hdr.TotalEntries == 0) m_Hdr.TotalEntries = fromSize;
    if (fromSize != m_Hdr.TotalEntries) {
      IDXLOG(1, kLabel, "Total number of entries does not match in file [%s]. Expected [%lu], Found [%llu]",
             name.c_str(), static_cast<unsigned long>(m_Hdr.TotalEntries), static_cast<unsigned long long>(fromSize));
      return OpenFailed(FXErrorUtil::ErrorMM(FX_LOCATION(), 1204, "Total number of entries does not match"), __LINE__,
                        locked, onNorrit, false);
    }
  }

  m_LastKey = 0;
  // AddEntry needs the last key to keep the order. Reading the record needs m_Hdr in host order
  // and TotalEntries settled, so it comes last, and it also checks that record's CRC. An empty
  // index keeps 0, which means no key yet.
  if (m_Hdr.TotalEntries > 0) {
    IndexRecord last;
    e = GetEntry(static_cast<int64_t>(m_Hdr.TotalEntries - 1), &last);
    if (e.IsError()) {
      IDXLOG(1, kLabel, "Cannot get entry at index [%llu], error=%s",
             static_cast<unsigned long long>(m_Hdr.TotalEntries - 1), e.AsString().c_str());
      return OpenFailed(e, __LINE__, locked, onNorrit, false);
    }
    m_LastKey = last.ObjectNumber;
  }
  m_bOpen = true;
  return CKaError::Success();
}

// Common failure exit of Open and Create. `locked` says whether this attempt got the lock,
// `create` only selects the log text. It returns a copy of the error with this location pushed on
// it.
IDX_TEMPLATE
CKaError IDX::OpenFailed(const CKaError& error, int line, bool locked, bool onNorrit, bool create) {
  // A lock on the descriptor must be released while the file is still open, whereas the path lock
  // is held until after the close.
  if (locked && !onNorrit) UnlockFile();
  if (m_pFp && m_pFp->IsValid()) m_pFp->Close();
  if (locked && onNorrit) UnlockFile();
  m_bRecordLocked = false;
  // Pages read during the attempt must not leak into a later open.
  DropCache();
  m_bDirty = false;
  m_Size = 0;
  m_Pos = 0;
  m_pLog->debugLvl(1, create ? "Failed to create file [%s]. Line [%d], Error [%s]"
                             : "Failed to open file [%s]. Line [%d], Error [%s]",
                   m_FileName.c_str(), line, error.AsString().c_str());
  CKaError result = error;
  result.Push(FX_LOCATION());
  return result;
}

IDX_TEMPLATE
CKaError IDX::Create(const std::string& name) { return Create(name, Options()); }

// Opens or creates the file, locks it, empties it, removes old change files and writes a new
// header. The order matters: nothing is destroyed before the lock is held, and the header is
// written only after stale changes are gone.
IDX_TEMPLATE
CKaError IDX::Create(const std::string& name, const Options& options) {
  static const char* const kLabel = "CIndexFile::Create";
  if (m_bOpen) Close();
  m_FileName = name;
  m_ChangeFileName = name + ".change";
  // Mode 2 is not the read-only mode, so LockFile asks for an exclusive lock.
  m_OpenMode = 2;
  InitOptions(options);
  if (!m_pFp || !m_pFS)
    return OpenFailed(FXErrorUtil::ErrorWin32(FX_LOCATION(), 87, "No file object for [%s]", name.c_str()), __LINE__,
                      false, false, true);

  bool cloud, noLockDataServer, onNorrit;
  ClassifyLocation(&cloud, &noLockDataServer, &onNorrit);
  const bool lockNeeded = IsContainerKind() && !cloud && !noLockDataServer;
  bool locked = false;

  // The file is cut only once the lock is held, so that a Create never
  // destroys a file that another holder is using.
  CKaError e = m_pFp->Open(name, ZR_O_CREAT | ZR_O_RDWR | ZR_O_LARGEFILE, kLockedPermissions, 0);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot create index file [%s], error=%s", name.c_str(), e.AsString().c_str());
    return OpenFailed(e, __LINE__, locked, onNorrit, true);
  }
  if (lockNeeded) {
    e = LockFile();
    if (e.IsError()) {
      IDXLOG(1, kLabel, "Unable to Lock index file [%s], error=%s", name.c_str(), e.AsString().c_str());
      return OpenFailed(e, __LINE__, locked, onNorrit, true);
    }
    locked = true;
  }
  // ZR_O_CREAT alone keeps the content of an existing file, so it is emptied here.
  e = m_pFp->Truncate(0);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot truncate index file [%s], error=%s", name.c_str(), e.AsString().c_str());
    return OpenFailed(e, __LINE__, locked, onNorrit, true);
  }
  // A change file left by an earlier index of this name would be replayed
  // over the new one.
  if (!cloud) {
    e = DeleteStaleChangeFiles();
    if (e.IsError()) return OpenFailed(e, __LINE__, locked, onNorrit, true);
  }

  // Cached pages, size and position must not describe the content that was just cut away.
  DropCache();
  m_Size = 0;
  m_Pos = 0;
  // Saved first, because assigning a fresh header below clears it.
  const uint32_t alignment = m_Hdr.Alignment;
  // Aligned files are version 4, packed ones version 2. Both are versions that Open accepts.
  m_Version = alignment != 0 ? 4 : 2;
  m_Hdr = SIndexFileHeader();
  // Copies the terminator too where it fits, and no more than the field can hold.
  memcpy(m_Hdr.Signature, m_pszMagic, std::min<size_t>(strlen(m_pszMagic) + 1, sizeof(m_Hdr.Signature)));
  m_Hdr.Version = m_Version;
  m_Hdr.Alignment = alignment;
  m_Hdr.Reserved2 = m_Reserved2Copy;
  // Set before WriteHeader, so that the first write already runs in this mode.
  if (IsContainerKind() && alignment == 0) {
    m_bChangeFileMode = true;
    m_MaxPages = kNoPageLimit;
  }
  e = WriteHeader();
  if (e.IsError()) return OpenFailed(e, __LINE__, locked, onNorrit, true);
  m_bOpen = true;
  m_LastKey = 0;
  return CKaError::Success();
}

// Takes one of three locks: by path on Norrit, through the server for data server files, or record
// locks on the local descriptor. The first is remembered in m_pNorritLock and the others in
// m_bRecordLocked, which is how UnlockFile knows what to undo. The file must be open for the last
// two.
IDX_TEMPLATE
CKaError IDX::LockFile() {
  static const char* const kLabel = "LockFile";
  if (CNorritFS::IsNorritPath(m_FileName)) {
    m_pNorritLock.reset(new CNorritLock(m_pFp->GetInitParams(), m_FileName, m_pLog));
    int rc = m_pNorritLock->TryLock();
    if (rc == 0) return CKaError::Success();
    // Dropped on refusal, since UnlockFile takes a non-null pointer to mean that the lock is held.
    m_pNorritLock.reset();
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 13, "Unable to aquire the Lock to File [%s]. iRet [%d]",
                                   m_FileName.c_str(), rc);
  }
  if (CDataServerFile* ds = dynamic_cast<CDataServerFile*>(m_pFp.get())) {
    CKaError e = ds->Lock(m_OpenMode == 1);
    if (!e.IsError()) m_bRecordLocked = true;
    return e;
  }
  const int fd = m_pFp->Descriptor();
  if (fd == -1)
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 87, "No file descriptor to lock [%s]", m_FileName.c_str());
  int holder = -1;
  // A refusal comes back as an errno value; it and the holder's id go into the log and the
  // message, while the caller sees error 13.
  const int err = IndexFileRecordLock::Take(fd, m_OpenMode == 1, &holder);
  if (err != 0) {
    IDXLOG(1, kLabel, "Unable to Lock the index file:[%s][%d], errorno=%d Error:%s LockedPid=%d", m_FileName.c_str(),
           fd, err, strerror(err), holder);
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 13, "Unable to aquire the Lock to File [%s] ErrorNo:%d LockedPID:%d",
                                   m_FileName.c_str(), err, holder);
  }
  m_bRecordLocked = true;
  return CKaError::Success();
}

// Undoes whatever LockFile recorded and succeeds when nothing is held, so a repeated call does no
// harm. For a local file it must run before the close, as it needs the descriptor.
IDX_TEMPLATE
CKaError IDX::UnlockFile() {
  static const char* const kLabel = "UnlockFile";
  if (m_pNorritLock) {
    m_pNorritLock->Unlock();
    m_pNorritLock.reset();
    return CKaError::Success();
  }
  if (!m_bRecordLocked) return CKaError::Success();
  if (CDataServerFile* ds = dynamic_cast<CDataServerFile*>(m_pFp.get())) {
    m_bRecordLocked = false;
    return ds->Unlock();
  }
  const int fd = m_pFp->Descriptor();
  if (fd == -1)
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 87, "No file descriptor to unlock [%s]", m_FileName.c_str());
  // Cleared before the release, so a failed release is reported once and not tried again by a
  // later call.
  m_bRecordLocked = false;
  const int err = IndexFileRecordLock::Release(fd);
  if (err != 0) {
    IDXLOG(1, kLabel, "Unable to Unlock the index file:[%s][%d], errorno=%d Error:%s ", m_FileName.c_str(), fd, err,
           strerror(err));
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "Unable to UnLock File [%s][%d] ErrorNo:%d ",
                                   m_FileName.c_str(), fd, err);
  }
  return CKaError::Success();
}

// Reads the header into m_Hdr and checks signature and CRC. The numbers stay in file byte order;
// Open swaps them once it has accepted the header.
IDX_TEMPLATE
CKaError IDX::ReadHeader() {
  static const char* const kLabel = "ReadHeader";
  Seek(0, 0);
  CKaError e = Read(reinterpret_cast<char*>(&m_Hdr), sizeof(m_Hdr));
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot read the data file index header, error=%s", e.AsString().c_str());
    return e;
  }
  // The CRC covers the bytes in front of the CRC32 field as they are stored, so it is computed
  // before any swapping.
  const uint32_t computed = Crc32Of(&m_Hdr, offsetof(SIndexFileHeader, CRC32));
  // The extra zero byte terminates a signature that fills its whole field.
  char signature[sizeof(m_Hdr.Signature) + 1] = {};
  memcpy(signature, m_Hdr.Signature, sizeof(m_Hdr.Signature));
  if (strcmp(signature, m_pszMagic) != 0) {
    IDXLOG(1, kLabel, "Invalid data index file. Got signature [%s]", signature);
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 1204, "Invalid data index file signature");
  }
  const uint32_t version = zr_index::ToBE32(m_Hdr.Version);
  const uint32_t stored = zr_index::ToBE32(m_Hdr.CRC32);
  // Version 2 may carry a zero CRC, meaning none was stored. Later versions must match, and
  // versions 0 and 1 are not checked.
  if (((version == 2 && stored != 0) || version > 2) && stored != computed) {
    IDXLOG(1, kLabel, "Invalid data index file. Got signature [%s]. Crc Expected [%08x], Got [%08x]", signature,
           computed, stored);
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 1204, "Index file header CRC mismatch");
  }
  return CKaError::Success();
}

// Swaps m_Hdr to file order for the write and back afterwards, also when the write fails, so the
// caller finds host order again. The CRC is computed after the first swap because ReadHeader
// checks the stored bytes.
IDX_TEMPLATE
CKaError IDX::WriteHeader() {
  Seek(0, 0);
  m_Hdr.SwapNumbers();
  m_Hdr.CRC32 = zr_index::ToBE32(Crc32Of(&m_Hdr, offsetof(SIndexFileHeader, CRC32)));
  CKaError e = Write(reinterpret_cast<const char*>(&m_Hdr), sizeof(m_Hdr));
  m_Hdr.SwapNumbers();
  if (e.IsError()) {
    IDXLOG(1, "CIndexFile::WriteHeader", "Cannot write the header, error=%s", e.AsString().c_str());
    e.Push(FX_LOCATION());
  }
  return e;
}

// Turns a record number into a file offset. Packed files are a header followed by records. In
// aligned files the header takes the first block and a record does not cross a block end: with a
// of 512 and records of 100 bytes, k is 5 and position 7 lies at 512 * 1 + 100 * 2 + 512 = 1224.
IDX_TEMPLATE
int64_t IDX::CalculateOffset(int64_t position) const {
  // Unsigned arithmetic: a wild position gives a wild offset, never overflow.
  const uint64_t p = static_cast<uint64_t>(position);
  const uint64_t a = m_Hdr.Alignment;
  if (a == 0) return static_cast<int64_t>(sizeof(SIndexFileHeader) + m_RecSize * p);
  const uint32_t k = static_cast<uint32_t>(a / m_RecSize);
  return static_cast<int64_t>(a * (p / k) + m_RecSize * (p % k) + a);
}

// The inverse of CalculateOffset: with the same numbers, offset 1224 gives r = 712 and 5 * 1 + 200
// / 100 = 7. An offset within the header gives 0, and one in the padding of a block gives the
// first record of the next block.
IDX_TEMPLATE
uint64_t IDX::CalculatePosition(uint64_t offset) const {
  const uint64_t a = m_Hdr.Alignment;
  if (a == 0) return offset < sizeof(SIndexFileHeader) ? 0 : (offset - sizeof(SIndexFileHeader)) / m_RecSize;
  if (offset < a) return 0;
  const uint32_t k = static_cast<uint32_t>(a / m_RecSize);
  const uint64_t r = offset - a;
  return k * (r / a) + (r % a) / m_RecSize;
}

// Moves only m_Pos, without touching the file, and does not fail. The last case counts from the
// end of the records as TotalEntries gives it, not from the file size. Negative offsets work
// through unsigned wraparound.
IDX_TEMPLATE
CKaError IDX::Seek(int64_t offset, int whence) {
  if (whence == 0) m_Pos = static_cast<uint64_t>(offset);
  else if (whence == 1) m_Pos += static_cast<uint64_t>(offset);
  else m_Pos = static_cast<uint64_t>(CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries))) + offset;
  return CKaError::Success();
}

// Reads the record at the current position. The CRC is checked on the bytes as stored, before the
// conversion to host order, so after a mismatch the caller's record is still in file order and
// must not be used.
IDX_TEMPLATE
CKaError IDX::GetEntry(IndexRecord* record) {
  static const char* const kLabel = "CIndexFile::GetEntry";
  CKaError e = Read(reinterpret_cast<char*>(record), m_RecSize);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot read [%d] bytes. Read [%u], error=%s", static_cast<int>(m_RecSize), 0u,
           e.AsString().c_str());
    return e;
  }
  const uint32_t computed = Crc32Of(record, offsetof(IndexRecord, CRC32));
  const uint32_t stored = zr_index::ToBE32(record->CRC32);
  if (computed != stored) {
    IDXLOG(1, kLabel, "CRC mismatch, Expected [0x%08X], Got [0x%08X]", stored, computed);
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 1204, "CRC mismatch");
  }
  record->ConvertToHBO(*record);
  return CKaError::Success();
}

// Does not compare the position with TotalEntries; a position past the end shows up only as a
// failed read or CRC.
IDX_TEMPLATE
CKaError IDX::GetEntry(int64_t position, IndexRecord* record) {
  static const char* const kLabel = "CIndexFile::GetEntry";
  CKaError e = Seek(CalculateOffset(position), 0);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot position to the index [%ld] of file [%s], error=%s", static_cast<long>(position),
           m_FileName.c_str(), e.AsString().c_str());
    return e.Push(FX_LOCATION());
  }
  e = GetEntry(record);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot read entry from index [%lu] of file [%s], error=%s", static_cast<unsigned long>(position),
           m_FileName.c_str(), e.AsString().c_str());
    return e.Push(FX_LOCATION());
  }
  return e;
}

// Starts one before the first record, because GetNextEntry advances before it reads.
IDX_TEMPLATE
CKaError IDX::GetFirstEntry(int64_t* position, IndexRecord* record) {
  *position = -1;
  CKaError e = GetNextEntry(position, record);
  if (e.IsError()) e.Push(FX_LOCATION());
  return e;
}

// Advances to the next record that is not deleted. Reaching the end is a success with *position
// set to -1, so callers must test the position as well as the error. After a read error *position
// stays at the bad record, and calling again goes on behind it. Passing the -1 back in starts over
// from record 0.
IDX_TEMPLATE
CKaError IDX::GetNextEntry(int64_t* position, IndexRecord* record) {
  for (;;) {
    *position += 1;
    // The unsigned comparison also ends the scan for a position that is still negative after the
    // step.
    if (static_cast<uint64_t>(*position) >= m_Hdr.TotalEntries) {
      *position = -1;
      return CKaError::Success();
    }
    CKaError e = GetEntry(*position, record);
    if (e.IsError()) {
      IDXLOG(1, "CIndexFile::GetNextEntry", "Cannot read entry at index [%ld]. File [%s], error=%s",
             static_cast<long>(*position), m_FileName.c_str(), e.AsString().c_str());
      return e.Push(FX_LOCATION());
    }
    if (record->Deleted == 0) return CKaError::Success();
  }
}

// Keys must rise strictly: after key 10, another 10 is refused and 11 is accepted. A last key of 0
// stands for none, so the first record of an empty index may have any key.
IDX_TEMPLATE
CKaError IDX::AddEntry(IndexRecord* record) {
  if (m_LastKey != 0 && record->ObjectNumber <= m_LastKey) {
    IDXLOG(1, "CIndexFile::AddEntry",
           "Unable to add entry to index file [%s] as it is not sorted. Last [%lu], Current [%lu]", m_FileName.c_str(),
           static_cast<unsigned long>(m_LastKey), static_cast<unsigned long>(record->ObjectNumber));
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "Key is not sorted");
  }
  return AddEntryInternal(record);
}

// Appends without the order check. The offset follows from TotalEntries, so in an aligned file a
// torn record at the end is overwritten by the next one added.
IDX_TEMPLATE
CKaError IDX::AddEntryInternal(IndexRecord* record) {
  static const char* const kLabel = "AddEntryInternal";
  CKaError e = Seek(CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries)), 0);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Unable to seek to the end of index file [%s]. Error [%s]", m_FileName.c_str(),
           e.AsString().c_str());
    return e.Push(FX_LOCATION());
  }
  e = WriteEntry(record);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot add entry into the index file [%s], error=%s", m_FileName.c_str(), e.AsString().c_str());
    return e.Push(FX_LOCATION());
  }
  // Counts and last key change only after the write succeeded, so a failed append is simply
  // retried at the same place. This updates the header in memory; it is not written here.
  m_Hdr.TotalEntries += 1;
  if (record->Deleted != 0) m_Hdr.DeletedEntries += 1;
  m_LastKey = record->ObjectNumber;
  return CKaError::Success();
}

// Converts the caller's record in place for the write and back afterwards, on failure too. The CRC
// is taken after the conversion, over the same stored bytes that GetEntry checks. The write goes
// to the current position, so callers seek first.
IDX_TEMPLATE
CKaError IDX::WriteEntry(IndexRecord* record) {
  record->ConvertToNBO(*record);
  record->CRC32 = zr_index::ToBE32(Crc32Of(record, offsetof(IndexRecord, CRC32)));
  CKaError e = Write(reinterpret_cast<const char*>(record), m_RecSize);
  record->ConvertToHBO(*record);
  if (e.IsError()) {
    IDXLOG(1, "CIndexFile::WriteEntry", "Cannot write to index file, error=%s", e.AsString().c_str());
    e.Push(FX_LOCATION());
  }
  return e;
}

// Replaces an existing record; it cannot append. The key order is not checked here and m_LastKey
// stays as it was, so the caller has to keep the record's key.
IDX_TEMPLATE
CKaError IDX::UpdateEntry(int64_t position, IndexRecord* record) {
  static const char* const kLabel = "CIndexFile::UpdateEntry";
  // A negative position names no record; it would otherwise become a wild offset.
  if (position < 0 || static_cast<uint64_t>(position) >= m_Hdr.TotalEntries) {
    IDXLOG(1, kLabel, "Position [%ld] >= Total Entries [%llu]", static_cast<long>(position),
           static_cast<unsigned long long>(m_Hdr.TotalEntries));
    if (position < 0)
      return FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "Position %ld is negative", static_cast<long>(position));
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "Position %ld>= TotalEntries %llu", static_cast<long>(position),
                                   static_cast<unsigned long long>(m_Hdr.TotalEntries));
  }
  // The old record is read for its Deleted flag, which the count below needs. A record that fails
  // its CRC is therefore not overwritten.
  IndexRecord stored;
  CKaError e = GetEntry(position, &stored);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Unable to read entry, error=%s", e.AsString().c_str());
    return e.Push(FX_LOCATION());
  }
  // Reading the old record used the shared position, so it is set again for the write.
  e = Seek(CalculateOffset(position), 0);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot seek at index [%ld] within the index file [%s], error=%s", static_cast<long>(position),
           m_FileName.c_str(), e.AsString().c_str());
    return e;
  }
  e = WriteEntry(record);
  if (e.IsError()) {
    IDXLOG(1, kLabel, "Cannot update the entry at index [%ld], error=%s", static_cast<long>(position),
           e.AsString().c_str());
    return e;
  }
  // Only a change of the flag moves the count: 0 to 1 adds one, 1 to 0 takes one away, and
  // rewriting with the same flag leaves it alone.
  if (stored.Deleted == 0 && record->Deleted == 1) m_Hdr.DeletedEntries += 1;
  else if (stored.Deleted == 1 && record->Deleted == 0) m_Hdr.DeletedEntries -= 1;
  return CKaError::Success();
}

#include "MediaFileSystem/SingleInstancerIndexCache.inc"
#include "MediaFileSystem/SingleInstancerIndexChangeFile.inc"

// The members are defined in this source and the two included parts, so another record type or
// magic would need its own instantiation here.
template class CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
