/*
 * Manages the destination side of a copy stream: builds one pipeline per destination, starts and
 * stops raw transfer, sets encryption, commits data and retires destinations that failed. These
 * steps share the entries of m_ThreadArgs.m_DestStreams, whose pipeline pointer, up flag, started
 * flag and failed flag tell how far each destination has come. Setup has to precede the start
 * signal, and the stop signal has to precede closing. Most failures touch one entry only, so the
 * remaining destinations can carry on. Performance counters are published separately, on request
 * of the pipeline.
 */
#include "replicators/AuxCopyReplicator.h"

#include <cstring>
#include <new>

#include "coordination/CopyStreamState.h"
#include "coordination/ZRControllerRecords.h"
#include "coordination/ZRJobReplController.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/jm/ZRJobPerfManager.h"
#include "platform/pipeline/ZRArchive.h"
#include "platform/time/ZrTime.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRSharedRecords.h"
#include "service/ZRStringUtils.h"

namespace {

// Record counters in the order the pipeline publishes them.
const uint32_t kCounterPLAlloc = 502;
const uint32_t kCounterMediaOpen = 506;
const uint32_t kCounterNextChunk = 507;
// Serves twice in OnUpdatePerfCounter: as the id of the worker's own read-time record and as the
// id passed to the data reader.
const uint32_t kCounterMediaRead = 500;
const uint32_t kCounterType = 13;

}  // namespace

AuxCopyReplicator::AuxCopyReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : ReplicatorBase(controller, wrapper),
      m_bAllowCopyCorruptedDedupChunk(false),
      m_bDisableChunkConcatenation(false),
      m_uLastArchFileId(0) {}

AuxCopyReplicator::~AuxCopyReplicator() {}

// Without a controller or reader configuration both options keep the false set by the constructor,
// and the result is still true.
bool AuxCopyReplicator::InitSpecific(MediaManager::JobReplAssignStreamReq*) {
  const ReaderConfigParams* config = m_pController != nullptr ? m_pController->GetReaderConfigParams() : nullptr;
  if (config != nullptr) {
    m_bAllowCopyCorruptedDedupChunk = config->m_bAllowCopyCorruptedDedupChunk;
    m_bDisableChunkConcatenation = config->m_bDisableChunkConcatenation;
  }
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Allow Copy Corrupted Dedup Chunk [%d]", m_bAllowCopyCorruptedDedupChunk ? 1 : 0);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "Disable Concatenation of chunks [%d]", m_bDisableChunkConcatenation ? 1 : 0);
  return true;
}

bool AuxCopyReplicator::OnNextChunk(unsigned long long) { return true; }

time_t AuxCopyReplicator::GetLastStatusUpdateTime() { return m_tLastDataProgress.load(); }

// ---------------------------------------------------------------------------
// Destination pipelines

