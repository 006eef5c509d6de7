// ZRMADataVerification: checks the pipeline tags of deduplicated data read
// back from container files (one checker per worker thread, no locks).
//
// OnPrimaryFileBufferRead walks a buffer of primaries (each its tags back to
// back, the last of type 0x8F), tests each tag's signature, size and CRC,
// decrypts and, when the CRC could not vouch for it, decompresses it, and
// appends the ids of the primaries whose tags all passed. A bad tag fails
// only its primary: the walk goes on at the next primary, found by the
// primary's size in the buffer. A primary whose tags reach its extent
// without a last one fails, the buffer's last primary too. OnBufferRead walks an ordinary pipeline
// buffer (8-byte aligned tags) and remembers the chunk of a tag that cannot
// be decoded when the tag allows marking its chunk bad.
//
// Lengths read from a buffer are outside input: every header and payload
// must lie within the buffer (and within its primary's extent); a tag that
// does not fit fails its primary, and a primary whose size cannot place it in
// the buffer ends the walk. Sizes are computed in 64 bits and the work
// buffers hold the larger of a tag's data and stored sizes, so no decode
// writes past them.
//
// Results: 0; -1 (bad signature, size or primary; null buffer); 65103 (tag
// cannot be decrypted or decompressed); 65104 (transient decode failure,
// primary walk only, at once); 104 (work buffer cannot grow).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "platform/datamover/DataMoverRecords.h"
#include "platform/log/EvEvent.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/ZRDecodeModules.h"

struct AuxCopyDataInfo;

class ZRMADataVerification {
 public:
  static constexpr int kErrDecode = 65103;
  static constexpr int kErrTransient = 65104;
  static constexpr int kErrNoMemory = 104;
  static constexpr uint32_t kMaxTagSize = 65536;
  static constexpr uint64_t kMaxDecodeSize = 1048576;
  static constexpr uint64_t kFlagDecodeNothing = 0x4;
  static constexpr uint64_t kFlagAlwaysDecompress = 0x200;

  ZRMADataVerification();
  ~ZRMADataVerification();
  ZRMADataVerification(const ZRMADataVerification&) = delete;
  ZRMADataVerification& operator=(const ZRMADataVerification&) = delete;

  bool Initialize(long long jobId, unsigned long ostrCellId, long copyId, unsigned long flags,
                  std::list<AuxCopyDataInfo>* archiveFiles, EvEvent* log);
  void SetOstrCellId(unsigned long id) { m_ullOstrCellId = id; }
  bool InitializeKeysForArchiveFiles(std::list<AuxCopyDataInfo>* archiveFiles);

  int OnPrimaryFileBufferRead(void* buffer, int length, const std::vector<ReadPrimary>& primaries,
                              std::vector<unsigned long long>& goodPrimaryIds);
  int OnBufferRead(void* buffer, int length);
  int DecryptAndUncompressTag(_PIPE_LINE_TAG_HEADER* header, unsigned char* data, unsigned char*& out,
                              bool uncompress);
  unsigned long long GetBadChunkId() const { return m_ullBadChunkId; }

 private:
  // Grows a work buffer to at least `need` bytes; false (buffer unchanged)
  // when it cannot.
  static bool Grow(unsigned char*& buf, uint32_t& capacity, uint64_t need);
  bool RequestKey(uint32_t archFileId);
  // The verdict on one tag in place; 0 passed, -1 failed, kErrTransient.
  int CheckTag(const _PIPE_LINE_TAG_HEADER& hdr, unsigned char* data, uint64_t primaryId, int tagCount);

  int64_t m_llJobId;
  uint64_t m_ullOstrCellId;
  uint64_t m_ullFlags;
  int64_t m_llCopyId;
  int32_t m_nCurrKeyAfileId;
  unsigned char* m_pDecryptBuf;
  uint32_t m_uDecryptBufSize;
  unsigned char* m_pUncompressBuf;
  uint32_t m_uUncompressBufSize;
  uint64_t m_ullBadChunkId;
  CZRUncompressionModule m_Uncompress;
  CZRDecryptionModule m_Decrypt;
  EvEvent m_OwnLog;
  EvDebug* m_pLog;
};
