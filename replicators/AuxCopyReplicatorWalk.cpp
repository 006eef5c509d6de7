// The tag walk of AuxCopyReplicator: one read of the current chunk, tag by
// tag, into the raw pipeline buffer of every destination that still needs
// each tag.
//
// The walk is a sequence of steps, each returning a WalkOutcome; the loop in
// ProcessData only looks at those outcomes, and EndWalk alone turns what the
// walk came to into the chunk's result. Two rules hold whatever a step does:
// the source is always left at the start of the next tag header (a payload no
// destination read is read over), and a tag header is used only after its
// signature and length were found sound.
#include "replicators/AuxCopyReplicator.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/base/CAutoMemory.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/ZRArchive.h"
#include "platform/time/ZrTime.h"

namespace {

const size_t kHdr = _PIPE_LINE_TAG_HEADER::kSize;

// Payloads that no destination takes are read over in pieces of at most this
// size: a corrupt length then never asks for more memory than one piece, and
// the read comes up short instead.
const uint32_t kReadOverPiece = 1u << 20;

// Source lines reported when a payload read returns nothing.
const int kLineReadOver = 461;
const int kLineFirstCopy = 583;

const char kCorruptTagText[] = "Corrupt tag header found in the chunk data.";

}  // namespace

// The local state of one walk.
struct AuxCopyReplicator::TagWalk {
  explicit TagWalk(DataMoverBase* reader) : dm(reader) {}

  DataMoverBase* dm;
  alignas(8) char header[kHdr];
  bool endOfChunk = false;   // out of every read
  long long readOffset = 0;  // out of every read
  CAutoMemory<char> scratch;
  std::vector<ReplCopyStreamInfo*> eligible;
  int64_t smallestReadStart = LLONG_MAX;
  // The chunk's data was found corrupt: records not yet handed to a pipeline
  // are dropped, since the last of them may hold the damage.
  bool corrupt = false;

  // The current tag.
  long long tagOffset = 0;  // archive-file offset of its header
  uint32_t length = 0;      // payload length
  uint64_t recordSize = 0;  // header, payload and padding in a raw buffer
  uint64_t archFileId = 0;
  bool encrypted = false;
  const char* firstRecord = nullptr;  // the record the first destination received
  bool payloadDone = false;           // read into a record, read over, or passed over
};

int AuxCopyReplicator::ProcessData() {
  JobReplThreadArgs& a = m_ThreadArgs;
  if (a.m_pReplChunkMsg == nullptr || a.m_pDataReader == nullptr) {
    SetError(3, 0, "No chunk or no data reader to copy from.");
    return kChunkFailed;
  }
  TagWalk w(a.m_pDataReader);
  WalkOutcome last = StartWalk(w);
  while (last != WalkOutcome::kChunkFailed && last != WalkOutcome::kEnd) {
    if (CheckQuitFlag() && !w.dm->ProcessingCorruptedBytes()) break;
    if (AllDestinationsFailed()) {
      last = WalkOutcome::kChunkFailed;
      break;
    }
    last = WalkTag(w);
  }
  return EndWalk(w, last);
}

