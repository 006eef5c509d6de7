// DDBReconReplicator: the chunk paths, the reading of a chunk metadata file
// and the batched adding of its link records to the database.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>

#include "platform/crc/KaCRC.h"
#include "platform/fs/CFSInterface.h"
#include "replicators/DDBReconReplicator.h"

namespace {
// Results of ProcessChunk for failures that bring no usable code of their own. They are nonzero
// because 0 means success to the caller.
const int kMMErrNoFSObject = 312;
const int kMMErrNoMemory = 105;
const int kMMErrQuit = 44000;
const int kMMErrFailureNoText = 53012;
const int kMMErrReadFailed = 2100;

// Joins with exactly one slash: "/mnt" and "/mnt/" both give "/mnt/V_3" for the name "V_3". An
// empty directory gives the bare name, without a leading slash.
std::string Append(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}
}  // namespace

std::string DDBReconReplicator::GetVolumePath(SDDBReconWorkItem& item) {
  char name[32];
  std::snprintf(name, sizeof(name), "V_%lu", static_cast<unsigned long>(item.m_pVolume->m_ullVolumeId));
  return Append(item.m_FSInitParams.m_host.m_strPath, name);
}

// The three path methods nest. With the host path "/mnt", volume 3 and chunk 12, the metadata file
// is "/mnt/V_3/CHUNK_12/CHUNK_META_DATA_12".
std::string DDBReconReplicator::GetChunkPath(SDDBReconWorkItem& item) {
  char name[32];
  std::snprintf(name, sizeof(name), "CHUNK_%llu", static_cast<unsigned long long>(item.m_pChunk->chunkId));
  return Append(GetVolumePath(item), name);
}

std::string DDBReconReplicator::GetChunkMetaDataPath(SDDBReconWorkItem& item) {
  char name[256];
  std::snprintf(name, sizeof(name), "CHUNK_META_DATA_%llu", static_cast<unsigned long long>(item.m_pChunk->chunkId));
  return Append(GetChunkPath(item), name);
}

// Fills tagOut and linkOut in host byte order. If the tag header cannot be converted, its own code
// is only logged, the result is kLinkErrBadLink and linkOut is left untouched.
int DDBReconReplicator::ConvertFromNBOToHBO(SDDBReconWorkItem& item, _PIPE_LINE_TAG_HEADER* tagIn, SILinkHdr* linkIn,
                                            _PIPE_LINE_TAG_HEADER* tagOut, SILinkHdr* linkOut) {
  int ret = convertFromntohTagHeader(tagOut, tagIn);
  if (ret != 0) {
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                   "Cannot convert tag header from NBO to HBO. iRet [%d].", ret);
    return kLinkErrBadLink;
  }
  // The byte order is changed in place, so this is done on a copy and the caller's link stays as
  // it was read.
  std::memcpy(linkOut, linkIn, sizeof(SILinkHdr));
  ConvertByteOrder(linkOut);
  CPrimaryRecord& p = linkOut->m_primary;
  // The flag is cleared only for a chunk with a recorded physical size; with a size of 0 it stays
  // as the file had it.
  if (item.m_pChunk->m_ullPhysicalSize != 0) p.m_uFlags &= ~CPrimaryRecord::kFlagReconClear;
  // The CRC is computed afresh from the signature and replaces whatever value the link carried.
  CKaCRC64 crc;
  crc.Reset();
  crc.UpdateCRC64(p.m_bySignature, sizeof(p.m_bySignature));
  const uint64_t value = crc.GetCRC64();
  // 0 means "no CRC" to the database.
  p.m_ullSignatureCRC64 = value == 0 ? 1 : value;
  return 0;
}

