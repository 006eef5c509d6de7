/*
 * Checks tags in place in the caller's buffer and uses two growable work buffers for those that
 * must be decoded. Initialize has to run first, because it sets up the decode modules, the keys
 * and those buffers. Both walks bound a tag by its header sizes before touching its payload, then
 * meet in DecryptAndUncompressTag, which decrypts into one work buffer and decompresses from there
 * into the other. The primary walk gets there through CheckTag, where a good CRC can spare the
 * decompression; the plain buffer walk asks for full decoding. The work buffers and the current
 * key id are shared state, overwritten from tag to tag.
 */
#include "replicators/ZRMADataVerf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "replicators/AuxCopyReadDataRecords.h"
#include "service/ZRSharedRecords.h"

namespace {

// Starting capacity of both work buffers. A payload of 65536 bytes needs kHdr bytes more than
// this, so the first such tag to be decoded makes the buffer grow once.
constexpr uint32_t kInitialWorkBuf = 65536;
constexpr size_t kHdr = _PIPE_LINE_TAG_HEADER::kSize;

// Low 16 bits 7 with the high 16 bits 0: a tag that was neither compressed
// nor encrypted.
bool NothingToDecode(const _PIPE_LINE_TAG_HEADER& h) { return h.Coding() == _PIPE_LINE_TAG_HEADER::kCompressionNone; }

uint64_t TagSize(const _PIPE_LINE_TAG_HEADER& h) { return h.PayloadLength(); }

// Makes the first eight header bytes fit for a log line: it stops at a zero byte and replaces
// unprintable ones, so 'A', 'B', 0x01, 0 becomes "AB?".
std::string SignatureText(const _PIPE_LINE_TAG_HEADER& h) {
  std::string s;
  for (size_t i = 0; i < 8; ++i) {
    unsigned char c = h.bytes[i];
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return s;
}

}  // namespace

ZRMADataVerification::ZRMADataVerification()
    : m_llJobId(0),
      m_ullOstrCellId(0),
      m_ullFlags(0),
      m_llCopyId(0),
      m_nCurrKeyAfileId(0),
      m_pDecryptBuf(nullptr),
      m_uDecryptBufSize(0),
      m_pUncompressBuf(nullptr),
      m_uUncompressBufSize(0),
      m_ullBadChunkId(0),
      m_pLog(&m_OwnLog) {}

// The buffers come from realloc in Grow, so they must go back through free, which accepts null
// when Initialize never ran.
ZRMADataVerification::~ZRMADataVerification() {
  free(m_pDecryptBuf);
  free(m_pUncompressBuf);
  m_pDecryptBuf = m_pUncompressBuf = nullptr;
  m_uDecryptBufSize = m_uUncompressBufSize = 0;
}

// Runs the steps as a chain in which the first failure skips the rest; the key request comes last
// because it goes through the decryption module set up just before it. The ids and flags are
// stored before any check, so they stay set after a failure.
bool ZRMADataVerification::Initialize(long long jobId, unsigned long ostrCellId, long copyId, unsigned long flags,
                                      std::list<AuxCopyDataInfo>* archiveFiles, EvEvent* log) {
  static const char* kFn = "ZRMADataVerf::Init";
  m_llJobId = jobId;
  m_ullOstrCellId = ostrCellId;
  m_llCopyId = copyId;
  m_ullFlags = flags;
  // A null log keeps the one already in use, at first the object's own. A log passed in is not
  // freed here, so it must outlive this object.
  if (log != nullptr) m_pLog = log;
  const char* failure = nullptr;
  if (jobId == 0 || ostrCellId == 0)
    failure = "%s - Invalid input.";
  else if (!CZRCompressModule::Startup() || !m_Uncompress.InitializeForCI())
    failure = "%s - Failed to initialize uncompression libraries.";
  else if (!m_Decrypt.InitializeForCI(jobId))
    failure = "%s - Failed to initialize decryption libraries.";
  else if (!InitializeKeysForArchiveFiles(archiveFiles))
    failure = "%s - Cannot initialize encryption keys for archive files.";
  if (failure == nullptr) {
    // An empty failure text marks a lack of memory: it still makes the result false, but only the
    // general message below is logged.
    if (!Grow(m_pDecryptBuf, m_uDecryptBufSize, kInitialWorkBuf) ||
        !Grow(m_pUncompressBuf, m_uUncompressBufSize, kInitialWorkBuf))
      failure = "";
  }
  if (failure == nullptr) return true;
  if (*failure != '\0') m_pLog->debugLvl(0, failure, kFn);
  m_pLog->debugLvl(0, "%s - Failed to initialize ZRMADataRetriever!!!", kFn);
  return false;
}

bool ZRMADataVerification::InitializeKeysForArchiveFiles(std::list<AuxCopyDataInfo>* archiveFiles) {
  // No archive files means no keys to fetch in advance, which counts as success. CheckTag asks
  // later for the key of an encrypted tag's file.
  if (archiveFiles == nullptr || archiveFiles->empty()) return true;
  SetEncryptArgs_t* args = SetEncryptArgs_t::Create(static_cast<uint32_t>(archiveFiles->size()));
  args->m_uOstrCellId = static_cast<uint32_t>(m_ullOstrCellId);
  args->m_uCopyId = static_cast<uint32_t>(m_llCopyId);
  args->m_uSrcCopyId = 0;
  args->m_uType = 12;
  uint32_t n = 0;
  // The argument block was created for exactly size() ids, so n cannot run past it. The ids are
  // narrowed to 32 bits.
  for (const AuxCopyDataInfo& info : *archiveFiles) args->AfIds()[n++] = static_cast<uint32_t>(info.m_ullArchFileId);
  args->m_uNumAfIds = n;
  bool ok = m_Decrypt.AddAfIdForCI(*args);
  SetEncryptArgs_t::Destroy(args);
  if (!ok) m_pLog->debugLvl(0, "%s - Cannot fetch encrytion keys", "ZRMADataVerf::InitKeys");
  return ok;
}

// Single-file form of the request above, used during a walk when an encrypted tag belongs to
// another archive file than the last one asked for.
bool ZRMADataVerification::RequestKey(uint32_t archFileId) {
  SetEncryptArgs_t* args = SetEncryptArgs_t::Create(1);
  args->m_uOstrCellId = static_cast<uint32_t>(m_ullOstrCellId);
  args->m_uCopyId = static_cast<uint32_t>(m_llCopyId);
  args->m_uType = 12;
  args->m_uNumAfIds = 1;
  args->AfIds()[0] = archFileId;
  bool ok = m_Decrypt.AddAfIdForCI(*args);
  SetEncryptArgs_t::Destroy(args);
  return ok;
}

// Capacity only goes up: from 65536, a need of 70000 reallocates to exactly 70000, and a later
// need of 5000 returns at once. Growing may move the buffer, so pointers into it from before the
// call must not be used afterwards.
bool ZRMADataVerification::Grow(unsigned char*& buf, uint32_t& capacity, uint64_t need) {
  if (need <= capacity) return true;
  // Capacity is kept in 32 bits; a larger need would be cut off and recorded as a smaller buffer.
  if (need > UINT32_MAX) return false;
  void* grown = realloc(buf, static_cast<size_t>(need));
  // When realloc fails the old block is still valid, so buf and capacity are replaced only after
  // success.
  if (grown == nullptr) return false;
  buf = static_cast<unsigned char*>(grown);
  capacity = static_cast<uint32_t>(need);
  return true;
}

// On success, out is null when nothing had to be decoded, else it points at a header followed
// directly by its data in a work buffer. That memory belongs to this object and is overwritten by
// a later decode, so the caller must neither free nor keep it.
int ZRMADataVerification::DecryptAndUncompressTag(_PIPE_LINE_TAG_HEADER* header, unsigned char* data,
                                                  unsigned char*& out, bool uncompress) {
  out = nullptr;
  // A decoded tag may be larger or smaller than stored: the work buffer holds
  // whichever is larger, so neither module can write past it.
  const uint64_t stored = TagSize(*header);
  // With 5000 bytes stored and a data size of 65536, need is 65536 + kHdr; with 5000 stored and a
  // data size of 100 it is 5000 + kHdr.
  uint64_t need = std::max<uint64_t>(header->DataSize(), stored) + kHdr;
  if (m_Decrypt.ShouldCryptDataBeCalled(header)) {
    if (need > kMaxDecodeSize) {
      m_pLog->debugLvl(0, "Error: Invalid blk size found during decrypt. [%llu]", (unsigned long long)need);
      return kErrDecode;
    }
    if (!Grow(m_pDecryptBuf, m_uDecryptBufSize, need)) return kErrNoMemory;
    // The module gets a copy of the header inside the work buffer, which leaves the caller's
    // header alone and puts header and decrypted data next to each other.
    std::memcpy(m_pDecryptBuf, header->bytes, kHdr);
    _PIPE_LINE_TAG_HEADER* copy = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_pDecryptBuf);
    uint32_t outLength = 0;
    if (!m_Decrypt.CryptData(copy, data, m_pDecryptBuf + kHdr, static_cast<uint32_t>(stored), &outLength)) {
      m_pLog->debugLvl(0, "Error: Cannot decrypt tag data");
      return kErrDecode;
    }
    // From here on the decrypted copy is the input, so decompression reads plain data and the
    // header that belongs to it.
    header = copy;
    data = m_pDecryptBuf + kHdr;
    out = m_pDecryptBuf;
  }
  if (!uncompress || !m_Uncompress.ShouldTagBeProcessed(header)) return 0;
  // Repeated because a tag that is not encrypted skips the first test. The limit includes the
  // header, so the data itself may take at most 1048576 - kHdr bytes.
  if (need > kMaxDecodeSize) {
    m_pLog->debugLvl(0, "Error: Invalid blk size found during decrypt. [%llu]", (unsigned long long)need);
    out = nullptr;
    return kErrDecode;
  }
  // This grows the other buffer, so data stays valid even when it points into the decrypt buffer.
  if (!Grow(m_pUncompressBuf, m_uUncompressBufSize, need)) {
    // After a decryption, out already points at the decrypted tag; it is cleared so that a failed
    // call hands back no half-decoded result.
    out = nullptr;
    return kErrNoMemory;
  }
  std::memcpy(m_pUncompressBuf, header->bytes, kHdr);
  _PIPE_LINE_TAG_HEADER* copy = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_pUncompressBuf);
  uint32_t outLength = 0;
  if (!m_Uncompress.ProcessTag(copy, data, m_pUncompressBuf + kHdr, static_cast<uint32_t>(stored), &outLength)) {
    m_pLog->debugLvl(0, "Error: Cannot uncompress tag data. Size: Actual %u, Comp %u, Crc=%x, Flg=%x, Buf=%d",
                     copy->DataSize(), copy->StoredSize(), copy->Crc(), copy->Flags(), (int)copy->BufType());
    out = nullptr;
    return kErrDecode;
  }
  // The decompressed length must match the size the header declares, or the tag counts as
  // undecodable even though the module reported success.
  if (outLength != copy->DataSize()) {
    m_pLog->debugLvl(0, "Error: Unexpected buf. len [%u] after uncompress. Actual Size %u", outLength,
                     copy->DataSize());
    out = nullptr;
    return kErrDecode;
  }
  out = m_pUncompressBuf;
  return 0;
}

