/*
 * Walks a buffer of pipeline tags and stops at the first one that is damaged or cannot be decoded.
 * Initialize stores the ids, starts the two modules, fetches keys and allocates the work buffers;
 * the two read methods then step through tags with the same bounds checks and differ in padding,
 * key requests and bad chunk reporting. Both pass an encoded tag to DecryptAndUncompressTag, which
 * decrypts into one member buffer, decompresses into the other and hands back whichever was filled
 * last. The signature is tested on the decoded header, while the step to the next tag uses the
 * stored length.
 */
#include "replicators/ZRMADataVerificationODS.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const uint32_t kWorkBufSize = 65536;
// Bounds one decoded tag together with its 96-byte header, so at most 1048480 bytes of data pass.
const uint32_t kMaxDecodedSize = 1048576;
const int kErrLevel = 0;
const int kInfoLevel = 1;

// Shared by all checkers in the process, so a replacement set by a test affects each of them. The
// destructor releases the buffers with std::free, so a replacement must return memory that free
// accepts.
ZRMADataVerificationODS::ReallocFn g_realloc = &std::realloc;

bool NothingToDecode(const _PIPE_LINE_TAG_HEADER& h) { return !h.NeedsDecoding(); }

}  // namespace

void ZRMADataVerificationODS::SetReallocForTest(ReallocFn fn) { g_realloc = fn != nullptr ? fn : &std::realloc; }

ZRMADataVerificationODS::ZRMADataVerificationODS() {}

ZRMADataVerificationODS::~ZRMADataVerificationODS() {
  std::free(m_pDecryptBuf);
  std::free(m_pUncompressBuf);
  m_pDecryptBuf = m_pUncompressBuf = nullptr;
  m_uDecryptBufSize = m_uUncompressBufSize = 0;
}

// Grows to exactly the size asked for and never shrinks, so a small tag after a large one needs no
// allocation. A failed realloc leaves the old block valid; since buffer and capacity are written
// after the null test, the object still owns that block and knows its size.
bool ZRMADataVerificationODS::Reserve(unsigned char*& buffer, uint32_t& capacity, uint32_t need) {
  if (capacity >= need && buffer != nullptr) return true;
  void* grown = g_realloc(buffer, need);
  if (grown == nullptr) return false;
  buffer = static_cast<unsigned char*>(grown);
  capacity = need;
  return true;
}

bool ZRMADataVerificationODS::Initialize(long long jobId, unsigned long ostrCellId, long copyId, unsigned long flags,
                                         std::list<AuxCopyDataInfo>* archiveFiles) {
  // Stored before the steps below because InitializeKeysForArchiveFiles reads the cell id and copy
  // id from the members.
  m_llJobId = jobId;
  m_ulOstrCellId = ostrCellId;
  m_lCopyId = copyId;
  m_ulFlags = flags;
  m_Event.debugLvl(kErrLevel, "ZRMADataVerificationODS::Initialize()- started.");
  const char* failure = nullptr;
  // The chain ends at the first step that fails, so no keys are requested when a module did not
  // start. What was allocated by then stays with the object until its destructor.
  if (jobId == 0 || ostrCellId == 0)
    failure = "ZRMADataVerificationODS::Initialize()- Invalid input.";
  else if (!CZRCompressModule::Startup() || !m_Uncompress.InitializeForCI())
    failure = "ZRMADataVerificationODS::Initialize()- Failed to initialize the uncompression libraries.";
  else if (!m_Decrypt.InitializeForCI(jobId))
    failure = "ZRMADataVerificationODS::Initialize()- Failed to initialize the decryption libraries.";
  else if (!InitializeKeysForArchiveFiles(archiveFiles))
    failure = "ZRMADataVerificationODS::Initialize()- Cannot initialize the encryption keys for archive files.";
  else if (!Reserve(m_pDecryptBuf, m_uDecryptBufSize, kWorkBufSize) ||
           !Reserve(m_pUncompressBuf, m_uUncompressBufSize, kWorkBufSize))
    failure = "";
  if (failure == nullptr) return true;
  if (*failure != '\0') m_Event.debugLvl(kErrLevel, "%s", failure);
  m_Event.debugLvl(kErrLevel, "ZRMADataVerificationODS::Initialize()- Failed to initialize ZRMADataRetriever!!!");
  return false;
}