bool AuxCopyReplicator::SetupPipeline() {
  // True when at least one destination has a pipeline up. With three destinations, one lacking a
  // reservation, one whose setup fails and one that succeeds, the first two are marked failed and
  // the result is true.
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const std::string client = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getLocalClientName() : std::string();
  bool result = false;
  for (ReplCopyStreamInfo& d : a.m_DestStreams) {
    const unsigned long copyId = static_cast<unsigned long>(d.m_ullCopyId);
    const unsigned long stream = static_cast<unsigned long>(d.m_ullStreamNumber);
    if (d.m_bFailed) continue;
    // A pipeline already up is kept and counts as success, so calling this again for a later chunk
    // rebuilds nothing.
    if (d.m_pPipeline != nullptr && d.m_bPipelineUp) {
      result = true;
      continue;
    }
    // Consumer id 0 means no reservation. The destination fails here, before a writer is allocated
    // for it.
    if (d.m_ullRCId == 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "RCID received for dest copy [%lu], stream [%lu] is not valid", copyId, stream);
      d.m_bFailed = true;
      SetStreamError(static_cast<int>(copyId), static_cast<int>(stream), 3, 44147,
                     "Reservation is not valid for destination copy.");
      continue;
    }
    // A writer can exist without being up, for instance one made for a NAS chunk; it is reused
    // rather than allocated again.
    if (d.m_pPipeline == nullptr) {
      if (IsDrivePoolTypeNAS())
        d.m_pPipeline = new (std::nothrow) ZRArchiveNAS(nullptr, true, client.c_str());
      else
        d.m_pPipeline = new (std::nothrow) ZRArchive(nullptr, true, client.c_str());
      // Running out of memory ends the setup for all destinations at once, unlike the other
      // failures in this loop, which move on to the next one.
      if (d.m_pPipeline == nullptr) {
        m_Log.DebugTag(m_szLogTag, 1, jobId,
                       "Cannot allocate zrarchive object to set up the pipeline for copy [%lu] stream [%lu]", copyId, stream);
        SetStreamError(static_cast<int>(copyId), static_cast<int>(stream), 2, 105,
                       "Unable to allocate memory for the new zrarchive. ");
        return false;
      }
    }
    m_Log.DebugTag(m_szLogTag, 2, jobId, "Going to setup the pipeline for dest copy [%lu], stream [%lu] client [%s]",
                   copyId, stream, client.c_str());
    // Set on every setup, not just for a new writer: a reused one may still carry the source's
    // consumer id from a NAS chunk.
    d.m_pPipeline->SetResourceConsumerId(static_cast<int>(d.m_ullRCId));
    // Makes this worker the receiver of the pipeline's counter requests, which arrive in
    // OnUpdatePerfCounter, possibly on another thread.
    d.m_pPipeline->SetUpdateCounterModule(this);
    SetupCopyPipeArgs_t args;
    args.m_ullWord0 = 1;
    // The chunk message holds the cell id in 64 bits and the record takes 32; without a chunk
    // message it is 0.
    args.m_uOstrCellId = a.m_pReplChunkMsg != nullptr ? static_cast<uint32_t>(a.m_pReplChunkMsg->m_ullOstrCellId) : 0;
    args.m_ullStoragePolicyId = a.m_ullArchGroupId;
    args.m_ullJobId = m_ullJobId;
    args.m_strJobToken = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getJobToken() : std::string();
    args.m_ullSrcCopyId = a.m_SrcStream.m_ullCopyId;
    args.m_ullDestCopyId = d.m_ullCopyId;
    args.m_strXSName = a.m_strXSName;
    args.m_ullWord112 = 0;
    args.m_ullWord120 = 2;
    args.m_ullDestStreamNumber = d.m_ullStreamNumber;
    if (d.m_pPipeline->setupCopyPipeline(&args, nullptr) == 0) {
      d.m_bPipelineUp = true;
      result = true;
      continue;
    }
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to setup copy pipeline for copy [%lu] stream [%lu]", copyId, stream);
    // While the controller is shutting down, the failure is logged but not recorded as a stream
    // error. The destination is still marked failed below.
    if (!m_bControllerDeInit) {
      char text[1024];
      StringCbPrintfA(text, sizeof(text),
                      "Unable to setup the copy pipeline. Please check connectivity between Source MA [%s] and "
                      "Destination MA [%s]",
                      client.c_str(), d.m_strMAName.c_str());
      SetStreamError(static_cast<int>(copyId), static_cast<int>(stream), 3, 121, text);
    }
    // The writer is dropped and the failed mark keeps later calls from trying this destination
    // again.
    DestroyPipeline(d);
    d.m_bFailed = true;
  }
  if (result) m_Log.DebugTag(m_szLogTag, 2, jobId, "Setup pipeline completed.");
  return result;
}

// True when at least one destination is ready to take data. A destination that was started before
// counts without a second start message, so the call can be repeated for each chunk.
bool AuxCopyReplicator::SignalStartDataTransfer() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  bool result = false;
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    if (d.m_bFailed) continue;
    const unsigned long copyId = static_cast<unsigned long>(d.m_ullCopyId);
    const unsigned long stream = static_cast<unsigned long>(d.m_ullStreamNumber);
    if (d.m_pPipeline == nullptr) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "No ZRArchive object for copy [%lu] stream [%lu]", copyId, stream);
      continue;
    }
    if (d.m_bTransferStarted) {
      result = true;
      continue;
    }
    // The started flag is set only after the message went out; SignalStopDataTransfer relies on it
    // to know which pipelines need a stop.
    if (d.m_pPipeline->StartRawDataTransferOverPipeLine(m_ThreadArgs.m_bSDM) == 0) {
      d.m_bTransferStarted = true;
      result = true;
      continue;
    }
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed signalling start of data transfer over the pipeline for copy [%lu] stream [%lu]",
                   copyId, stream);
    SetStreamError(static_cast<int>(copyId), static_cast<int>(stream), 3, 122,
                   "Unable to send the start data transfer control message to the tail. ");
    d.m_bFailed = true;
  }
  if (result) m_Log.DebugTag(m_szLogTag, 2, jobId, "Ready to send data over the pipeline.");
  return result;
}

