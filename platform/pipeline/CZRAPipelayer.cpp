/*
 * Lends out one raw buffer at a time, checks what the caller put in it and stores its records in
 * chunks of the destination copy. A normal round is AllocateBuffer, fill, WriteBuffer; FreeBuffer
 * ends a loan without storing anything. WriteBuffer validates the whole buffer before Store
 * touches the chunk writer, so a malformed buffer leaves no partial data behind. Counter
 * collection runs beside this, from the writing thread and from an optional polling thread that
 * shares only the module pointer and the stop flag with it.
 */
#include "platform/pipeline/CZRAPipelayer.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZR_POISON(p, n) ((void)(p), (void)(n))
#define ZR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/PipelineSimulator.h"

namespace {
// How often (in buffers) the layer collects its module's counters.
const uint64_t kCounterInterval = 64;
}  // namespace

// The kept buffer is poisoned while it is not handed out, so that a worker
// touching a buffer after writing or freeing it is caught under the address
// sanitizer as a use after free would be.
void CZRAPipelayer::TakeBackBuffer() {
  // Size 0 is the mark that no buffer is on loan; AllocateBuffer, CheckBuffer and FreeBuffer all
  // test it.
  m_uSize = 0;
  if (m_pBuffer) ZR_POISON(m_pBuffer.get(), m_uCapacity);
}

CZRAPipelayer::CZRAPipelayer(uint64_t destCopyId, int64_t jobId) : m_ullCopyId(destCopyId) {
  m_chunk.SetJob(jobId);
  const uint32_t ms = PipelineSimulator::Instance().CounterPollMs();
  // Started in the constructor body, when every member the thread uses already exists. Until a
  // module is set, its rounds do nothing.
  if (ms != 0) m_poller = std::thread([this, ms] { PollCounters(ms); });
}

CZRAPipelayer::~CZRAPipelayer() {
  if (m_poller.joinable()) {
    {
      std::lock_guard<std::mutex> l(m_pollMu);
      // Set under the mutex so that the poller cannot miss it between testing the flag and going
      // to sleep. The join then waits for any callback still running.
      m_bStopPoll = true;
    }
    m_pollCv.notify_all();
    m_poller.join();
  }
  m_chunk.Close();
  // The array is freed after this body ends, so its poison marks must be gone by then.
  if (m_pBuffer) ZR_UNPOISON(m_pBuffer.get(), m_uCapacity);
}

void CZRAPipelayer::SetUpdateCounterModule(CUpdatePerfCounter* module) { m_pModule = module; }

void CZRAPipelayer::PollCounters(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_pollMu);
  // A timeout returns false and leads to one collection; the stop flag returns true and ends the
  // loop at once, without waiting out the interval.
  while (!m_pollCv.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_bStopPoll; })) {
    // Unlocked during the callback, so a slow module does not keep the destructor from setting the
    // stop flag.
    l.unlock();
    CollectCounters();
    l.lock();
  }
}

char* CZRAPipelayer::AllocateBuffer(uint32_t* size) {
  PipelineSimulator& sim = PipelineSimulator::Instance();
  if (m_uSize != 0) {
    sim.Fault(m_ullCopyId, "a raw buffer was asked for while one is outstanding");
    return nullptr;
  }
  const uint32_t n = sim.RawBufferSize();
  if (n == 0) return nullptr;
  if (!m_pBuffer || m_uCapacity != n) {
    if (m_pBuffer) ZR_UNPOISON(m_pBuffer.get(), m_uCapacity);
    m_pBuffer.reset(new (std::nothrow) char[n]);
    // Capacity follows the allocation result, so after a failed allocation the next call tries
    // again instead of trusting a stale size.
    m_uCapacity = m_pBuffer ? n : 0;
    if (!m_pBuffer) return nullptr;
  }
  ZR_UNPOISON(m_pBuffer.get(), n);
  m_uSize = n;
  if (size != nullptr) *size = n;
  return m_pBuffer.get();
}