bool AuxCopyReplicator::AllDestinationsFailed() const {
  for (const ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams)
    if (!d.m_bFailed) return false;
  return true;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::StartWalk(TagWalk& w) {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;

  // Read-start offsets of every destination, and the smallest of them.
  for (ReplCopyStreamInfo& d : a.m_DestStreams) {
    for (uint32_t i = 0; chunk->m_pArchFiles != nullptr && i < chunk->m_uNumArchFiles; ++i) {
      const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[i];
      for (uint32_t t = 0; af.m_pTargetCopies != nullptr && t < af.m_uNumTargetCopies; ++t) {
        const AuxCopyTargetCopyMsg_t& target = af.m_pTargetCopies[t];
        if (target.m_ullCopyId != d.m_ullCopyId) continue;
        d.m_mReadStartOffsets[af.m_ullArchFileId] = target.m_llPhysReadStartOffset;
        w.smallestReadStart = std::min(w.smallestReadStart, target.m_llPhysReadStartOffset);
      }
    }
  }

  if (m_bDisableChunkConcatenation) CommitDataOnAfChange();

  // A deduplicated source is positioned at the first byte any copy needs.
  if (!w.dm->IsZRSingleInstanced()) return WalkOutcome::kDone;
  if (a.m_DataList.size() > 1) {
    // Several archive files of a deduplicated chunk cannot be read in one
    // walk; the chunk must not count as copied.
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Multiple [%lu] source afIds found for dedup source",
                   static_cast<unsigned long>(a.m_DataList.size()));
    SetError(3, 0, "Multiple source archive files found for a deduplicated source chunk.");
    return WalkOutcome::kChunkFailed;
  }
  if (a.m_DataList.empty()) return WalkOutcome::kDone;
  const AuxCopyDataInfo& info = a.m_DataList.front();
  const uint32_t afId = static_cast<uint32_t>(info.m_ullArchFileId);
  if (afId == m_uLastArchFileId) return WalkOutcome::kDone;  // read on where the last chunk stopped
  m_uLastArchFileId = afId;
  const int64_t smallest = w.smallestReadStart;
  if (smallest < info.m_llPhysOffset || smallest >= info.m_llPhysOffset + info.m_llPhysSize) return WalkOutcome::kDone;
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Seeking to offset [%llu] within afid [%u]",
                 static_cast<unsigned long long>(smallest), afId);
  const int rc = w.dm->Seek(smallest, 0);
  if (rc != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to seek to offset. retCode [%d]", rc);
    HandleReadErrors();
    return WalkOutcome::kChunkFailed;
  }
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Seek to offset [%llu] within afid [%u] is successful. Current Read Offset [%llu]",
                 static_cast<unsigned long long>(smallest), afId,
                 static_cast<unsigned long long>(w.dm->GetCurrentArchiveFileOffset(false)));
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::WalkTag(TagWalk& w) {
  WalkOutcome o = ReadTagHeader(w);
  if (o == WalkOutcome::kPassedOver) return WalkOutcome::kDone;
  if (o != WalkOutcome::kDone) return o;

  // Eligible: not failed, and the tag lies at or past the destination's
  // read-start offset of its archive file.
  w.eligible.clear();
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    if (d.m_bFailed) continue;
    auto it = d.m_mReadStartOffsets.find(w.archFileId);
    if (it != d.m_mReadStartOffsets.end() && it->second <= w.tagOffset) w.eligible.push_back(&d);
  }
  for (ReplCopyStreamInfo* d : w.eligible) {
    o = CopyTagTo(*d, w);
    if (o == WalkOutcome::kChunkFailed || o == WalkOutcome::kEnd) return o;
  }
  // No destination took the payload (none needed the tag, or each failed
  // before reading it): read over it, or the next header would be read from
  // inside it.
  if (!w.payloadDone) {
    o = ReadOverPayload(w);
    if (o != WalkOutcome::kDone) return o;
  }
  if (!w.eligible.empty()) m_tLastDataProgress = ZrTime::Now();
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::ReadTagHeader(TagWalk& w) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  w.firstRecord = nullptr;
  w.payloadDone = false;
  DmReadParams rp;
  rp.requestedSize = kHdr;
  rp.header = true;
  m_MediaReadSpeed.Start();
  if (w.dm->Read(w.header, &rp, &w.endOfChunk, &w.readOffset) != 0) {
    // A read that failed or moved nothing is no sample of the media's speed.
    m_MediaReadSpeed.Cancel();
    bool cont = false;
    HandleChunkCorruptionErrors(true, cont);
    if (cont) return WalkOutcome::kPassedOver;
    HandleReadErrors();
    return WalkOutcome::kChunkFailed;
  }
  if (rp.physicalBytesRead == 0) {
    m_MediaReadSpeed.Cancel();
    if (!w.endOfChunk) m_Log.DebugTag(m_szLogTag, 1, jobId, "physicalBytesRead is zero");
    return WalkOutcome::kEnd;
  }
  m_MediaReadSpeed.Add(rp.physicalBytesRead);
  m_MediaReadSpeed.Stop();
  w.tagOffset = w.readOffset;
  if (rp.physicalBytesRead != kHdr) return ShortRead(w, kHdr, rp.physicalBytesRead);

  const _PIPE_LINE_TAG_HEADER tag = _PIPE_LINE_TAG_HEADER::Load(w.header);
  if (!tag.HasSignature()) return CorruptTag(w, "has no tag signature");
  w.archFileId = tag.ArchFileId();
  w.length = tag.PayloadLength();
  w.encrypted = tag.IsEncrypted();
  w.recordSize = PipeLineTag::RecordSize(w.length);
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::CopyTagTo(ReplCopyStreamInfo& d, TagWalk& w) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  // The data mover passed over the payload: there is no record to copy.
  if (w.payloadDone && w.firstRecord == nullptr) return WalkOutcome::kPassedOver;
  ZRArchive* writer = d.m_pPipeline;
  if (writer == nullptr) {
    d.m_bFailed = true;
    return WalkOutcome::kDestFailed;
  }
  const bool srcDedup = m_ThreadArgs.m_SrcStream.m_bDedup || w.dm->IsZRSingleInstanced();
  // The encryption type is asked only for a tag that needs it: asking takes
  // the pipeline's lock, shared by every stream.
  if (w.encrypted && (d.m_bDedup || srcDedup) && writer->getEncryptionType() == 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Data is encrypted but encryptioType is wrong");
    SetStreamError(static_cast<int>(d.m_ullCopyId), static_cast<int>(d.m_ullStreamNumber), 3, 44147,
                   "Data is encrypted but encryptioType is wrong");
    d.m_bFailed = true;
    return WalkOutcome::kChunkFailed;
  }
  WalkOutcome o = MakeRoom(d, w);
  if (o != WalkOutcome::kDone) return o;

  char* record = d.m_pRawBufPos;
  if (!w.payloadDone) {
    // The first destination: the header, and the payload read straight
    // into its buffer behind it.
    std::memcpy(record, w.header, kHdr);
    if (w.length != 0) {
      o = ReadPayload(record + kHdr, w.length, w, true, kLineFirstCopy, false);
      if (o == WalkOutcome::kPassedOver) w.payloadDone = true;
      if (o != WalkOutcome::kDone) return o;
    }
    w.payloadDone = true;
    w.firstRecord = record;
  } else {
    std::memcpy(record, w.firstRecord, kHdr + w.length);
  }
  // The padding goes to the pipeline too: no stale bytes in it.
  std::memset(record + kHdr + w.length, 0, static_cast<size_t>(w.recordSize - kHdr - w.length));
  if (d.m_pLastRecord != nullptr)
    _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(d.m_pLastRecord) + _PIPE_LINE_TAG_HEADER::kOffNextHeader,
                                   static_cast<uint32_t>(record - d.m_pRawBufStart));
  d.m_pLastRecord = record;
  d.m_pRawBufPos = record + w.recordSize;
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::MakeRoom(ReplCopyStreamInfo& d, TagWalk& w) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  // Counted with the record's padding in 64 bits: the used length handed to
  // the pipeline never exceeds the buffer, whatever the media says.
  if (d.m_pRawBufStart != nullptr &&
      static_cast<uint64_t>(d.m_pRawBufPos - d.m_pRawBufStart) + w.recordSize <= d.m_uRawBufSize)
    return WalkOutcome::kDone;
  if (d.m_pRawBufStart != nullptr) {
    if (d.m_pLastRecord == nullptr) return CorruptTag(w, "does not fit an empty pipeline buffer");
    if (!FlushBuffer(&d)) {
      d.m_bFailed = true;
      return WalkOutcome::kDestFailed;
    }
  }
  ZRArchive* writer = d.m_pPipeline;
  AllocRawBufferRet_t ret;
  m_PLAllocTimes.Start();
  char* buffer = writer->allocateRawBuffer(nullptr, &ret);
  m_PLAllocTimes.Stop();
  if (buffer == nullptr) {
    if (writer->StopPLReceived() == 1) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Pipeline was stopped");
      SetStreamError(static_cast<int>(d.m_ullCopyId), static_cast<int>(d.m_ullStreamNumber), 3, 44147,
                     "Pipeline was stopped. ");
    } else {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to allocate pipeline buffer to send data");
      SetStreamError(static_cast<int>(d.m_ullCopyId), static_cast<int>(d.m_ullStreamNumber), 3, 44147,
                     "Cannot allocate datapipe buffer to send data. ");
    }
    d.m_bFailed = true;
    return WalkOutcome::kDestFailed;
  }
  d.m_pRawBufStart = d.m_pRawBufPos = buffer;
  d.m_uRawBufSize = ret.m_uSize;
  d.m_pLastRecord = nullptr;
  if (w.recordSize > d.m_uRawBufSize) return CorruptTag(w, "does not fit an empty pipeline buffer");
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::ReadPayload(char* into, uint32_t length, TagWalk& w,
                                                              bool mayPassOver, int line, bool started) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  DmReadParams pp;
  pp.requestedSize = length;
  m_MediaReadSpeed.Start();
  if (w.dm->Read(into, &pp, &w.endOfChunk, &w.readOffset) != 0) {
    m_MediaReadSpeed.Cancel();
    if (mayPassOver) {
      bool cont = false;
      HandleChunkCorruptionErrors(false, cont);
      if (cont) return WalkOutcome::kPassedOver;
    }
    HandleReadErrors();
    return WalkOutcome::kChunkFailed;
  }
  const uint32_t got = pp.physicalBytesRead;
  if (got == 0) m_MediaReadSpeed.Cancel();
  if (got == 0 && !started) {
    if (!w.endOfChunk) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "physicalBytesRead is zero, Line [%d]", line);
      return WalkOutcome::kEnd;
    }
    // The chunk ended behind the header: hand the header back, so that the
    // data mover's own end check sees what was really read.
    if (w.dm->UndoHeaderRead(w.header) != 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to undo the previously read tag header from datamover.");
      HandleReadErrors();
      return WalkOutcome::kChunkFailed;
    }
    return WalkOutcome::kEnd;
  }
  if (got != 0) {
    m_MediaReadSpeed.Add(got);
    m_MediaReadSpeed.Stop();
  }
  if (got != length) return ShortRead(w, length, got);
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::ReadOverPayload(TagWalk& w) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  w.payloadDone = true;
  uint32_t left = w.length;
  while (left > 0) {
    const uint32_t piece = std::min(left, kReadOverPiece);
    char* p = w.scratch.ReAllocate(piece);
    if (p == nullptr) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to allocate [%u] bytes to read a tag no copy needs", piece);
      SetError(3, 105, "Unable to allocate memory to read the chunk data.");
      return WalkOutcome::kChunkFailed;
    }
    const WalkOutcome o = ReadPayload(p, piece, w, false, kLineReadOver, left != w.length);
    if (o != WalkOutcome::kDone) return o;
    left -= piece;
  }
  return WalkOutcome::kDone;
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::ShortRead(TagWalk& w, uint32_t asked, uint32_t got) {
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Short read from the source media: [%u] of [%u] bytes",
                 got, asked);
  // The data mover found the chunk's data cut short: the end checks report
  // the premature end. Otherwise the tag claims more than the chunk holds.
  if (w.endOfChunk && !w.dm->IsEndOfChunkReached()) return WalkOutcome::kEnd;
  return CorruptTag(w, "claims more data than the chunk holds");
}

