// DataMoverBase: the stand-in data reader of a source copy, and its kinds.
//
// A data mover is made for a copy, initialised with DMInitParams (the source
// copy id at offset 40 names the copy whose mount path ZRChunkStore knows),
// then opens one chunk at a time: OpenChunkForAuxCopy reads the chunk folder
// V_<volumeId>/CHUNK_<chunkId> of that mount path. Its CHUNK_DATA holds the
// archive files' parts back to back in the order of the worker's
// AuxCopyDataInfo list, each part as long as the record's physical size;
// archive-file offsets run from the record's physical offset.
//
// Reads are sequential: a read returns up to the bytes asked for and the
// archive-file offset of its first byte. At the end of the listed data a read
// returns 0 bytes with the end-of-chunk flag set; a CHUNK_DATA shorter than
// the records say gives a short read with the flag set, and then
// IsEndOfChunkReached() is false. UndoHeaderRead makes the next read return
// the last header again. Seek positions the reader at an archive-file offset
// of the open data (used for deduplicated sources).
//
// Every failure sets the media error number (MMS2BaseError). Failures and the
// call log are DataMoverSimulator's. One data mover is used by one worker
// thread; Quit may come from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/datamover/DataMoverRecords.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sidb/SIDBRecords.h"
#include "replicators/AuxCopyReadDataRecords.h"

class DataMoverBase : public MMS2BaseError {
 public:
  DataMoverBase() : DataMoverBase("DataMoverBase") {}
  ~DataMoverBase() override;
  DataMoverBase(const DataMoverBase&) = delete;
  DataMoverBase& operator=(const DataMoverBase&) = delete;

  const char* KindName() const { return m_pszKind; }

  // 0 on success.
  virtual int Initialize(const DMInitParams* params, int flags);
  void SetSequenceNumber(long long sequenceNumber) { m_llSequenceNumber = sequenceNumber; }
  long long GetSequenceNumber() const { return m_llSequenceNumber; }
  void setStoragePolicyAndCopyName(const std::string& storagePolicy, const std::string& copyName);
  const std::string& StoragePolicyName() const { return m_strStoragePolicy; }
  const std::string& CopyName() const { return m_strCopyName; }
  void SetDataMoverJobMode(DataMoverJobMode mode, bool on);
  DataMoverJobMode GetDataMoverJobMode() const { return m_jobMode; }
  const DMInitParams& InitParams() const { return m_init; }

  // 0 on success. The list is the worker's archive-file list of the chunk.
  virtual int OpenChunkForAuxCopy(DmAuxCopyOpenChunkArgs* args, std::list<AuxCopyDataInfo>* dataList);
  // 0 on success; *status is set to 0 when something was closed.
  virtual int CloseArchiveFiles(int* status);
  virtual int CloseMediaHandle(int flags);
  virtual int CloseCurrentDataReaderAndReleaseVolume(bool release);

  // 0 on success (possibly 0 bytes at the end), else -1 with the error set.
  virtual int Read(char* buffer, DmReadParams* params, bool* endOfChunk, long long* readOffset);
  // 0 on success. `offset` is an archive-file offset of the open data.
  virtual int Seek(long long offset, int whence);
  virtual long long GetCurrentArchiveFileOffset(bool logical);
  // 0 on success: the next read returns that header again.
  virtual int UndoHeaderRead(const char* header);
  virtual bool IsEndOfChunkReached();
  virtual bool IsZRSingleInstanced() const { return false; }

  // Corrupted data: whether the last error may be passed over, and passing
  // over the tag (header true) or the payload being read. True when done.
  virtual bool IsErrorSkippable();
  virtual bool SkipCorruptedData(bool header);
  bool ProcessingCorruptedBytes() const { return m_bProcessingCorrupted; }