bool ZRMADataVerificationODS::InitializeKeysForArchiveFiles(std::list<AuxCopyDataInfo>* archiveFiles) {
  // Having no keys to fetch counts as success. OnPrimaryFileBufferRead can still request keys
  // later, as it meets new archive files.
  if (archiveFiles == nullptr || archiveFiles->empty()) return true;
  const uint32_t n = static_cast<uint32_t>(archiveFiles->size());
  SetEncryptArgs_t* args = SetEncryptArgs_t::Create(n);
  args->m_uFlags = 1;
  args->m_uOstrCellId = static_cast<uint32_t>(m_ulOstrCellId);
  args->m_uCopyId = static_cast<uint32_t>(m_lCopyId);
  args->m_uSrcCopyId = 0;
  args->m_uType = 12;
  args->m_uNumAfIds = n;
  uint32_t i = 0;
  for (const AuxCopyDataInfo& info : *archiveFiles) args->AfIds()[i++] = static_cast<uint32_t>(info.m_ullArchFileId);
  const bool ok = m_Decrypt.AddAfIdForCI(*args);
  // The argument block is released on both outcomes, which is why the result waits in ok.
  SetEncryptArgs_t::Destroy(args);
  if (!ok)
    m_Event.debugLvl(kInfoLevel, "ZRMADataVerificationODS::InitializeKeysForArchiveFiles() - Cannot fetch encrytion keys");
  return ok;
}

// Decryption runs first and decompression reads its output, so each stage needs a buffer of its
// own. A return of 0 with out null means neither stage applied and the caller's header stands. The
// memory behind out belongs to this object and is overwritten, or moved by a growing buffer, on
// the next call.
int ZRMADataVerificationODS::DecryptAndUncompressTag(_PIPE_LINE_TAG_HEADER* header, unsigned char* data,
                                                     unsigned char*& out) {
  out = nullptr;
  if (m_Decrypt.ShouldCryptDataBeCalled(header)) {
    // The decrypted bytes are as many as the stored ones, which a compressed
    // tag may have more of than its data size: room for both.
    const uint64_t need = uint64_t(std::max(header->DataSize(), header->PayloadLength())) + _PIPE_LINE_TAG_HEADER::kSize;
    // Tested on the 64-bit sum before it is narrowed: a damaged length of 4294967295 plus 96 would
    // wrap to 95 in 32 bits and pass as a tiny tag.
    if (need > kMaxDecodedSize) {
      m_Event.debugLvl(kInfoLevel, "Error: Invalid blk size found during decrypt. [%d]", static_cast<int>(need));
      return kErrDecode;
    }
    if (!Reserve(m_pDecryptBuf, m_uDecryptBufSize, static_cast<uint32_t>(need))) return kErrNoMemory;
    // The modules work on a copy of the header, placed directly before the data so that out can be
    // read as one complete tag.
    std::memcpy(m_pDecryptBuf, header->bytes, _PIPE_LINE_TAG_HEADER::kSize);
    _PIPE_LINE_TAG_HEADER* copy = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_pDecryptBuf);
    uint32_t outLength = 0;
    if (!m_Decrypt.CryptData(copy, data, m_pDecryptBuf + _PIPE_LINE_TAG_HEADER::kSize, header->PayloadLength(),
                             &outLength)) {
      m_Event.debugLvl(kInfoLevel, "Error: Cannot decrypt tag data");
      return kErrDecode;
    }
    // From here on the decompression stage sees the decrypted header and bytes instead of the
    // stored ones.
    header = copy;
    data = m_pDecryptBuf + _PIPE_LINE_TAG_HEADER::kSize;
    out = m_pDecryptBuf;
  }
  if (!m_Uncompress.ShouldTagBeProcessed(header)) return 0;
  const uint64_t need = uint64_t(header->DataSize()) + _PIPE_LINE_TAG_HEADER::kSize;
  if (need > kMaxDecodedSize) {
    m_Event.debugLvl(kInfoLevel, "Error: Invalid blk size found during decrypt. [%d]", static_cast<int>(need));
    // out may already point to the decrypted tag; it is cleared so that a failed call never hands
    // back a half-decoded one.
    out = nullptr;
    return kErrDecode;
  }
  if (!Reserve(m_pUncompressBuf, m_uUncompressBufSize, static_cast<uint32_t>(need))) {
    out = nullptr;
    return kErrNoMemory;
  }
  std::memcpy(m_pUncompressBuf, header->bytes, _PIPE_LINE_TAG_HEADER::kSize);
  _PIPE_LINE_TAG_HEADER* copy = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_pUncompressBuf);
  uint32_t outLength = 0;
  if (!m_Uncompress.ProcessTag(copy, data, m_pUncompressBuf + _PIPE_LINE_TAG_HEADER::kSize, copy->StoredSize(),
                               &outLength)) {
    m_Event.debugLvl(kInfoLevel, "Error: Cannot uncompress tag data");
    out = nullptr;
    return kErrDecode;
  }
  out = m_pUncompressBuf;
  return 0;
}