// Checks that there is something to read, opens the metadata file, registers the chunk and then
// adds its links batch by batch. Returns 0 only if no failure and no bad link was met. The item's
// volume and chunk have to be set even for chunk id 0, since the path is built first.
int64_t DDBReconReplicator::ProcessChunk(SDDBReconWorkItem& item) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const std::string path = GetChunkMetaDataPath(item);
  const unsigned long long chunkId = item.m_pChunk->chunkId;
  if (chunkId == 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "ChunkId is 0. Return success");
    return 0;
  }
  // Without a file-system object nothing can be read; the path checks call
  // that a missing mount path.
  if (item.m_pFS == nullptr) return kMMErrNoFSObject;
  struct stat st;
  CKaError err = item.m_pFS->Stat(path, &st);
  if (err.IsError()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to stat file [%s]. Error [%s].", path.c_str(), err.AsString().c_str());
    const int64_t mm = FXErrorUtil::GetMM(err);
    // A failure must not read as success: an error without a media-manager
    // number is a failed read; the path checks then tell what is missing.
    return mm != 0 ? mm : kMMErrReadFailed;
  }
  const uint64_t headerSize = static_cast<uint32_t>(item.m_pVolume->m_ullChunkHeaderSize);
  // Both conditions are needed: a file holding no more than its header is accepted as empty only
  // if the recorded size is 0 too. With a header size of 64, a file of 64 bytes is skipped and one
  // of 65 is read.
  if (item.m_pChunk->m_ullPhysicalSize == 0 && (st.st_size == 0 || static_cast<uint64_t>(st.st_size) <= headerSize)) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Physical size of Chunk in DB is zero. Actual size is less than chunk header size. Returning "
                   "success. ChunkId [%lld].",
                   static_cast<long long>(chunkId));
    return 0;
  }
  // One buffer serves all batches. The batch size has to be at least 1, because only the filling
  // loop can find the end of the file.
  std::unique_ptr<RIZIReconstructAddRequestParam[]> batch(new (std::nothrow) RIZIReconstructAddRequestParam[m_uBatchSize]);
  if (!batch) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot allocate request buffer to RIZI.");
    return kMMErrNoMemory;
  }
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Opening chunk [%s].", path.c_str());
  CLinkReader reader(item.m_FSInitParams, &m_Log, m_bMediaCRC);
  reader.SetChunkHeaderSize(static_cast<unsigned int>(headerSize));
  int64_t result = 0;
  // The first bad link's code: a chunk whose records were skipped is not
  // good, whatever later batches do.
  int64_t badLinkCode = 0;
  bool opened = false;
  int total = 0;
  int ret = reader.Open(path, 0, 0);
  if (ret != 0) {
    result = reader.GetLastMMErrorCode();
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot open chunk meta data file [%s]. iRet [%d].", path.c_str(), ret);
    if (result == 0) result = kMMErrReadFailed;
  } else {
    opened = true;
    bool end = false;
    bool failed = false;
    // The chunk as its file says it is: the database keeps the checksum of
    // what the chunk must hold, not of what could be read, so that records
    // lost here fail the chunk's next verification.
    const ChunkMetaSummary& summary = reader.Summary();
    // The chunk is registered before any of its links; if that fails, no link is read and the file
    // is just closed.
    const int known = m_RIZIClient.AddChunkForReConstruct(
        chunkId, static_cast<uint32_t>(item.m_pVolume->m_ullMountPathId),
        static_cast<uint32_t>(item.m_pVolume->m_ullVolumeId), summary.linkCount, summary.checksum);
    if (known != 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to add chunk [%llu] to RIZI. iRet [%d] [%s].", chunkId, known,
                     m_RIZIClient.GetErrorString(known).c_str());
      result = known == -1 ? kMMErrFailureNoText : known;
      m_bDBFailure = true;
      failed = true;
    }
    // Each round fills one batch and adds it. With a batch size of 100, 250 links are added as
    // 100, 100 and 50; with 200 links the third round finds the end with nothing in hand and adds
    // nothing.
    while (!end && !failed) {
      // Checked once per batch, so a quit request takes effect between batches, and links added by
      // then stay in the database.
      if (CheckQuitFlag()) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit flag is set.");
        result = kMMErrQuit;
        failed = true;
        break;
      }
      int n = 0;
      // The file ends inside a link: the records in hand are still added.
      bool cut = false;
      while (n < static_cast<int>(m_uBatchSize)) {
        SILinkHdr* link = nullptr;
        m_LinkReadTimes.Start();
        ret = reader.GetNextLink(link);
        m_LinkReadTimes.Stop();
        bool bad = false;
        if (ret == 0) {
          _PIPE_LINE_TAG_HEADER tag;
          SILinkHdr host;
          int conv = ConvertFromNBOToHBO(item, reader.GetTagHdr(), link, &tag, &host);
          if (conv != 0) {
            m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot convert tagheader/link from NBO to HBO. iRet [%d].", conv);
            result = conv;
            bad = true;
          } else {
            // The slot is reset because it may hold a record of the previous batch. The count
            // moves on only for a converted link, so bad links leave no gaps.
            batch[n] = RIZIReconstructAddRequestParam();
            batch[n].m_primary = host.m_primary;
            batch[n].m_secondary = host.m_secondary;
            ++n;
          }
        } else if (ret == 1) {
          m_Log.DebugTag(m_szLogTag, 2, jobId, "Chunk [%s] read successfully.", path.c_str());
          end = true;
          break;
        } else {
          result = reader.GetLastMMErrorCode();
          m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot read tag header from chunk meta data file [%s]. errorCode [%d].",
                         path.c_str(), static_cast<int>(result));
          // Only codes that IsChunkBad accepts lead to a search for the next header. Any other
          // read error ends the chunk, and the links gathered for the current batch are not added.
          if (!IsChunkBad(static_cast<int>(result))) {
            failed = true;
            break;
          }
          bad = true;
        }
        if (bad) {
          // Kept apart from result, which the next successful add sets back to 0.
          if (badLinkCode == 0) badLinkCode = result;
          ret = reader.ScanForNextTagHdr();
          if (ret != 0) {
            m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to scan for next tag header in metadata file [%s]. iRet [%d].",
                           path.c_str(), ret);
            result = kLinkErrNoNextHeader;
            cut = true;
            break;
          }
        }
      }
      if (failed) break;
      if (n > 0) {
        m_LinkInsertTimes.Start();
        const int add = m_RIZIClient.AddRecordsForReConstruct(batch.get(), n);
        result = add;
        if (add != 0) {
          m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to add [%d] records to RIZI. iRet [%d] [%s].", n, add,
                         m_RIZIClient.GetErrorString(add).c_str());
          if (add == -1) result = kMMErrFailureNoText;
          m_bDBFailure = true;
          failed = true;
          break;
        }
        m_LinkInsertTimes.Stop();
        m_Log.DebugTag(m_szLogTag, 2, jobId, "Added [%d] links to RIZI", n);
        total += n;
        m_ullLinksAdded += static_cast<uint64_t>(n);
      }
      // The add above may have set result to 0, so the code is set again here, and failed ends the
      // outer loop.
      if (cut) {
        result = kLinkErrNoNextHeader;
        failed = true;
      }
    }
    if (!failed) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "End of chunk. Added [%d] links in total to RIZI.", total);
      // A result other than 0 here comes from a bad link met after the last add, and it is
      // returned as it is. Otherwise the first bad link's code is brought back, so a chunk with
      // skipped links does not count as good.
      if (result == 0 && badLinkCode != 0) result = badLinkCode;
    }
  }
  if (opened) {
    ret = reader.Close();
    // A failed close is only logged; the result of the reading and adding stands.
    if (ret != 0) m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to close chunk. iRet [%d].", ret);
  }
  return result;
}