  // Verification read: fills `buffer` (capacity bytes) with whole tags of
  // the open data, each header and payload starting at a multiple of 8 from
  // the buffer start (zero padding), as many as fit; params->bytesInBuffer
  // tells how many bytes were placed and params->physicalBytesRead how many
  // were read from the media. *endOfChunk is set once the reader has no more
  // data: the listed data was read, or CHUNK_DATA ended early (a tag cut off
  // at the end is not handed over; IsEndOfChunkReached() is then false).
  // Bytes that are not a tag (no signature, or a length that passes the
  // listed data) are handed over as they are, so the caller finds them bad.
  // A plain tag longer than the buffer comes in pieces, each a plain tag
  // with its own header; a coded one cannot be split and comes as it is,
  // cut at the capacity, once its CRC was taken over its whole payload.
  // Every tag whose flags say it has a CRC is checked
  // against it (a tag in pieces once its last piece is read): a mismatch is
  // bad data on the media, -1 with kMMS2ErrBadDataOnMedia. Mode 0 here; the
  // primary-validating mode (1) is DataMoverSingleInstancer's, which checks
  // the CRCs the same way. 0 on success, else -1 with the error set.
  virtual int ReadForVerification(char* buffer, uint32_t capacity, void* header, DmVerifyReadParams* params,
                                  bool* endOfChunk, int mode, DmPrimaryValidateFn validate, void* context);
  // Records the chunks as bad in the media database; 0 when stored.
  virtual int StoreBadChunks(const std::list<unsigned long long>& chunkIds, int reserved1, int reserved2);

  // The worker's error-time, reset-error and quit calls.
  virtual int OnError();
  virtual int ResetError();
  virtual int Quit();
  bool QuitRequested() const { return m_bQuit.load(); }

  // The chunk open now (0 when none).
  virtual unsigned long long GetCurrentChunkId() const { return m_ullChunkId.load(); }
  // Adds the data mover's counters to a _JobPerfCounterCollection.
  virtual void UpdatePerfCounters(void* collection, int baseCounterId);
  unsigned long long BytesRead() const { return m_ullBytesRead.load(); }

 protected:
  explicit DataMoverBase(const char* kind);
  // Logs the call and returns its result.
  int Done(const char* op, int result);
  void SetCurrentChunkId(unsigned long long chunkId) { m_ullChunkId = chunkId; }
  // An open of a chunk has the media manager mount it for this job's reader,
  // whether or not the chunk's files can then be read.
  void MountForOpen(unsigned long long chunkId);
  // True (error set) when the simulator fails this call.
  bool Injected(const char* op);
  // Ends a verification read on a tag that fails its CRC: bad data on the
  // media.
  int BadTag();
  // Whether the payload of `length` bytes stored at `pos` of `fd` matches
  // the CRC its header claims (1 when it claims none), taken piece by piece
  // through `scratch`, so that a payload of any length costs no more memory:
  // 1 matches, 0 does not, -1 cannot be read (or the file ends).
  static int StoredCrcMatches(int fd, const _PIPE_LINE_TAG_HEADER& h, uint64_t pos, uint64_t length, char* scratch,
                              uint64_t scratchSize);

 private:
  struct Segment {
    uint64_t archFileId;
    int64_t physOffset;  // archive-file offset of the segment's first byte
    int64_t size;
    uint64_t start;      // position in CHUNK_DATA
  };
  const Segment* SegmentAt(uint64_t pos) const;
  // Reads `want` bytes at the current position (fewer only at the end of
  // CHUNK_DATA); false on a read error.
  bool ReadHere(char* buffer, uint64_t want, uint64_t* got);
  void CloseFile();