int ZRMADataVerification::CheckTag(const _PIPE_LINE_TAG_HEADER& hdr, unsigned char* data, uint64_t primaryId,
                                   int tagCount) {
  static const char* kFn = "OnPrimFileBufRead";
  bool crcVerified = false;
  // The CRC is tested on the stored bytes, before any decoding. A mismatch fails the tag at once;
  // a tag without the flag goes on unverified and is judged by decoding it.
  if (hdr.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) {
    if (CalcAndCheckCrc32(&hdr, data, false) != 0) {
      m_pLog->debugLvl(0,
                       "%s - Failed to validate tagHdr CRC [%x], bufType [%u], PrimaryId[%016llX], CurrTagCount = "
                       "[%d], Crc [%X]",
                       kFn, hdr.Crc(), hdr.BufType(), (unsigned long long)primaryId, tagCount, hdr.Crc());
      return -1;
    }
    crcVerified = true;
  }
  // Placed after the CRC test, so kFlagDecodeNothing still lets a bad CRC fail the tag.
  if ((m_ullFlags & kFlagDecodeNothing) || NothingToDecode(hdr)) return 0;
  // Keys are requested when the archive file changes, not per tag: encrypted tags of files 7, 7,
  // 9, 7 cause three requests.
  if (hdr.IsEncrypted() && static_cast<int32_t>(hdr.ArchFileId()) != m_nCurrKeyAfileId) {
    // The id becomes current even when the request fails, so that the next
    // tag of the archive file does not ask again.
    m_nCurrKeyAfileId = static_cast<int32_t>(hdr.ArchFileId());
    if (!RequestKey(hdr.ArchFileId())) {
      m_pLog->debugLvl(0, "InitializeKeysForArchiveFiles() - Cannot fetch enc. keys");
      return -1;
    }
  }
  _PIPE_LINE_TAG_HEADER copy = hdr;
  unsigned char* out = nullptr;
  // Decompression doubles as the integrity test for a tag without a checked CRC. With a good CRC
  // and no kFlagAlwaysDecompress the last argument is false, so the tag is at most decrypted.
  int rc = DecryptAndUncompressTag(&copy, data, out, (m_ullFlags & kFlagAlwaysDecompress) || !crcVerified);
  if (rc == 0) return 0;
  m_pLog->debugLvl(0,
                   "%s - Cannot decrypt/uncompress tagHdr. Size: Actual %u, Comp %u, Crc %X, Flg %X, Buf %d, "
                   "PrimaryId[%llu], CurrTagCount[%d]. Error %d",
                   kFn, hdr.DataSize(), hdr.StoredSize(), hdr.Crc(), hdr.Flags(), (int)hdr.BufType(),
                   (unsigned long long)primaryId, tagCount, rc);
  // A transient failure says nothing about the data, so it gets its own code and the primary is
  // not judged bad; the other decode errors become -1.
  return m_Decrypt.IsErrorTransient() ? kErrTransient : -1;
}

