// ZRJobPerfManager: the job performance manager's counter records and the two
// calls a module uses to publish its counters into a collection.
//
// A module fills a _JobPerfCounter in host order, converts it with
// ConvertToNBO (every field to network byte order, as the job manager takes
// them) and adds it with UpdateCounter. The stand-in collection keeps the
// records it was given, in order; ConvertFromNBO reads one back. Counts of
// UpdateCounter calls are kept process-wide for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

// One counter, 112 bytes. The constructor zeroes every field and sets the type
// to 10000.
struct _JobPerfCounter {
  _JobPerfCounter() : m_uCounterType(10000) {}

  uint32_t m_uCounterId = 0;     // 0
  uint32_t m_uCounterType = 0;   // 4
  uint32_t m_uTimeStamp = 0;     // 8: seconds, low 32 bits
  uint32_t m_uValue = 0;         // 12
  uint32_t m_uWord16 = 0;        // 16
  uint32_t m_uSamples = 0;       // 20
  uint64_t m_ullWord24 = 0;      // 24
  unsigned char m_abyWord32[64] = {};  // 32
  uint64_t m_ullBytes = 0;       // 96
  uint64_t m_ullWord104 = 0;     // 104
};

static_assert(std::is_standard_layout<_JobPerfCounter>::value, "");
static_assert(sizeof(_JobPerfCounter) == 112, "_JobPerfCounter size");
static_assert(offsetof(_JobPerfCounter, m_uCounterType) == 4, "");
static_assert(offsetof(_JobPerfCounter, m_uTimeStamp) == 8, "");
static_assert(offsetof(_JobPerfCounter, m_uValue) == 12, "");
static_assert(offsetof(_JobPerfCounter, m_uWord16) == 16, "");
static_assert(offsetof(_JobPerfCounter, m_uSamples) == 20, "");
static_assert(offsetof(_JobPerfCounter, m_ullWord24) == 24, "");
static_assert(offsetof(_JobPerfCounter, m_abyWord32) == 32, "");
static_assert(offsetof(_JobPerfCounter, m_ullBytes) == 96, "");
static_assert(offsetof(_JobPerfCounter, m_ullWord104) == 104, "");

// A collection of counters in network byte order. Thread safe.
struct _JobPerfCounterCollection {
  std::vector<_JobPerfCounter> Counters() const {
    std::lock_guard<std::mutex> l(mu);
    return counters;
  }
  mutable std::mutex mu;
  std::vector<_JobPerfCounter> counters;
};

class ZRJobPerfManager {
 public:
  static void ConvertToNBO(_JobPerfCounter* counter);
  static _JobPerfCounter ConvertFromNBO(const _JobPerfCounter& counter);
  // 0 on success; -1 for a null collection or counter.
  static int UpdateCounter(_JobPerfCounterCollection* collection, _JobPerfCounter* counter);

  // Test surface: UpdateCounter calls since Reset.
  static uint64_t UpdateCount();
  static void Reset();
};
