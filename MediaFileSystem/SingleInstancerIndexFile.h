// CIndexFile: reader and writer of a container index file.
//
// An index file is a 128-byte header followed by fixed-size records in key
// order, either back to back (Alignment 0) or nine to a 512-byte block
// (Alignment 512). Every byte passes through a cache of 32 KiB pages; outside
// change-file mode the cache holds at most 32 pages and evicts the least
// recently used, writing a dirty page first.
//
// Crash safety. In change-file mode (files of Version 3 or below, Alignment 0,
// or the ChangeFile option) a flush first writes every dirty page to a redo
// log, "<index>.change", under a temporary name, makes it durable, renames it
// into place and syncs the folder; only then are the pages written in place,
// and the change file is deleted when they are durable. Open replays a whole
// change file and discards one that was never completed. If writing in place
// fails, the pages of that flush stay dirty, so a later change file always
// covers every page that may be half-written, and the complete one on disk is
// only ever replaced by a rename. A change file that does not fit its index
// (another index's, or a foreign file) is refused and kept. Aligned files
// outside change-file mode are written page by page and rely on each record's
// own CRC; their entry count is taken from whole records only.
//
// Locking. Open and Create hold a lock from start to Close: the distributed
// store's lock there, the data-server file's own lock there, otherwise a
// record lock that also keeps two objects of one process apart. Read-only
// opens share the lock; read-write opens and Create exclude all others.
//
// One thread uses an object at a time. Every operation returns a CKaError.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "MediaFileSystem/SingleInstancerIndexRecords.h"
#include "platform/base/CKaError.h"
#include "service/ZRSharedRecords.h"

class CFileInterface;
class CFSInterface;
class CNorritLock;
class EvDebug;
class ZrCriticalSection;

template <class IndexRecord, const char* IndexHdrMagic>
class CIndexFile {
 public:
  struct Options {
    Options() : ChangeFile(false), Aligned(true) {}
    Options(bool changeFile, bool aligned) : ChangeFile(changeFile), Aligned(aligned) {}
    bool ChangeFile;  // every flush goes through the change file; the cache has no page limit
    bool Aligned;     // a created file gets Alignment 512 and Version 4
  };

  // Keeps `log` (or makes an own one when null); makes the file and file-system
  // objects of the mount path from `params` when given (the caller keeps params).
  CIndexFile(EvDebug* log, CFSInitParams* params);
  ~CIndexFile();  // closes, ignoring the result
  CIndexFile(const CIndexFile&) = delete;
  CIndexFile& operator=(const CIndexFile&) = delete;

  // Creates or truncates the file and leaves it open read-write, with an empty
  // header in the page cache. The one-argument form uses the default Options.
  CKaError Create(const std::string& name);
  CKaError Create(const std::string& name, const Options& options);

  // mode 1 read-only, 2 read-write. Locks, validates, replays a pending change
  // file when needed and derives the entry count and the last key.
  CKaError Open(const std::string& name, int mode);
  CKaError Open(const std::string& name, int mode, const Options& options);

  // Makes everything written so far durable.
  CKaError Flush();
  // Flushes a read-write file, unlocks, closes and drops the cache.
  CKaError Close();

  // Records by position; the record is returned in host order.
  CKaError GetEntry(int64_t position, IndexRecord* record);
  CKaError GetEntry(IndexRecord* record);  // at the current byte position
  // Live records in order; *position is -1 when there is none left.
  CKaError GetFirstEntry(int64_t* position, IndexRecord* record);
  CKaError GetNextEntry(int64_t* position, IndexRecord* record);
  // Appends; keys must increase unless the last key is 0.
  CKaError AddEntry(IndexRecord* record);
  CKaError AddEntryInternal(IndexRecord* record);
  // Writes at the current byte position with a fresh CRC.
  CKaError WriteEntry(IndexRecord* record);
  // Rewrites an existing record in place.
  CKaError UpdateEntry(int64_t position, IndexRecord* record);

  uint64_t EntryCount() const { return m_Hdr.TotalEntries; }
  uint64_t DeletedCount() const { return m_Hdr.DeletedEntries; }
  const char* GetFileName() const { return m_FileName.c_str(); }
  uint32_t GetVersion() const { return m_Version; }
  uint32_t GetAlignment() const { return m_Hdr.Alignment; }
  bool IsChangeFileMode() const { return m_bChangeFileMode; }
  size_t CachedPageCount() const { return m_Pages.size(); }

  // Byte-level access through the page cache.
  CKaError Seek(int64_t offset, int whence);
  CKaError Read(char* buffer, uint32_t length);
  CKaError Write(const char* buffer, uint32_t length);
  int64_t CalculateOffset(int64_t position) const;
  uint64_t CalculatePosition(uint64_t offset) const;

 private:
  typedef std::unique_ptr<Page> PagePtr;

  void InitOptions(const Options& options);
  void ClassifyLocation(bool* cloud, bool* noLockDataServer, bool* onNorrit) const;
  bool IsContainerKind() const;
  std::string DirOfFile() const;
  void DropCache();

  CKaError LockFile();
  CKaError UnlockFile();
  CKaError ReadHeader();
  CKaError WriteHeader();
  CKaError OpenFailed(const CKaError& error, int line, bool locked, bool onNorrit, bool create);

  CKaError GetFreePage(PagePtr& out);
  CKaError EvictPage(PagePtr& out);
  CKaError ReadPage(Page* page);
  CKaError WritePage(Page* page);
  void InsertLru(Page* page);
  void RemoveLru(Page* page);
  CKaError ApplyChanges();

  int WriteChangeFile();
  CKaError CheckAndApplyChangeFile(bool* applied);
  CKaError ReadChangeFile();
  CKaError CheckChangeFileFits();
  CKaError DeleteStaleChangeFiles();

  const char* m_pszMagic;
  std::unique_ptr<CFileInterface> m_pFp;
  std::unique_ptr<CFSInterface> m_pFS;
  std::string m_FileName;
  std::string m_ChangeFileName;
  uint64_t m_Size;
  int32_t m_OpenMode;
  EvDebug* m_pLog;
  std::unique_ptr<EvDebug> m_pOwnLog;
  bool m_bOpen;
  ZrCriticalSection* m_pcs;  // optional lock of the owner; none by default
  bool m_bDirty;
  uint32_t m_Version;
  uint32_t m_RecSize;
  SIndexFileHeader m_Hdr;
  uint64_t m_LastKey;
  uint64_t m_Pos;
  uint32_t m_Reserved2Copy;
  std::list<Page*> m_Lru;
  std::map<uint64_t, PagePtr> m_Pages;
  uint32_t m_MaxPages;
  bool m_bChangeFileMode;
  std::unique_ptr<CNorritLock> m_pNorritLock;
  bool m_bRecordLocked;  // the record lock or the data-server lock is held
  bool m_bDiskHdrValid;  // the header on disk passed its tests before a replay
  SIndexFileHeader m_DiskHdr;  // that header, as stored
};

typedef CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic> CSFileIndexFile;
