/*
 * Converts counter records between host and network byte order and appends them to a collection,
 * counting the additions process-wide.
 */
#include "platform/jm/ZRJobPerfManager.h"

#include <arpa/inet.h>

#include <atomic>

namespace {

std::atomic<uint64_t> g_updates{0};

// Reverses each half and exchanges the halves: on a little-endian host 0x0102030405060708 becomes
// 0x0807060504030201.
uint64_t Swap64(uint64_t v) {
  return (static_cast<uint64_t>(htonl(static_cast<uint32_t>(v))) << 32) | htonl(static_cast<uint32_t>(v >> 32));
}

// Leaves m_abyWord32 alone, as it is an array of single bytes.
void Swap(_JobPerfCounter* c) {
  c->m_uCounterId = htonl(c->m_uCounterId);
  c->m_uCounterType = htonl(c->m_uCounterType);
  c->m_uTimeStamp = htonl(c->m_uTimeStamp);
  c->m_uValue = htonl(c->m_uValue);
  c->m_uWord16 = htonl(c->m_uWord16);
  c->m_uSamples = htonl(c->m_uSamples);
  c->m_ullWord24 = Swap64(c->m_ullWord24);
  c->m_ullBytes = Swap64(c->m_ullBytes);
  c->m_ullWord104 = Swap64(c->m_ullWord104);
}

}  // namespace

// Works in place, so a second call on the same record turns it back to host order.
void ZRJobPerfManager::ConvertToNBO(_JobPerfCounter* counter) {
  if (counter != nullptr) Swap(counter);
}

_JobPerfCounter ZRJobPerfManager::ConvertFromNBO(const _JobPerfCounter& counter) {
  _JobPerfCounter c = counter;
  Swap(&c);  // the conversion is its own inverse
  return c;
}

// Appends a copy as it stands, without converting it: the caller must have run ConvertToNBO first.
// Rejected null arguments are not counted.
int ZRJobPerfManager::UpdateCounter(_JobPerfCounterCollection* collection, _JobPerfCounter* counter) {
  if (collection == nullptr || counter == nullptr) return -1;
  {
    std::lock_guard<std::mutex> l(collection->mu);
    collection->counters.push_back(*counter);
  }
  ++g_updates;
  return 0;
}

uint64_t ZRJobPerfManager::UpdateCount() { return g_updates.load(); }

void ZRJobPerfManager::Reset() { g_updates = 0; }