// Stricter than the start: one failed stop makes the result false even if the other destinations
// stopped well. The loop still goes through all of them. Destinations already marked failed are
// stopped too if their transfer was started.
bool AuxCopyReplicator::SignalStopDataTransfer() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  bool result = true;
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    const unsigned long copyId = static_cast<unsigned long>(d.m_ullCopyId);
    const unsigned long stream = static_cast<unsigned long>(d.m_ullStreamNumber);
    if (d.m_pPipeline == nullptr) {
      if (!d.m_bFailed)
        m_Log.DebugTag(m_szLogTag, 2, jobId, " No ZRArchive object for copy [%lu] stream [%lu]", copyId, stream);
      continue;
    }
    // A pipeline that never started, or was already stopped, gets no message, which makes a second
    // call harmless.
    if (!d.m_bTransferStarted) continue;
    if (d.m_pPipeline->StopRawDataTransferOverPipeLine() != 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot signal stop data transfer for archive group [%lu] copy [%lu] stream [%lu]",
                     static_cast<unsigned long>(m_ThreadArgs.m_ullArchGroupId), copyId, stream);
      SetStreamError(static_cast<int>(copyId), static_cast<int>(stream), 3, 123,
                     "Unable to send the stop data transfer control message to the tail. ");
      d.m_bFailed = true;
      result = false;
      m_ThreadArgs.m_ReportRequest.m_ullFlags = 1;
    }
    // Cleared even when the stop failed, so neither a later call nor
    // HandleDestErrorsForParallelCopy sends the stop again.
    d.m_bTransferStarted = false;
  }
  return result;
}

// Tears down the writers of all destinations, failed ones included. A close error is only logged,
// since the writer is deleted either way. No stop is sent from here, so SignalStopDataTransfer has
// to come first.
bool AuxCopyReplicator::ClosePipeline() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    if (d.m_pPipeline == nullptr) continue;
    // Only a pipeline that was set up has anything to close; other writers go straight to
    // deletion.
    if (d.m_bPipelineUp) {
      ClosePipelineArgs_t args;
      const int rc = d.m_pPipeline->closePipeline(&args, nullptr);
      if (rc != 0)
        m_Log.DebugTag(m_szLogTag, 1, jobId,
                       "ZRArchive::closePipeline() Failed with return code [%d] for dest copy [%lu], stream [%lu].", rc,
                       static_cast<unsigned long>(d.m_ullCopyId), static_cast<unsigned long>(d.m_ullStreamNumber));
    }
    // A writer whose pipeline is not up (one made for a NAS chunk) goes too:
    // nothing else deletes the first destination's writer.
    DestroyPipeline(d);
    d.m_bPipelineUp = false;
  }
  return true;
}

// Tells each live destination which of the chunk's archive files it receives. With files 11, 12
// and 13, of which 11 and 13 list copy 5 as a target, the destination of copy 5 gets the ids 11
// and 13 and a count of 2. A chunk without archive files needs no keys and succeeds.
bool AuxCopyReplicator::SetupEncryptionKeys() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;
  if (chunk == nullptr || chunk->m_pArchFiles == nullptr) return true;
  const uint32_t n = chunk->m_uNumArchFiles;
  // One record with room for all the chunk's files is reused for every destination. It belongs to
  // this method, so each way out below has to destroy it.
  SetEncryptArgs_t* args = SetEncryptArgs_t::Create(n);
  for (ReplCopyStreamInfo& d : a.m_DestStreams) {
    if (d.m_bFailed || d.m_pPipeline == nullptr) continue;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[i];
      // The break after the first match lists a file once even if its targets repeat a copy id, so
      // count cannot exceed n, the room in the record. A file without a target list matches no
      // destination.
      for (uint32_t t = 0; af.m_pTargetCopies != nullptr && t < af.m_uNumTargetCopies; ++t) {
        if (af.m_pTargetCopies[t].m_ullCopyId == d.m_ullCopyId) {
          args->AfIds()[count++] = static_cast<uint32_t>(af.m_ullArchFileId);
          break;
        }
      }
    }
    // A destination that takes none of these files gets no call; the record would still hold the
    // ids of the destination before it.
    if (count == 0) continue;
    args->m_uType = 6;
    args->m_uNumAfIds = count;
    args->m_uOstrCellId = static_cast<uint32_t>(chunk->m_ullOstrCellId);
    args->m_uSrcCopyId = static_cast<uint32_t>(a.m_SrcStream.m_ullCopyId);
    args->m_uFlags = 1 | d.m_pPipeline->auxcopyEncryptionFlags();
    args->m_uCopyId = static_cast<uint32_t>(d.m_ullCopyId);
    const int rc = d.m_pPipeline->SetEncryptProps(args);
    // An encryption failure fails the whole chunk, not just this destination: the error is
    // recorded with SetError and the remaining destinations are not tried.
    if (rc != 0) {
      m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), " SetEncryptProps Failed. Error %d", rc);
      SetEncryptArgs_t::Destroy(args);
      SetError(3, 44147, "Target Media encountered error");
      return false;
    }
  }
  SetEncryptArgs_t::Destroy(args);
  return true;
}