  const char* m_pszKind;
  DMInitParams m_init;
  long long m_llSequenceNumber = 0;
  std::string m_strStoragePolicy;
  std::string m_strCopyName;
  DataMoverJobMode m_jobMode = DM_JOB_MODE_NONE;
  int m_fd = -1;
  std::atomic<unsigned long long> m_ullChunkId{0};
  std::vector<Segment> m_segments;
  uint64_t m_ullTotal = 0;
  uint64_t m_ullPos = 0;
  uint64_t m_ullLastHeaderPos = 0;
  bool m_bHaveLastHeader = false;
  bool m_bShort = false;
  uint32_t m_uLastPayload = 0;
  // Bytes of CHUNK_DATA at m_ullAheadPos read along with the last payload.
  char m_ahead[_PIPE_LINE_TAG_HEADER::kSize];
  uint32_t m_uAheadLen = 0;
  uint64_t m_ullAheadPos = 0;
  bool m_bProcessingCorrupted = false;
  std::atomic<bool> m_bQuit{false};
  std::atomic<unsigned long long> m_ullBytesRead{0};
  // Verification read: the header and payload bytes left of a plain tag
  // handed over in pieces, and the tag's CRC taken over the pieces read so
  // far (checked after the last when the tag has one).
  _PIPE_LINE_TAG_HEADER m_SplitHeader{};
  uint64_t m_ullSplitLeft = 0;
  PipeLineTag::PieceCrc m_SplitCrc;
  bool m_bSplitHasCrc = false;
  uint32_t m_uSplitCrc = 0;
};

// A deduplicated source: own (zrsi) or foreign, on disk or on a web device.
//
// Verification reads. InitPrimaryFile opens a chunk of a store: mount path
// `mountPathId` (ZRPI_FileSystemAgent), folder V_<volume>/CHUNK_<chunk> with
// its container files and SFILE_CONTAINER.idx. It answers 0, -8 when the
// mount path id is unknown, -10 when the mount path is set offline
// (DataMoverSimulator); the folder is looked at by the reads.
//
// ReadPrimaryFiles reads ONE container file per call: the first container
// file of the chunk's index numbered at least max(sfileNo, the one after the
// last read). It places the primaries of that container that the index marks
// in use (flag 0x1) one after another in `buffer` (each primary its block's
// bytes, its tags), lists them in `primaries` (id, byte size), and sets
// sfileNo to that container, maxOffset to the end offset (offset + size) of
// its last primary, and endOfChunk when no container file of the chunk
// follows. It returns the bytes placed (> 0), or 0 when the container holds
// no primary in use. Other results (nothing placed; the cursor moves only
// where said):
//   -14  the next container file is numbered above lastSFileNo (range done)
//   -4   the primaries need more than bufferSize bytes; reqSize says how many
//        (the next call reads the same container). Only for a container
//        found readable, so reqSize never exceeds what it holds.
//   -5   the container file is missing; -6 it is not a readable container
//        (bad header, a block in use past its end or above 2^31 bytes):
//        sfileNo and endOfChunk are set and the next call goes on with the
//        next container
//   -1   mount path inaccessible; -2 chunk folder missing; -3 index missing
//        or bad; -11 chunk in use; -13 container in use (DataMoverSimulator)
// A chunk whose index lists nothing returns 0 with endOfChunk set. The
// mount-path statistics (when given) gain the container's block and byte
// counts: valid (in use), idle (not in use), removed (flag 0x20), its
// fragmentation bucket, and the count of container files read whole, bad
// (-6) or missing (-5).
//
// ReadPrimaryIds hands out the ids of the primaries in use, in index order,
// at most maxIds per call; endOfIds once the last was handed out. It returns
// the number of ids, or -1, -2, -3, -11 as above.
//
// ClosePrimaryFile forgets the chunk; 0. Failures can be injected per
// operation (kDMOpInitPrimaryFile and the others): the injected code is the
// result.
//
// Data verification of a deduplication-database verification job (job mode
// DM_JOB_MODE_DDB_VERIFICATION set before the open): OpenChunkForAuxCopy opens
// the chunk folder V_<volume>/CHUNK_<chunk> under the copy's mount path
// (ZRChunkStore, which also knows the mount path's id) and loads its index;
// the archive-file list is not needed. ReadForVerification in mode 1 then
// hands out the chunk's primaries in use, in index order: before a primary's
// bytes are placed, its record (primary id, chunk, volume, mount-path id,
// link = container << 32 | offset; flags 0, so the callback fetches what it
// needs) is given to the validation callback, once per primary. A primary the
// callback does not accept fails the read with bad data on media
// (kMMS2ErrBadDataOnMedia), as does a missing or unreadable container file or
// a block outside its container (or one that cannot be read where its
// container placed it). A primary's bytes are read where they lie in its
// container file, never the whole file, so a read costs the caller's buffer,
// a tag header and the container's compaction map whatever the file's size;
// bytes of a container beyond every primary in use are not read, as in
// ReadPrimaryFiles, so trailing bytes neither fail nor pass a chunk. Tags are
// placed as in mode 0 (each at a multiple of 8, as many whole primaries as
// fit; a primary longer than the buffer comes tag by tag, a plain tag longer
// than the buffer in pieces, each a plain tag, a coded one cut at the
// capacity; bytes that are not a tag are handed over as they are). Mode 0 or
// no callback on such a chunk fails the read. IsEndOfChunkReached is true once
// every primary in use was handed out.
class DataMoverSingleInstancer : public DataMoverBase {
 public:
  DataMoverSingleInstancer(bool zrsi, bool web);
  ~DataMoverSingleInstancer() override;
  bool IsZRSingleInstanced() const override { return m_bZRSI; }
  bool IsZRSIWebDevice() const { return m_bWeb; }

