// ZRMADataVerificationODS: checks the pipeline tags of chunk data that a
// data-verification worker reads back from a copy.
//
// The worker hands each filled read buffer to OnBufferRead, which walks its
// 8-aligned tags (96-byte header and payload), decrypts each one with the key
// of its archive file and decompresses it, and tests its signature. A tag that
// cannot be decoded makes the walk stop with its code; when the failure is not
// transient and the tag asks for it (flag 0x40), its chunk id is remembered as
// bad (GetBadChunkId), but only when its header carries the tag signature, so
// that garbage never names an arbitrary chunk. A tag whose header or payload
// does not lie wholly inside the buffer is a bad tag (-1): corrupt lengths on
// damaged media never make the walk read past the buffer.
//
// Results: 0 every tag passed; -1 null buffer, bad signature or a tag that
// does not fit; 65103 a tag that cannot be decrypted or decompressed (or
// whose decoded size passes 1 MiB); 104 a work buffer could not grow (a local
// memory failure, not bad data); -2 (primary walk) a key request failed.
//
// Checker flags ("AuxcopyDataVerfFlags"): 0x4 decodes nothing, so only the
// signatures are tested. The two work buffers start at 64 KiB and grow on
// demand; a buffer that cannot grow keeps its size and contents. One checker
// belongs to one worker thread.
#pragma once

#include <cstdint>
#include <list>

#include "platform/log/EvEvent.h"
#include "platform/pipeline/ZRDecodeModules.h"
#include "replicators/AuxCopyReadDataRecords.h"

class ZRMADataVerificationODS {
 public:
  static constexpr int kErrDecode = 65103;
  static constexpr int kErrNoMemory = 104;
  static constexpr uint32_t kFlagNoDecode = 0x4;

  ZRMADataVerificationODS();
  ~ZRMADataVerificationODS();
  ZRMADataVerificationODS(const ZRMADataVerificationODS&) = delete;
  ZRMADataVerificationODS& operator=(const ZRMADataVerificationODS&) = delete;

  // True when ready: ids not 0, modules started, keys of the archive files
  // fetched, work buffers allocated.
  bool Initialize(long long jobId, unsigned long ostrCellId, long copyId, unsigned long flags,
                  std::list<AuxCopyDataInfo>* archiveFiles);
  void SetOstrCellId(unsigned long ostrCellId) { m_ulOstrCellId = ostrCellId; }
  // Fetches the keys of every archive file of the list in one request.
  bool InitializeKeysForArchiveFiles(std::list<AuxCopyDataInfo>* archiveFiles);

  int OnBufferRead(void* buffer, int length);
  // Tags back to back without padding, as the primaries of container files.
  int OnPrimaryFileBufferRead(void* buffer, int length);
  // Decodes one tag whose stored bytes lie at data. out receives the work
  // buffer holding the decoded header and data, or null.
  int DecryptAndUncompressTag(_PIPE_LINE_TAG_HEADER* header, unsigned char* data, unsigned char*& out);
  unsigned long long GetBadChunkId() const { return m_ullBadChunkId; }

  // Tests: the allocator the work buffers grow with.
  typedef void* (*ReallocFn)(void*, size_t);
  static void SetReallocForTest(ReallocFn fn);

 private:
  // Grows a work buffer to hold `need` bytes; false (unchanged) on failure.
  bool Reserve(unsigned char*& buffer, uint32_t& capacity, uint32_t need);

  EvEvent m_Event;
  long long m_llJobId = 0;
  unsigned long m_ulOstrCellId = 0;
  unsigned long m_ulFlags = 0;
  long m_lCopyId = 0;
  int32_t m_nCurKeyArchFileId = 0;
  unsigned char* m_pDecryptBuf = nullptr;
  uint32_t m_uDecryptBufSize = 0;
  unsigned char* m_pUncompressBuf = nullptr;
  uint32_t m_uUncompressBufSize = 0;
  unsigned long long m_ullBadChunkId = 0;
  CZRUncompressionModule m_Uncompress;
  CZRDecryptionModule m_Decrypt;
};