AuxCopyReplicator::WalkOutcome AuxCopyReplicator::CorruptTag(TagWalk& w, const char* why) {
  const _PIPE_LINE_TAG_HEADER tag = _PIPE_LINE_TAG_HEADER::Load(w.header);
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                 "Tag header at offset [%lld] of the chunk data %s (payload length [%u]): the chunk data is corrupt",
                 w.tagOffset, why, tag.PayloadLength());
  SetError(6, 0, kCorruptTagText);
  w.corrupt = true;
  return WalkOutcome::kChunkFailed;
}

int AuxCopyReplicator::EndWalk(TagWalk& w, WalkOutcome last) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  EndWalkBuffers(w.corrupt);
  w.scratch.Release();
  // The chunk's result, first match:
  //   quit flag set                             failed, logged
  //   the data mover never signalled the end    failed (any error the walk recorded stands)
  //   end signalled, not all data read          failed, class 6 / 1208 recorded
  //   end signalled, all data read              the walk's own result
  if (CheckQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit Flag is set during proceessdata");
    return kChunkFailed;
  }
  if (!w.endOfChunk) return kChunkFailed;
  if (!w.dm->IsEndOfChunkReached()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "End of chunk is reached but not all data from chunk is read. Reporting failure.");
    SetError(6, 1208, "Premature End of chunk is reached");
    return kChunkFailed;
  }
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Reached EndOfChunk for copy");
  return last == WalkOutcome::kChunkFailed ? kChunkFailed : 0;
}

