/*
 * Carries a destination copy's calls to its pipeline layer and reports them to PipelineSimulator.
 * Two members hold the state: m_pLayer exists from a successful set-up until close, and m_bStarted
 * is true between start and stop of transfer. Operations check that state before they ask
 * ShouldFail, so a refused call does not use up a numbered failure. Commit, stop, close and the
 * destructor all end a chunk through EndChunk, which needs a layer.
 */
#include "platform/pipeline/ZRArchive.h"

#include "platform/jm/JMSimulator.h"
#include "platform/pipeline/CZRAPipelayer.h"
#include "platform/pipeline/PipelineSimulator.h"

ZRArchive::ZRArchive(ZRJobCtrlClient*, bool, const char* localClientName)
    : m_strClient(localClientName != nullptr ? localClientName : "") {
  PipelineSimulator::Instance().WriterMade();
}

ZRArchive::~ZRArchive() {
  // A writer deleted without closePipeline still ends its chunk here. The layer goes before
  // WriterDestroyed, so the live count drops only once the pipeline is gone.
  if (m_pLayer) EndChunk();
  m_pLayer.reset();
  PipelineSimulator::Instance().WriterDestroyed();
}

int ZRArchive::Refuse(const char* op, const char* why) {
  PipelineSimulator::Instance().Fault(m_ullCopyId, std::string(op) + ": " + why);
  PipelineSimulator::Instance().Record(op, m_ullCopyId, -1, 0);
  return -1;
}

int ZRArchive::EndChunk() {
  // The flag is read when the chunk ends, so a quit that arrives halfway through discards the
  // whole chunk. An aborted chunk returns 0, as it is the expected end for a killed job.
  if (JMSimulator::Instance().QuitFlag(m_llJobId)) {
    m_pLayer->Abort();
    return 0;
  }
  return m_pLayer->Commit();
}

void ZRArchive::SetUpdateCounterModule(CUpdatePerfCounter* module) {
  m_pModule = module;
  if (m_pLayer) m_pLayer->SetUpdateCounterModule(module);
}

int ZRArchive::setupCopyPipeline(SetupCopyPipeArgs_t* args, void*) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (args == nullptr) return Refuse(kPLOpSetup, "no arguments");
  // Taken before the checks below, because the failure lookup and the log entries are keyed by the
  // copy id.
  m_ullCopyId = args->m_ullDestCopyId;
  m_llJobId = static_cast<int64_t>(args->m_ullJobId);
  PLSetupCall call;
  call.destCopyId = args->m_ullDestCopyId;
  call.srcCopyId = args->m_ullSrcCopyId;
  call.jobId = args->m_ullJobId;
  call.storagePolicyId = args->m_ullStoragePolicyId;
  call.ostrCellId = args->m_uOstrCellId;
  call.destStreamNumber = args->m_ullDestStreamNumber;
  call.jobToken = args->m_strJobToken;
  call.xsName = args->m_strXSName;
  call.resourceConsumerId = m_nRCId;
  call.nas = IsNAS();
  // Logged ahead of the checks, so SetupCalls also holds set-ups that were then refused or made to
  // fail.
  sim.RecordSetup(call);
  if (m_pLayer) return Refuse(kPLOpSetup, "the pipeline is already set up");
  if (sim.ShouldFail(kPLOpSetup, m_ullCopyId)) {
    sim.Record(kPLOpSetup, m_ullCopyId, -1, 0);
    return -1;
  }
  m_pLayer.reset(new CZRAPipelayer(m_ullCopyId, m_llJobId));
  // Passes on a module that was set before the layer existed.
  m_pLayer->SetUpdateCounterModule(m_pModule);
  m_bClosed = false;
  sim.Record(kPLOpSetup, m_ullCopyId, 0, 0);
  return 0;
}

int ZRArchive::StartRawDataTransferOverPipeLine(bool) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (!m_pLayer) return Refuse(kPLOpStart, "no pipeline");
  if (sim.ShouldFail(kPLOpStart, m_ullCopyId)) {
    sim.Record(kPLOpStart, m_ullCopyId, -1, 0);
    return -1;
  }
  m_bStarted = true;
  sim.Record(kPLOpStart, m_ullCopyId, 0, 0);
  return 0;
}

int ZRArchive::StopRawDataTransferOverPipeLine() {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (!m_pLayer || !m_bStarted) return Refuse(kPLOpStop, "transfer not started");
  // Cleared before the outcome is known: even when this stop is made to fail, the chunk has been
  // ended and a second stop is refused.
  m_bStarted = false;
  EndChunk();
  const int rc = sim.ShouldFail(kPLOpStop, m_ullCopyId) ? -1 : 0;
  sim.Record(kPLOpStop, m_ullCopyId, rc, 0);
  return rc;
}