int ZRMADataVerificationODS::OnBufferRead(void* buffer, int length) {
  if (buffer == nullptr) {
    m_Event.debugLvl(kInfoLevel, "ZRMADataVerificationODS::OnBufferRead()- Incoming data buffer set to NULL.");
    return -1;
  }
  unsigned char* base = static_cast<unsigned char*>(buffer);
  // A zero or negative length gives an empty range, for which the walk returns 0 without reading
  // anything.
  const uint64_t end = length > 0 ? static_cast<uint64_t>(length) : 0;
  uint64_t offset = 0;
  while (offset < end) {
    // Cleared for each tag, so an id left after the walk belongs to the tag that stopped it.
    m_ullBadChunkId = 0;
    if (end - offset < _PIPE_LINE_TAG_HEADER::kSize) {
      m_Event.debugLvl(kInfoLevel, "OnBufferRead()- TagHdr at [%llu] does not fit in the buffer of [%d] bytes.",
                       static_cast<unsigned long long>(offset), length);
      return -1;
    }
    _PIPE_LINE_TAG_HEADER header = _PIPE_LINE_TAG_HEADER::Load(base + offset);
    // Kept apart from header, which is replaced after decoding; the distance to the next tag
    // depends on the stored length.
    const uint32_t size = header.PayloadLength();
    // Subtracting from the space left cannot underflow, because the header was just found to fit.
    // With 104 bytes left, a payload of up to 8 bytes is accepted.
    if (end - offset - _PIPE_LINE_TAG_HEADER::kSize < size) {
      m_Event.debugLvl(kInfoLevel, "OnBufferRead()- Tag data of [%u] bytes at [%llu] does not fit in the buffer.", size,
                       static_cast<unsigned long long>(offset));
      return -1;
    }
    if ((m_ulFlags & kFlagNoDecode) == 0 && !NothingToDecode(header)) {
      unsigned char* out = nullptr;
      const int code = DecryptAndUncompressTag(&header, base + offset + _PIPE_LINE_TAG_HEADER::kSize, out);
      if (code != 0) {
        m_Event.debugLvl(kInfoLevel, "OnBufferRead()- Cannot decrypt/uncompress tagHdr.");
        // header still holds the stored tag here, since it is reloaded from the work buffer only
        // after a successful decode. The flag, signature and chunk id are therefore those found in
        // the read buffer.
        if (!m_Decrypt.IsErrorTransient() && (header.Flags() & _PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure) != 0 &&
            header.HasSignature()) {
          m_ullBadChunkId = header.ChunkId();
          m_Event.debugLvl(kInfoLevel, "OnBufferRead()- ChunkId [%llu] is added to bad chunk list.", m_ullBadChunkId);
        }
        return code;
      }
      if (out != nullptr) header = _PIPE_LINE_TAG_HEADER::Load(out);
    }
    if (!header.HasSignature()) {
      m_Event.debugLvl(kInfoLevel, "OnBufferRead()- Invalid TagHdr.");
      return -1;
    }
    offset += PipeLineTag::RecordSize(size);
  }
  return 0;
}