// Ids are appended to goodPrimaryIds without clearing it. An empty primaries list returns 0.
int ZRMADataVerification::OnPrimaryFileBufferRead(void* buffer, int length, const std::vector<ReadPrimary>& primaries,
                                                  std::vector<unsigned long long>& goodPrimaryIds) {
  static const char* kFn = "OnPrimFileBufRead";
  if (buffer == nullptr) {
    m_pLog->debugLvl(0, "%s - Incoming data buffer set to NULL.", kFn);
    return -1;
  }
  unsigned char* buf = static_cast<unsigned char*>(buffer);
  const uint64_t len = length > 0 ? static_cast<uint64_t>(length) : 0;
  // offset is the next tag and start the first byte of the current primary. After a good primary
  // both stand just behind its last tag; after a failed one both jump to start plus its size.
  uint64_t offset = 0, start = 0;
  size_t current = 0;
  int tagCount = 0, result = 0;
  // Every listed primary is walked to its last tag or its extent: the last
  // primary of the buffer fails like any other when its tags end without a
  // last one, however the buffer's end falls.
  while (current < primaries.size()) {
    const ReadPrimary& prim = primaries[current];
    const uint64_t primaryId = prim.m_ullPrimaryId;
    // The primary's extent in the buffer; one that does not fit leaves no
    // way to find the primaries after it.
    const bool extentOk = prim.m_nSize > 0 && start + static_cast<uint64_t>(prim.m_nSize) <= len;
    // A size of 300 at start 800 in a buffer of 1000 would end at 1100, so the walk stops. Ids
    // appended before stay in the list; this primary and those after it are not added.
    if (!extentOk) {
      m_pLog->debugLvl(0, "%s - PrimaryId[%016llX], Invalid primary size [%d] at [%llu] in a buffer of [%llu].", kFn,
                       (unsigned long long)primaryId, prim.m_nSize, (unsigned long long)start,
                       (unsigned long long)len);
      result = -1;
      break;
    }
    const uint64_t end = start + static_cast<uint64_t>(prim.m_nSize);
    bool failed = false;
    uint64_t size = 0;
    _PIPE_LINE_TAG_HEADER hdr;
    // Must come before the header is loaded, which would otherwise read past the extent. It also
    // catches tags that end exactly at the extent without a last one, since offset then equals
    // end.
    if (offset + kHdr > end) {
      m_pLog->debugLvl(0, "%s - PrimaryId[%016llX], CurrTagCount = [%d], Tag header past the primary's end.", kFn,
                       (unsigned long long)primaryId, tagCount);
      failed = true;
    } else {
      hdr = _PIPE_LINE_TAG_HEADER::Load(buf + offset);
      size = TagSize(hdr);
      if (!hdr.HasSignature()) {
        m_pLog->debugLvl(0, "%s - PrimaryId[%016llX], CurrTagCount = [%d], Invalid TagHdr Sig [%s]. ", kFn,
                         (unsigned long long)primaryId, tagCount, SignatureText(hdr).c_str());
        failed = true;
      } else if (size > kMaxTagSize) {
        m_pLog->debugLvl(0, "%s - Invalid Tag Data size [%u], PrimaryId[%016llX], CurrTagCount = [%d]", kFn,
                         static_cast<uint32_t>(size), (unsigned long long)primaryId, tagCount);
        failed = true;
      } else if (offset + kHdr + size > end) {
        m_pLog->debugLvl(0, "%s - Tag Data size [%u] past the primary's end, PrimaryId[%016llX], CurrTagCount = [%d]",
                         kFn, static_cast<uint32_t>(size), (unsigned long long)primaryId, tagCount);
        failed = true;
      } else {
        int rc = CheckTag(hdr, buf + offset + kHdr, primaryId, tagCount);
        // Leaves at once, even if an earlier primary has already set result to -1; ids found good
        // so far stay in the list.
        if (rc == kErrTransient) return kErrTransient;
        failed = rc != 0;
      }
    }
    if (failed) {
      result = -1;
      // Skips the primary's remaining tags. If it starts at 0 with size 300 and its tag at 100
      // fails, the walk resumes at 300 with the next primary.
      offset = end;
      start = offset;
      ++current;
      tagCount = 0;
      continue;
    }
    // Tags of a primary are packed without padding, so the step is the exact header and payload
    // length, unlike in OnBufferRead.
    offset += kHdr + size;
    ++tagCount;
    // A failed tag never gets here, so reaching the last tag proves that the primary's earlier
    // tags passed too.
    if (hdr.BufType() == _PIPE_LINE_TAG_HEADER::kBufTypePrimaryLast) {
      goodPrimaryIds.push_back(primaryId);
      ++current;
      start = offset;
      tagCount = 0;
    }
  }
  return result;
}