// Walks the chain of records and returns the reason for the first broken rule, or an empty string.
// For example, a record at 0 whose padded size is 64 must name 64 as its next header, or 0 if the
// used length is exactly 64.
std::string CZRAPipelayer::CheckBuffer(uint32_t used) const {
  if (m_uSize == 0) return "write without an outstanding raw buffer";
  if (used == 0) return "write of an empty raw buffer";
  if (used > m_uSize) return "used length " + std::to_string(used) + " exceeds buffer size " + std::to_string(m_uSize);
  if (used % 8 != 0) return "used length " + std::to_string(used) + " is not a multiple of 8";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_pBuffer.get());
  uint64_t off = 0;
  for (;;) {
    if (off % 8 != 0) return "record at " + std::to_string(off) + " is not 8-aligned";
    // Must come before Load, which would otherwise read a header beyond the used bytes. The sums
    // are 64-bit, so a huge payload length cannot wrap around and pass.
    if (off + _PIPE_LINE_TAG_HEADER::kSize > used) return "header at " + std::to_string(off) + " passes the used length";
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(p + off);
    if (!h.HasSignature()) return "record at " + std::to_string(off) + " has no tag signature";
    const uint64_t record = PipeLineTag::RecordSize(h.PayloadLength());
    if (off + _PIPE_LINE_TAG_HEADER::kSize + h.PayloadLength() > used)
      return "payload of record at " + std::to_string(off) + " passes the used length";
    const uint32_t next = h.NextHeaderOffset();
    if (next == 0) {
      if (off + record != used)
        return "last record at " + std::to_string(off) + " ends at " + std::to_string(off + record) +
               ", not at the used length " + std::to_string(used);
      return std::string();
    }
    if (next != off + record)
      return "record at " + std::to_string(off) + " names next header " + std::to_string(next) + ", expected " +
             std::to_string(off + record);
    off = next;
  }
}

// Relies on CheckBuffer having accepted the buffer: offsets are followed here without further
// tests. A chunk is closed and a new one opened whenever the writer says the record's archive file
// needs it, so one buffer can span several chunks.
int CZRAPipelayer::Store(uint32_t used) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_pBuffer.get());
  uint64_t off = 0;
  while (off < used) {
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(p + off);
    if (m_chunk.IsOpen() && m_chunk.NeedsNewChunk(h.ArchFileId()) && m_chunk.Close() != 0) return -1;
    if (!m_chunk.IsOpen() && m_chunk.Open(m_ullCopyId) != 0) return -1;
    if (m_chunk.Queue(p + off, p + off + _PIPE_LINE_TAG_HEADER::kSize, h.PayloadLength()) != 0) return -1;
    if (h.NextHeaderOffset() == 0) break;
    off = h.NextHeaderOffset();
  }
  // The buffer goes back to the caller: what it holds is written now.
  return m_chunk.Flush();
}

int CZRAPipelayer::WriteBuffer(uint32_t used) {
  const std::string why = CheckBuffer(used);
  if (!why.empty()) {
    PipelineSimulator::Instance().Fault(m_ullCopyId, why);
    return -1;
  }
  if (Store(used) != 0) {
    std::string what = "the destination chunk could not be written";
    if (!m_chunk.Failure().empty()) what += ": " + m_chunk.Failure();
    PipelineSimulator::Instance().StoreFailed(m_ullCopyId, what, m_chunk.FailureError());
    return -1;
  }
  TakeBackBuffer();
  // The count rises before the test, so collection happens after buffers 64, 128 and so on, and
  // only for buffers that were stored.
  if (++m_ullBuffers % kCounterInterval == 0) CollectCounters();
  return 0;
}

int CZRAPipelayer::FreeBuffer() {
  if (m_uSize == 0) return -1;
  TakeBackBuffer();
  return 0;
}

int CZRAPipelayer::Commit() { return m_chunk.Close(); }

void CZRAPipelayer::Abort() { m_chunk.Abandon(); }

void CZRAPipelayer::CollectCounters() {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // the module in between.
  CUpdatePerfCounter* module = m_pModule.load();
  if (module == nullptr) return;
  _JobPerfCounterCollection collection;
  module->OnUpdatePerfCounter(&collection);
  std::vector<_JobPerfCounter> host;
  for (const _JobPerfCounter& c : collection.Counters()) host.push_back(ZRJobPerfManager::ConvertFromNBO(c));
  PipelineSimulator::Instance().AddCounters(m_ullCopyId, host);
}
