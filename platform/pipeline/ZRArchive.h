// ZRArchive: the stand-in copy pipeline writer of one destination copy.
//
// Life of a writer: setupCopyPipeline (makes its pipeline layer for the
// destination copy of the arguments), StartRawDataTransferOverPipeLine, then
// for each raw buffer allocateRawBuffer, fill, writeRawBuffer (or freeBuffer);
// SetEncryptProps and CommitData between chunks; StopRawDataTransferOverPipeLine
// and closePipeline at the end; delete. Every int result is 0 on success.
// Calls out of this order are refused and logged as faults. What the writer
// receives is stored as chunks of the destination copy (CZRAPipelayer); a chunk
// ends at CommitData, at the stop of transfer and at closePipeline.
//
// The pipeline belongs to the job of its set-up arguments: once the job
// manager asked that job to quit, the pipeline is torn down as a killed job's
// is, and commits nothing more. The chunk it was writing then (at the stop of
// transfer, a commit, closePipeline or deletion) is not finished: it keeps
// its part name and is not recorded, however much of it was written; chunks
// committed before stay whole.
//
// Failures, encryption answers and the call log are PipelineSimulator's. One
// writer is used by one worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pipeline/CUpdatePerfCounter.h"
#include "platform/pipeline/PipelineRecords.h"
#include "service/ZRSharedRecords.h"

class ZRJobCtrlClient;
class CZRAPipelayer;

class ZRArchive {
 public:
  ZRArchive(ZRJobCtrlClient* client, bool auxCopy, const char* localClientName);
  virtual ~ZRArchive();
  ZRArchive(const ZRArchive&) = delete;
  ZRArchive& operator=(const ZRArchive&) = delete;

  void SetResourceConsumerId(int id) { m_nRCId = id; }
  int GetResourceConsumerId() const { return m_nRCId; }
  // Hands the module on to the pipeline layer (now, or when it is made).
  void SetUpdateCounterModule(CUpdatePerfCounter* module);
  virtual bool IsNAS() const { return false; }

  int setupCopyPipeline(SetupCopyPipeArgs_t* args, void* reserved);
  int StartRawDataTransferOverPipeLine(bool sdm);
  int StopRawDataTransferOverPipeLine();
  // The buffer, or null; ret->m_uSize is its size.
  char* allocateRawBuffer(void* reserved, AllocRawBufferRet_t* ret);
  int writeRawBuffer(WriteRawBufferArgs_t* args, void* reserved);
  int freeBuffer(void* a, void* b);
  // 0: the destination copy is not encrypted.
  uint32_t getEncryptionType() const;
  // 1 when the far end stopped the pipeline.
  int StopPLReceived() const;
  uint32_t auxcopyEncryptionFlags() const;
  int SetEncryptProps(SetEncryptArgs_t* args);
  int CommitData();
  int closePipeline(ClosePipelineArgs_t* args, void* reserved);

  uint64_t DestCopyId() const { return m_ullCopyId; }
  bool TransferStarted() const { return m_bStarted; }

 private:
  // Logs a call out of order as a fault; -1.
  int Refuse(const char* op, const char* why);
  // Ends the chunk being written: commits it, or leaves it part-made when
  // the job was asked to quit. 0 on success.
  int EndChunk();

  std::string m_strClient;
  int m_nRCId = 0;
  uint64_t m_ullCopyId = 0;
  int64_t m_llJobId = 0;
  CUpdatePerfCounter* m_pModule = nullptr;
  std::unique_ptr<CZRAPipelayer> m_pLayer;
  bool m_bStarted = false;
  bool m_bClosed = false;
};

// The writer for NAS destinations; it behaves as ZRArchive.
class ZRArchiveNAS : public ZRArchive {
 public:
  ZRArchiveNAS(ZRJobCtrlClient* client, bool auxCopy, const char* localClientName)
      : ZRArchive(client, auxCopy, localClientName) {}
  bool IsNAS() const override { return true; }
};