  int OpenChunkForAuxCopy(DmAuxCopyOpenChunkArgs* args, std::list<AuxCopyDataInfo>* dataList) override;
  int CloseArchiveFiles(int* status) override;
  int CloseCurrentDataReaderAndReleaseVolume(bool release) override;
  bool IsEndOfChunkReached() override;
  int ReadForVerification(char* buffer, uint32_t capacity, void* header, DmVerifyReadParams* params,
                          bool* endOfChunk, int mode, DmPrimaryValidateFn validate, void* context) override;

  virtual int ReadPrimaryFiles(int readFlags, bool fromRetry, uint32_t lastSFileNo, char* buffer,
                               uint32_t bufferSize, uint64_t& reqSize, uint32_t& sfileNo,
                               std::vector<ReadPrimary>& primaries, uint64_t& maxOffset, _SDDBMntPathInfo* mpInfo,
                               bool& endOfChunk);
  virtual int ReadPrimaryIds(std::vector<uint64_t>& ids, uint32_t maxIds, bool& endOfIds, bool fromRetry);
  virtual int InitPrimaryFile(uint64_t chunkId, uint32_t volumeId, uint32_t mountPathId, uint64_t ostrCellId,
                              _SDDBMntPathInfo* mpInfo, uint32_t storeId);
  virtual int ClosePrimaryFile();

 private:
  struct DedupChunkState;
  // 0 when the chunk's index is loaded, else the read result to answer.
  int LoadIndex();

  struct VerifyState;
  enum Placed { kPrimaryPlaced, kBufferFull, kBadCrc, kUnreadable };
  // The rest of the current primary's tags into the buffer from `used` on,
  // read from the open container file at the primary's extent (the buffer
  // is the only room its bytes take): kPrimaryPlaced when all of them are
  // in, kBufferFull when the buffer holds no more of them (the next call
  // goes on where this one stopped), kBadCrc when a tag failed its CRC,
  // kUnreadable when the file could not be read there.
  Placed PlaceTags(char* buffer, uint32_t capacity, uint64_t* used, uint64_t* consumed);

  bool m_bZRSI;
  bool m_bWeb;
  DedupChunkState* m_pDedup;
  VerifyState* m_pVerify;  // the chunk opened for a deduplicated verification read
};

class DataMoverWebStorage : public DataMoverBase {
 public:
  DataMoverWebStorage();
};

class DataMoverHPStoreOnce : public DataMoverBase {
 public:
  explicit DataMoverHPStoreOnce(int type);
  int StoreOnceType() const { return m_nType; }

 private:
  int m_nType;
};

class DataMoverNAS : public DataMoverBase {
 public:
  DataMoverNAS();
};
