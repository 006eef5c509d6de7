// CZRAPipelayer: the pipeline layer under a copy pipeline writer. It carries
// raw buffers to the destination copy: it checks each buffer it is given and
// stores its tags as chunks of the destination copy (ZRStoredChunkWriter).
//
// A raw buffer is accepted only when: it is the one buffer handed out and not
// yet written; its used length is not 0, is a multiple of 8 and fits the
// buffer; every record starts 8-aligned with the signature "TAGHD01", its
// header and payload lie inside the used length, its next-header offset names
// the following record's start, and the last record has next-header offset 0
// and ends (padded) exactly at the used length. A buffer that breaks a rule is
// refused (the write fails) and the fault is logged with PipelineSimulator.
//
// The raw buffer is made once and handed out again for every later buffer
// (made anew only when the configured size changes), as a pipeline keeps its
// buffer pool: copying costs no allocation per buffer.
//
// The layer also asks its counter module to publish counters: every 64
// buffers, at close, and, when PipelineSimulator::SetCounterPollMs asks for it,
// on a thread of its own while the layer lives (the module must outlive the
// layer). Apart from that thread, one layer is used by one thread at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/jm/ZRJobPerfManager.h"
#include "platform/pipeline/CUpdatePerfCounter.h"
#include "platform/storage/ZRChunkStore.h"

class CZRAPipelayer {
 public:
  // `jobId`: the job whose quit flag ends a chunk under its part name
  // (ZRStoredChunkWriter::SetJob); 0 none.
  CZRAPipelayer(uint64_t destCopyId, int64_t jobId);
  ~CZRAPipelayer();
  CZRAPipelayer(const CZRAPipelayer&) = delete;
  CZRAPipelayer& operator=(const CZRAPipelayer&) = delete;

  void SetUpdateCounterModule(CUpdatePerfCounter* module);
  CUpdatePerfCounter* GetUpdateCounterModule() const { return m_pModule.load(); }

  // A buffer of the configured size, or null (one is outstanding, or the
  // simulator fails the call).
  char* AllocateBuffer(uint32_t* size);
  // 0 when the outstanding buffer was valid and stored; the buffer is then
  // the layer's again. On failure the buffer stays outstanding.
  int WriteBuffer(uint32_t usedLength);
  // Hands the outstanding buffer back; -1 when there is none.
  int FreeBuffer();
  // Ends the stored chunk being written: the next data starts a new one.
  int Commit();
  // Ends the stored chunk being written without committing it (its job was
  // asked to quit): it keeps its part name and is not recorded.
  void Abort();
  // Asks the counter module for its counters (when there is one).
  void CollectCounters();

  uint64_t BuffersWritten() const { return m_ullBuffers; }

 private:
  // Empty when the buffer is valid, else why not.
  std::string CheckBuffer(uint32_t usedLength) const;
  int Store(uint32_t usedLength);
  // Ends the outstanding buffer's loan; the memory is kept for the next one.
  void TakeBackBuffer();

  void PollCounters(uint32_t ms);

  uint64_t m_ullCopyId;
  std::atomic<CUpdatePerfCounter*> m_pModule{nullptr};
  std::mutex m_pollMu;
  std::condition_variable m_pollCv;
  bool m_bStopPoll = false;
  std::thread m_poller;
  std::unique_ptr<char[]> m_pBuffer;
  uint32_t m_uCapacity = 0;  // of m_pBuffer
  uint32_t m_uSize = 0;      // of the outstanding buffer, 0 when none is
  ZRStoredChunkWriter m_chunk;
  uint64_t m_ullBuffers = 0;
};