// Commits a destination when the chunk's first archive file differs from the one noted for the
// previous chunk. If chunks begin with files 7, 7 and 9, the first only notes 7, the second does
// nothing, and the third commits and then notes 9. The read-start offsets must already be filled
// for the current chunk.
bool AuxCopyReplicator::CommitDataOnAfChange() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    if (!d.m_bCommitOnAfileChange) continue;
    // Without offsets there is no first file to compare, so the noted one stays for the next
    // chunk.
    if (d.m_mReadStartOffsets.empty()) continue;
    const uint64_t first = d.m_mReadStartOffsets.begin()->first;
    // A noted id of 0 means nothing was written yet, hence nothing to commit.
    if (d.m_ullLastCommittedAfile != 0 && first != d.m_ullLastCommittedAfile && d.m_pPipeline != nullptr &&
        !d.m_bFailed) {
      m_Log.DebugTag(m_szLogTag, 2, jobId, "Committing data for destination copy [%lu] last Af [%lu]",
                     static_cast<unsigned long>(d.m_ullCopyId), static_cast<unsigned long>(d.m_ullLastCommittedAfile));
      if (d.m_pPipeline->CommitData() != 0)
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Erroring committing data for destination copy [%lu]",
                       static_cast<unsigned long>(d.m_ullCopyId));
      m_Log.DebugTag(m_szLogTag, 2, jobId, "Committed Data for destination copy [%lu] last Af [%lu]",
                     static_cast<unsigned long>(d.m_ullCopyId), static_cast<unsigned long>(d.m_ullLastCommittedAfile));
    }
    d.m_ullLastCommittedAfile = first;
  }
  return true;
}

// The answer lies in cont, which turns true only if the option is on, the source is deduplicated,
// the reader calls the error skippable, there is exactly one destination and the skip itself
// succeeds. In every other case the read error stands.
bool AuxCopyReplicator::HandleChunkCorruptionErrors(bool header, bool& cont) {
  cont = false;
  if (!m_bAllowCopyCorruptedDedupChunk) return true;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  DataMoverBase* dm = m_ThreadArgs.m_pDataReader;
  if (dm == nullptr) return true;
  const bool dedup = dm->IsZRSingleInstanced();
  if (!dedup || !dm->IsErrorSkippable()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Copying corrupted chunk is not supported for Dedup [%d] ErrorCode [%d]",
                   dedup ? 1 : 0, dm->getErrorCode());
    return true;
  }
  // Two or more destinations rule out skipping, even if all but one have failed, because the
  // list's size counts failed entries too.
  if (m_ThreadArgs.m_DestStreams.size() != 1) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Copying corrupted chunk is not supported for parallel copy");
    return true;
  }
  if (dm->SkipCorruptedData(header)) cont = true;
  return true;
}

