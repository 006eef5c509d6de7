/*
 * Forwards each chunk-service call to a process-wide simulator and returns its result unchanged.
 * Streams, chunk lists and chunk reports go to MMSimulator, volume lists and volume reports to
 * MMReconSimulator. The handler adds its own job id to these calls and keeps no other state
 * between them, so what a call answers depends on the simulators' scripts.
 */
#include "platform/mm/ZRMMChunkHandler.h"

#include "platform/mm/MMReconSimulator.h"
#include "platform/mm/MMSimulator.h"

ZRMMChunkHandler::ZRMMChunkHandler(int type, long long jobId) : m_nType(type), m_llJobId(jobId) {
  // Can block: when a test holds this handler's creation, the constructor waits here until it is
  // released.
  MMSimulator::Instance().HandlerCreated();
}

ZRMMChunkHandler::~ZRMMChunkHandler() { MMSimulator::Instance().HandlerDestroyed(); }

int ZRMMChunkHandler::getAllocatedStreamsByJob(long long jobId, std::list<CopyStreamPair>& streams) {
  // Two job ids go along: the handler's own, and the one whose streams are asked for.
  return MMSimulator::Instance().GetAllocatedStreams(m_llJobId, jobId, streams);
}

int ZRMMChunkHandler::getNextChunksForReplicateReader(AM_ChunkHandler_GetChunksToProcess110Req& request,
                                                      ZRA_AuxCopyReadDataReq_t& reply) {
  return MMSimulator::Instance().GetNextChunks(m_llJobId, request, reply);
}

// Volume lists come from MMReconSimulator; a reader it was never told about
// is not served (logged in MMSimulator's call log, -1).
int ZRMMChunkHandler::getNextVolumesForReplicateReader(AM_ChunkHandler_GetVolsToProcessReq& request,
                                                       AM_ChunkHandler_GetVolsToProcessResp& reply) {
  MMReconSimulator& recon = MMReconSimulator::Instance();
  if (!recon.Serves(static_cast<int64_t>(request.m_ullJobId), request.m_ullReaderId))
    return MMSimulator::Instance().Unserved(kMMOpGetNextVolumesForReplicateReader, m_llJobId);
  return recon.GetNextVolumes(m_llJobId, request, reply);
}

int ZRMMChunkHandler::reportStatus(AM_ChunkHandler_VolReportStatusReq& request,
                                   AM_ChunkHandler_VolReportStatusResp& response) {
  return MMReconSimulator::Instance().ReportVolumes(m_llJobId, request, response);
}

void ZRMMChunkHandler::freeResponse(AM_ChunkHandler_VolReportStatusResp& response, size_t, unsigned int) {
  // Only clears the fields. The caller must have deleted the reader array before, or its last
  // pointer is lost here.
  response.m_pReaderList = nullptr;
  response.m_uReaderListSize = 0;
}

int ZRMMChunkHandler::reportStatus(AM_ChunkHandler_ReportStatus110Req& request,
                                   AM_ChunkHandler_ReportStatus110Resp& response) {
  return MMSimulator::Instance().ReportStatus(m_nType, m_llJobId, request, response);
}

int ZRMMChunkHandler::reportStatus(AM_ChunkHandler_ChunkReportPerReaderStatusReq& request,
                                   AM_ChunkHandler_ChunkReportPerReaderStatusResp& response) {
  return MMSimulator::Instance().ReportPerReader(m_llJobId, request, response);
}