char* ZRArchive::allocateRawBuffer(void*, AllocRawBufferRet_t* ret) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  // Zeroed first, so the refusal and failure returns below leave no stale size with the caller.
  if (ret != nullptr) ret->m_uSize = 0;
  if (!m_pLayer || !m_bStarted) {
    Refuse(kPLOpAlloc, "transfer not started");
    return nullptr;
  }
  // ShouldFail stands first so that the call is counted even when the far end has stopped the
  // pipeline.
  if (sim.ShouldFail(kPLOpAlloc, m_ullCopyId) || sim.StopPLReceived(m_ullCopyId)) {
    sim.Record(kPLOpAlloc, m_ullCopyId, -1, 0);
    return nullptr;
  }
  uint32_t size = 0;
  char* buffer = m_pLayer->AllocateBuffer(&size);
  if (ret != nullptr) ret->m_uSize = size;
  sim.Record(kPLOpAlloc, m_ullCopyId, buffer != nullptr ? 0 : -1, size);
  return buffer;
}

int ZRArchive::writeRawBuffer(WriteRawBufferArgs_t* args, void*) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (!m_pLayer || !m_bStarted || args == nullptr) return Refuse(kPLOpWrite, "transfer not started");
  if (sim.ShouldFail(kPLOpWrite, m_ullCopyId)) {
    // A failure set for this call returns before the layer sees it, so nothing of the buffer is
    // stored.
    sim.Record(kPLOpWrite, m_ullCopyId, -1, args->m_uUsedLength);
    return -1;
  }
  const int rc = m_pLayer->WriteBuffer(args->m_uUsedLength);
  sim.Record(kPLOpWrite, m_ullCopyId, rc, args->m_uUsedLength);
  return rc;
}

int ZRArchive::freeBuffer(void*, void*) {
  // Needs only a layer, not a started transfer, so a buffer can still be given back after the
  // stop.
  const int rc = m_pLayer ? m_pLayer->FreeBuffer() : -1;
  PipelineSimulator::Instance().Record(kPLOpFree, m_ullCopyId, rc, 0);
  return rc;
}

uint32_t ZRArchive::getEncryptionType() const { return PipelineSimulator::Instance().EncryptionType(m_ullCopyId); }

int ZRArchive::StopPLReceived() const { return PipelineSimulator::Instance().StopPLReceived(m_ullCopyId) ? 1 : 0; }

uint32_t ZRArchive::auxcopyEncryptionFlags() const { return PipelineSimulator::Instance().EncryptionFlags(m_ullCopyId); }

int ZRArchive::SetEncryptProps(SetEncryptArgs_t* args) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (args == nullptr) return Refuse(kPLOpEncrypt, "no arguments");
  PLEncryptCall call;
  call.copyId = m_ullCopyId;
  call.flags = args->m_uFlags;
  call.ostrCellId = args->m_uOstrCellId;
  call.copyIdArg = args->m_uCopyId;
  call.srcCopyId = args->m_uSrcCopyId;
  call.type = args->m_uType;
  // The ids are copied, so the log entry does not depend on how long the caller keeps args.
  for (uint32_t i = 0; i < args->m_uNumAfIds; ++i) call.archFileIds.push_back(args->AfIds()[i]);
  sim.RecordEncrypt(call);
  const int rc = sim.ShouldFail(kPLOpEncrypt, m_ullCopyId) ? -1 : 0;
  sim.Record(kPLOpEncrypt, m_ullCopyId, rc, args->m_uNumAfIds);
  return rc;
}

int ZRArchive::CommitData() {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (!m_pLayer) return Refuse(kPLOpCommit, "no pipeline");
  // A commit made to fail skips EndChunk, so the chunk stays open and a later commit, stop or
  // close ends it.
  int rc = sim.ShouldFail(kPLOpCommit, m_ullCopyId) ? -1 : EndChunk();
  sim.Record(kPLOpCommit, m_ullCopyId, rc, 0);
  return rc;
}

int ZRArchive::closePipeline(ClosePipelineArgs_t*, void*) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (!m_pLayer) return Refuse(kPLOpClose, "no pipeline");
  // Counters and the last chunk both need the layer, so they come before the reset.
  m_pLayer->CollectCounters();
  EndChunk();
  m_pLayer.reset();  // hands back a buffer left outstanding
  m_bStarted = false;
  m_bClosed = true;
  // A failure set for close changes only the result: the pipeline is already gone, and another
  // close is refused until a new set-up.
  const int rc = sim.ShouldFail(kPLOpClose, m_ullCopyId) ? -1 : 0;
  sim.Record(kPLOpClose, m_ullCopyId, rc, 0);
  return rc;
}