// Stops at the first bad tag, since no list of primaries offers a place to resume. A zero or
// negative length walks nothing and returns 0.
int ZRMADataVerification::OnBufferRead(void* buffer, int length) {
  static const char* kFn = "OnBufRead";
  if (buffer == nullptr) {
    m_pLog->debugLvl(0, "ZRMADataVerification::OnBufferRead()- Incoming data buffer set to NULL.");
    return -1;
  }
  unsigned char* buf = static_cast<unsigned char*>(buffer);
  const uint64_t len = length > 0 ? static_cast<uint64_t>(length) : 0;
  uint64_t offset = 0;
  while (offset < len) {
    // Cleared for each tag, so after a failed walk the id can only come from the tag that stopped
    // it.
    m_ullBadChunkId = 0;
    if (offset + kHdr > len) {
      m_pLog->debugLvl(0, "%s - Tag header past the buffer's end at [%llu]", kFn, (unsigned long long)offset);
      return -1;
    }
    _PIPE_LINE_TAG_HEADER hdr = _PIPE_LINE_TAG_HEADER::Load(buf + offset);
    const uint64_t size = TagSize(hdr);
    if (size > kMaxTagSize) {
      m_pLog->debugLvl(0, "%s - Invalid Tag Data size [%u]", kFn, static_cast<uint32_t>(size));
      return -1;
    }
    if (offset + kHdr + size > len) {
      m_pLog->debugLvl(0, "%s - Tag Data size [%u] past the buffer's end", kFn, static_cast<uint32_t>(size));
      return -1;
    }
    unsigned char* out = nullptr;
    if (!(m_ullFlags & kFlagDecodeNothing) && !NothingToDecode(hdr)) {
      // Decompression is requested here whatever the CRC flag says, because this walk does no CRC
      // test.
      int rc = DecryptAndUncompressTag(&hdr, buf + offset + kHdr, out, true);
      if (rc != 0) {
        m_pLog->debugLvl(0, "OnBufferRead()- Cannot decrypt/uncompress tagHdr.");
        // A chunk is recorded only if the failure is lasting and the tag's own flag permits it; a
        // transient one must not condemn stored data.
        if (!m_Decrypt.IsErrorTransient()) {
          m_pLog->debugLvl(0, "OnBufferRead()- Cannot decrypt/uncompress tagHdr - is not transient error.");
          if (hdr.Flags() & _PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure) {
            m_ullBadChunkId = hdr.ChunkId();
            m_pLog->debugLvl(0, "OnBufferRead()- ChunkId [%llu] is added to bad chunk list.",
                             (unsigned long long)m_ullBadChunkId);
          }
        }
        return rc;
      }
    }
    // A decoded tag starts with its own header in the work buffer, so the signature is taken from
    // there; otherwise out is null and the stored header is used.
    const _PIPE_LINE_TAG_HEADER checked =
        out != nullptr ? _PIPE_LINE_TAG_HEADER::Load(out) : hdr;
    if (!checked.HasSignature()) {
      m_pLog->debugLvl(0, "OnBufferRead() - Invalid TagHdr Sig [%s]", SignatureText(checked).c_str());
      return -1;
    }
    // Steps by the aligned record size, not the bare payload length. If the last record's padding
    // lies beyond the buffer, offset passes len and the loop simply ends.
    offset += PipeLineTag::RecordSize(size);
  }
  return 0;
}
