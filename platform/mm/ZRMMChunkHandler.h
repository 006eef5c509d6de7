// The platform's client of the media manager's chunk service: the streams
// reserved for a job, the next chunks or volumes of a reader, and chunk status
// reports. Every operation returns -1 on failure and anything else on success.
// One handler is used by one thread at a time; its owner deletes it.
//
// This stand-in serves its calls from the process-wide MMSimulator.
#pragma once

#include <list>

#include "service/ZRMMRecords.h"

struct CopyStreamPair;
struct AM_ChunkHandler_GetChunksToProcess110Req;
struct ZRA_AuxCopyReadDataReq_t;
struct AM_ChunkHandler_GetVolsToProcessReq;
struct AM_ChunkHandler_GetVolsToProcessResp;
struct AM_ChunkHandler_ChunkReportPerReaderStatusReq;
struct AM_ChunkHandler_ChunkReportPerReaderStatusResp;
struct AM_ChunkHandler_VolReportStatusReq;
struct AM_ChunkHandler_VolReportStatusResp;

class ZRMMChunkHandler {
 public:
  // The system always passes type 2 and the job id.
  ZRMMChunkHandler(int type, long long jobId);
  ~ZRMMChunkHandler();
  ZRMMChunkHandler(const ZRMMChunkHandler&) = delete;
  ZRMMChunkHandler& operator=(const ZRMMChunkHandler&) = delete;

  // Fills `streams` with the streams reserved for the job, one per reader.
  int getAllocatedStreamsByJob(long long jobId, std::list<CopyStreamPair>& streams);

  // Fills the caller's zeroed chunk message with the reader's next chunks; its
  // arrays are allocated here and freed by the worker with array delete.
  int getNextChunksForReplicateReader(AM_ChunkHandler_GetChunksToProcess110Req& request,
                                      ZRA_AuxCopyReadDataReq_t& reply);

  // Fills the caller's zeroed volume message with the reader's next volumes;
  // the volume array and each chunk array are allocated with array new (the
  // worker frees them with FreeVolumeMsg).
  int getNextVolumesForReplicateReader(AM_ChunkHandler_GetVolsToProcessReq& request,
                                       AM_ChunkHandler_GetVolsToProcessResp& reply);

  // Sends the request's entries and fills the response with one result entry
  // per chunk. The response's entry array and copy-report arrays are allocated
  // here with array new; the caller frees both with array delete. The
  // request's arrays stay the caller's.
  int reportStatus(AM_ChunkHandler_ReportStatus110Req& request, AM_ChunkHandler_ReportStatus110Resp& response);

  // The controller's buffered per-reader chunk status.
  int reportStatus(AM_ChunkHandler_ChunkReportPerReaderStatusReq& request,
                   AM_ChunkHandler_ChunkReportPerReaderStatusResp& response);

  // A reconstruction job's per-reader volume report. The request's arrays
  // stay the caller's; the response's reader list is allocated here with
  // array new and released by the caller, then freeResponse clears it.
  int reportStatus(AM_ChunkHandler_VolReportStatusReq& request, AM_ChunkHandler_VolReportStatusResp& response);
  void freeResponse(AM_ChunkHandler_VolReportStatusResp& response, size_t size, unsigned int kind);

  int type() const { return m_nType; }
  long long jobId() const { return m_llJobId; }

 private:
  int m_nType;
  long long m_llJobId;
};