// Same walk as OnBufferRead, but it fetches missing keys on the way and leaves the bad chunk id
// untouched.
int ZRMADataVerificationODS::OnPrimaryFileBufferRead(void* buffer, int length) {
  static const char kFn[] = "OnPrimFileBufRead";
  if (buffer == nullptr) {
    m_Event.debugLvl(kInfoLevel, "%s - Incoming data buffer set to NULL.", kFn);
    return -1;
  }
  unsigned char* base = static_cast<unsigned char*>(buffer);
  const uint64_t end = length > 0 ? static_cast<uint64_t>(length) : 0;
  uint64_t offset = 0;
  while (offset < end) {
    if (end - offset < _PIPE_LINE_TAG_HEADER::kSize) {
      m_Event.debugLvl(kInfoLevel, "%s - TagHdr at [%llu] does not fit in the buffer.", kFn,
                       static_cast<unsigned long long>(offset));
      return -1;
    }
    // Tags are not padded here: the header is read from an aligned copy.
    _PIPE_LINE_TAG_HEADER header = _PIPE_LINE_TAG_HEADER::Load(base + offset);
    const uint32_t size = header.PayloadLength();
    if (end - offset - _PIPE_LINE_TAG_HEADER::kSize < size) {
      m_Event.debugLvl(kInfoLevel, "%s - Tag data of [%u] bytes does not fit in the buffer.", kFn, size);
      return -1;
    }
    if ((m_ulFlags & kFlagNoDecode) == 0 && !NothingToDecode(header)) {
      // Keys are requested when the archive file changes between encrypted tags: files 7, 7, 9
      // cause two requests, while 7, 9, 7 cause three because just the latest id is remembered.
      if (header.IsEncrypted() && static_cast<int32_t>(header.ArchFileId()) != m_nCurKeyArchFileId) {
        // Asked once per archive file, also when it fails.
        m_nCurKeyArchFileId = static_cast<int32_t>(header.ArchFileId());
        SetEncryptArgs_t* args = SetEncryptArgs_t::Create(1);
        args->m_uFlags = 1;
        args->m_uOstrCellId = static_cast<uint32_t>(m_ulOstrCellId);
        args->m_uCopyId = static_cast<uint32_t>(m_lCopyId);
        args->m_uType = 12;
        args->m_uNumAfIds = 1;
        args->AfIds()[0] = header.ArchFileId();
        const bool ok = m_Decrypt.AddAfIdForCI(*args);
        SetEncryptArgs_t::Destroy(args);
        if (!ok) {
          m_Event.debugLvl(kInfoLevel, "InitializeKeysForArchiveFiles() - Cannot fetch enc. keys");
          return -2;
        }
      }
      unsigned char* out = nullptr;
      const int code = DecryptAndUncompressTag(&header, base + offset + _PIPE_LINE_TAG_HEADER::kSize, out);
      if (code != 0) {
        m_Event.debugLvl(kInfoLevel, "%s - Cannot decrypt/uncompress tagHdr.", kFn);
        return code;
      }
      if (out != nullptr) header = _PIPE_LINE_TAG_HEADER::Load(out);
    }
    if (!header.HasSignature()) {
      m_Event.debugLvl(kInfoLevel, "%s - Invalid Tag Header*", kFn);
      return -1;
    }
    // No rounding here: a 10-byte payload moves the walk by exactly 106 bytes, so the next header
    // may start at an odd address.
    offset += _PIPE_LINE_TAG_HEADER::kSize + uint64_t(size);
  }
  return 0;
}