// Retires the destinations marked failed and leaves the others untouched. Entries stay in the
// list, so a later call meets the same failed ones again; the flags and m_FreedStreams keep it
// from repeating the teardown and the handing back. Returns at once if no stream error was ever
// recorded.
bool AuxCopyReplicator::HandleDestErrorsForParallelCopy() {
  if (!m_bStreamErrorRecorded) return true;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  for (ReplCopyStreamInfo& d : m_ThreadArgs.m_DestStreams) {
    if (!d.m_bFailed) continue;
    const unsigned long copyId = static_cast<unsigned long>(d.m_ullCopyId);
    const unsigned long stream = static_cast<unsigned long>(d.m_ullStreamNumber);
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Error occurred for dest copy:[%lu]. Closing Pipeline & Reporting Status For this Copy.", copyId);
    if (d.m_pPipeline != nullptr) {
      // The stop is sent here directly because SignalStopDataTransfer would also stop the
      // destinations that are still copying.
      if (d.m_bTransferStarted) {
        if (d.m_pPipeline->StopRawDataTransferOverPipeLine() != 0)
          m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot signal stop data transfer for archive group [%lu] copy [%lu] stream [%lu]",
                         static_cast<unsigned long>(m_ThreadArgs.m_ullArchGroupId), copyId, stream);
        d.m_bTransferStarted = false;
      }
      // A writer that is not up stays in place and is deleted by ClosePipeline.
      if (d.m_bPipelineUp) {
        ClosePipelineArgs_t args;
        const int rc = d.m_pPipeline->closePipeline(&args, nullptr);
        if (rc != 0) m_Log.DebugTag(m_szLogTag, 1, jobId, "ZRArchive::closePipeline() Failed with return code [%d].", rc);
        DestroyPipeline(d);
        d.m_bPipelineUp = false;
      }
    }
    if (!ReportStatus()) m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus Failed");
    // A stream is handed back once: its reservation may already serve
    // another job when this runs again for a later chunk.
    const auto key = std::make_pair(d.m_ullCopyId, d.m_ullStreamNumber);
    // Nothing is handed back without a reservation or while the controller shuts down. The key is
    // stored only after a successful send, so a failed send is tried again on the next call.
    if (d.m_ullRCId != 0 && m_FreedStreams.count(key) == 0 && !m_bControllerDeInit && m_pController != nullptr) {
      FreeCopyStreamInfo info;
      info.m_ullCopyId = d.m_ullCopyId;
      info.m_ullStreamNumber = d.m_ullStreamNumber;
      info.m_ullRCId = d.m_ullRCId;
      if (m_pController->SendFreeCopyStreamToCoordinator(GetWorkerId(), info))
        m_FreedStreams.insert(key);
      else
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send FreeCopyStream to coordinator for Copy:[%lu].Stream:[%lu]",
                       copyId, stream);
    }
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Stopped Copying data on Copy:[%lu] Stream:[%lu]", copyId, stream);
  }
  return true;
}

// Publishes three averages, the read time and the reader's own counters into the caller's
// collection. It may run beside the worker's thread, so it should touch nothing but counters and,
// under its lock, the data reader.
void AuxCopyReplicator::OnUpdatePerfCounter(void* counters) {
  _JobPerfCounterCollection* collection = static_cast<_JobPerfCounterCollection*>(counters);
  if (collection == nullptr) return;
  // Taken once, so the records built here carry the same time stamp.
  const uint32_t now = static_cast<uint32_t>(ZrTime::Now());
  struct {
    CAverageCounter* counter;
    uint32_t id;
  } averages[] = {{&m_PLAllocTimes, kCounterPLAlloc},
                  {&m_MediaOpenTimes, kCounterMediaOpen},
                  {&m_NextChunkRecvTimes, kCounterNextChunk}};
  for (auto& avg : averages) {
    const double t = avg.counter->Time();
    // Written as a negated comparison so that a NaN is skipped along with zero and negative times.
    if (!(t > 0.0)) continue;
    _JobPerfCounter c;
    std::memset(static_cast<void*>(&c), 0, sizeof(c));
    c.m_uCounterId = avg.id;
    c.m_uCounterType = kCounterType;
    c.m_uTimeStamp = now;
    // The fraction is cut off, so 12.9 is published as 12 and 0.4 as 0. Going through int64_t
    // avoids converting a double beyond the 32-bit range directly, which C++ leaves undefined.
    c.m_uValue = static_cast<uint32_t>(static_cast<int64_t>(t));
    c.m_uSamples = avg.counter->Samples();
    // Changes the record to network byte order in place, so all fields must be set before this
    // call and not used as numbers after it.
    ZRJobPerfManager::ConvertToNBO(&c);
    ZRJobPerfManager::UpdateCounter(collection, &c);
  }
  const double readTime = m_MediaReadSpeed.Time();
  if (readTime > 0.0) {
    _JobPerfCounter c;
    std::memset(static_cast<void*>(&c), 0, sizeof(c));
    c.m_uCounterId = kCounterMediaRead;
    c.m_uCounterType = kCounterType;
    c.m_uTimeStamp = now;
    c.m_uValue = static_cast<uint32_t>(static_cast<int64_t>(readTime));
    // The read record carries the number of bytes instead of a sample count, so that time and size
    // can be set against each other.
    c.m_ullBytes = m_MediaReadSpeed.Size();
    ZRJobPerfManager::ConvertToNBO(&c);
    ZRJobPerfManager::UpdateCounter(collection, &c);
  }
  // Held over both the null test and the call, so the reader cannot be swapped under the same lock
  // between the two.
  ZrCriticalSectionLock lock(&m_ThreadArgs.m_csDataReader);
  if (m_ThreadArgs.m_pDataReader != nullptr)
    m_ThreadArgs.m_pDataReader->UpdatePerfCounters(collection, static_cast<int>(kCounterMediaRead));
}
