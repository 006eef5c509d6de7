// The media manager's side of a deduplication-database reconstruction job:
// the corrupted sub-stores of a store (ZRMMIdxRIZIStoreInfo), the media
// server's host attributes (ZRMMmedAgentInfo), the volume lists each reader
// is given (ZRMMChunkHandler::getNextVolumesForReplicateReader) and the
// per-reader volume reports it receives (ZRMMChunkHandler::reportStatus).
//
// Set-up: a test or the host scripts the sub-store list and its result, the
// host attributes (0xFFFFFFFF: cannot be read), and queues volume lists per
// (job, reader). A reader with a script whose queue is used up gets an empty
// list (no more volumes); a reader never scripted is not served (the chunk
// handler answers -1). FailAt makes the nth call of an operation fail (-1),
// counted since Reset.
//
// Re-offer (SetReofferAfterDiscard): a reader whose chunk fails in a way that
// makes it discard its queued volumes (any error but bad data on media) gets,
// as its next answer, every chunk handed to it that was not reported yet, as
// a media manager offers unfinished volumes again.
//
// Call log: every volume-list call (job, reader, result, volumes handed
// out), and every volume report deep-copied (readers, volumes, chunks) so a
// test reads it after the caller freed its arrays. Reports are kept up to
// kMaxReports; later ones are counted only.
//
// Thread safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "replicators/DDBReconRecords.h"

// One entry of a store's corrupted sub-store list.
struct MMIdxRIZISubStoreInfo {
  uint32_t m_uEngineId = 0;
  uint32_t m_uSubStoreId = 0;
  uint64_t m_ullReserved = 0;
};

struct MMReconChunk {
  uint64_t chunkId = 0;
  uint64_t ostrCellId = 0;
  uint64_t physSize = 0;  // the chunk's physical size as the database records it
  uint64_t processedSize = 0;  // the data size progress reports count for the chunk
};
struct MMReconVolume {
  uint64_t volumeId = 0;
  uint64_t minChunkId = 0;
  uint64_t maxChunkId = 0;
  uint64_t ostrCellId = 0;
  uint64_t mountPathId = 0;
  uint64_t cacheMountPathId = 0;
  uint64_t chunkHeaderSize = 0;
  std::vector<MMReconChunk> chunks;
};
struct MMReconVolumeList {
  std::vector<MMReconVolume> volumes;
  int64_t replyReaderId = -1;  // -1: the reader asked for
};

struct MMReconVolumeCall {
  int64_t jobId = 0;
  uint64_t readerId = 0;
  int result = 0;
  uint32_t volumes = 0;
};

// A volume report as received, deep-copied.
struct MMReconReportedVolume {
  AM_ChunkHandler_VolMsg volume;  // its chunk pointer cleared
  std::vector<AM_ChunkHandler_VolChunkMsg> chunks;
};
struct MMReconReportedReader {
  AM_ChunkHandler_VolReportPerReaderStatus reader;  // its volume pointer cleared
  std::vector<MMReconReportedVolume> volumes;
};
struct MMReconReportCall {
  int64_t handlerJobId = 0;
  uint64_t jobId = 0;
  int result = 0;
  std::vector<MMReconReportedReader> readers;
};

class MMReconSimulator {
 public:
  static constexpr size_t kMaxReports = 4096;
  static constexpr const char* kOpGetVolumes = "getNextVolumesForReplicateReader";
  static constexpr const char* kOpReport = "reportVolumeStatus";
  static constexpr const char* kOpSubStores = "getCorruptedSubStoreList";

  static MMReconSimulator& Instance();
  void Reset();

  // --- set-up ---
  void SetCorruptedSubStores(const std::vector<MMIdxRIZISubStoreInfo>& list, int result = 0);
  void SetHostAttributes(uint32_t attributes);
  void QueueVolumeList(int64_t jobId, uint64_t readerId, const MMReconVolumeList& list);
  void FailAt(const std::string& op, int nth);
  void SetReofferAfterDiscard(bool on);

  // --- call log ---
  std::vector<MMReconVolumeCall> VolumeCalls() const;
  std::vector<MMReconReportCall> Reports() const;
  size_t ReportCount() const;
  int SubStoreCalls() const;

  // --- used by the stand-in clients ---
  // False when the reader was never scripted (the call is not served).
  bool Serves(int64_t jobId, uint64_t readerId) const;
  int GetNextVolumes(int64_t handlerJobId, const AM_ChunkHandler_GetVolsToProcessReq& request,
                     AM_ChunkHandler_GetVolsToProcessResp& reply);
  int ReportVolumes(int64_t handlerJobId, const AM_ChunkHandler_VolReportStatusReq& request,
                    AM_ChunkHandler_VolReportStatusResp& response);
  int GetCorruptedSubStores(int jobId, std::vector<MMIdxRIZISubStoreInfo>& list);
  uint32_t GetHostAttributes() const;

 private:
  MMReconSimulator() {}
  bool FailsLocked(const std::string& op);

  mutable std::mutex m_mu;
  std::vector<MMIdxRIZISubStoreInfo> m_subStores;
  int m_subStoreResult = 0;
  int m_subStoreCalls = 0;
  uint32_t m_hostAttributes = 0;
  std::map<std::pair<int64_t, uint64_t>, std::deque<MMReconVolumeList>> m_lists;
  std::vector<MMReconVolumeCall> m_volumeCalls;
  std::vector<MMReconReportCall> m_reports;
  size_t m_reportCount = 0;
  std::map<std::string, int> m_counts;
  std::map<std::string, std::vector<int>> m_failAt;
  bool m_bReoffer = false;
  std::map<std::pair<int64_t, uint64_t>, std::vector<MMReconVolume>> m_handedOut;
  std::set<uint64_t> m_reported;
};

// The media manager's deduplication-store information client.
class ZRMMIdxRIZIStoreInfo {
 public:
  explicit ZRMMIdxRIZIStoreInfo(int type) : m_nType(type) {}
  // 0 with the corrupted sub-stores of the job's store, else the media
  // manager's code.
  int getCorruptedSubStoreList(int jobId, std::vector<MMIdxRIZISubStoreInfo>& list);

 private:
  int m_nType;
};

// The media manager's media-server information client.
class ZRMMmedAgentInfo {
 public:
  explicit ZRMMmedAgentInfo(int type) : m_nType(type) {}
  // The host's attribute bits; 0xFFFFFFFF when they cannot be read. Bit
  // 0x200: read chunk metadata with media CRC checks.
  uint32_t getHostAttribute();

 private:
  int m_nType;
};
