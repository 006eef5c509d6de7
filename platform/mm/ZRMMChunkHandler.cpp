#include "platform/mm/ZRMMChunkHandler.h"

#include "platform/mm/MMSimulator.h"

ZRMMChunkHandler::ZRMMChunkHandler(int type, long long jobId) : m_nType(type), m_llJobId(jobId) {
  MMSimulator::Instance().HandlerCreated();
}

ZRMMChunkHandler::~ZRMMChunkHandler() { MMSimulator::Instance().HandlerDestroyed(); }

// Volume lists are not served yet: that call is logged and fails.
int ZRMMChunkHandler::getAllocatedStreamsByJob(long long jobId, std::list<CopyStreamPair>& streams) {
  return MMSimulator::Instance().GetAllocatedStreams(m_llJobId, jobId, streams);
}

int ZRMMChunkHandler::getNextChunksForReplicateReader(AM_ChunkHandler_GetChunksToProcess110Req& request,
                                                      ZRA_AuxCopyReadDataReq_t& reply) {
  return MMSimulator::Instance().GetNextChunks(m_llJobId, request, reply);
}

int ZRMMChunkHandler::getNextVolumesForReplicateReader(AM_ChunkHandler_GetVolsToProcessReq& /*request*/,
                                                       AM_ChunkHandler_GetVolsToProcessResp& /*reply*/) {
  return MMSimulator::Instance().Unserved(kMMOpGetNextVolumesForReplicateReader, m_llJobId);
}

int ZRMMChunkHandler::reportStatus(AM_ChunkHandler_ReportStatus110Req& request,
                                   AM_ChunkHandler_ReportStatus110Resp& response) {
  return MMSimulator::Instance().ReportStatus(m_nType, m_llJobId, request, response);
}

int ZRMMChunkHandler::reportStatus(AM_ChunkHandler_ChunkReportPerReaderStatusReq& request,
                                   AM_ChunkHandler_ChunkReportPerReaderStatusResp& response) {
  return MMSimulator::Instance().ReportPerReader(m_llJobId, request, response);
}