void AuxCopyReplicator::EndWalkBuffers(bool drop) {
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    d.m_mReadStartOffsets.clear();
    if (d.m_pRawBufStart == nullptr) continue;
    bool handBack = drop || d.m_bFailed || d.m_pLastRecord == nullptr;
    if (!handBack && !FlushBuffer(&d)) {
      d.m_bFailed = true;
      // The writer keeps a buffer whose write failed: hand it back here.
      handBack = true;
    }
    if (handBack && d.m_pPipeline != nullptr) d.m_pPipeline->freeBuffer(nullptr, nullptr);
    d.m_pRawBufStart = d.m_pRawBufPos = d.m_pLastRecord = nullptr;
    d.m_uRawBufSize = 0;
  }
}

bool AuxCopyReplicator::FlushBuffer(ReplCopyStreamInfo* dest) {
  if (dest == nullptr || dest->m_pLastRecord == nullptr || dest->m_pPipeline == nullptr) return true;
  _PIPE_LINE_TAG_HEADER::PutBE32(reinterpret_cast<unsigned char*>(dest->m_pLastRecord) + _PIPE_LINE_TAG_HEADER::kOffNextHeader,
                                 0);
  WriteRawBufferArgs_t args;
  args.m_uUsedLength = static_cast<uint32_t>(dest->m_pRawBufPos - dest->m_pRawBufStart);
  if (dest->m_pPipeline->writeRawBuffer(&args, nullptr) == 0) {
    dest->m_pRawBufPos = dest->m_pRawBufStart = dest->m_pLastRecord = nullptr;
    dest->m_uRawBufSize = 0;
    return true;
  }
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Failed to write the data to the pipeline");
  SetStreamError(static_cast<int>(dest->m_ullCopyId), static_cast<int>(dest->m_ullStreamNumber), 3, 0,
                 "Failed to write the data to the pipeline. ");
  return false;
}
