// PipelineSimulator: the process-wide set-up surface and call log of the
// stand-in copy pipeline writers (ZRArchive, ZRArchiveNAS) and their pipeline
// layer.
//
// Set-up: the raw buffer size; per destination copy the encryption type the
// writer reports, its auxiliary-copy encryption flags and whether its far end
// stopped the pipeline; a failure of the Nth call of an operation for a copy
// (copy id 0: counted over every copy) or of every call.
//
// Call log: every operation with copy id and result; the set-up and
// encryption arguments received; every fault the writers found in a raw
// buffer or in the order of calls (a correct worker causes none); the
// counters the pipeline collected from its counter module. Thread safe.
//
// Bounded: a copy of many GiB makes calls and counter samples per buffer, so
// the operations, faults and counters kept are the latest kLogLimit of each
// (per copy for counters); CallCount counts every call since Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/jm/ZRJobPerfManager.h"

extern const char* const kPLOpSetup;
extern const char* const kPLOpStart;
extern const char* const kPLOpStop;
extern const char* const kPLOpAlloc;
extern const char* const kPLOpWrite;
extern const char* const kPLOpFree;
extern const char* const kPLOpEncrypt;
extern const char* const kPLOpCommit;
extern const char* const kPLOpClose;

struct PLCall {
  std::string op;
  uint64_t copyId;
  int result;
  uint64_t value;  // buffer size, used length, or 0
};

struct PLEncryptCall {
  uint64_t copyId;
  uint32_t flags, ostrCellId, copyIdArg, srcCopyId, type;
  std::vector<uint32_t> archFileIds;
};

struct PLSetupCall {
  uint64_t destCopyId;
  uint64_t srcCopyId;
  uint64_t jobId;
  uint64_t storagePolicyId;
  uint32_t ostrCellId;
  uint64_t destStreamNumber;
  std::string jobToken;
  std::string xsName;
  int resourceConsumerId;
  bool nas;
};

// A destination's data that its pipeline could not store: the file and why
// (the system's error number, 0 when none applies).
struct PLStoreFailure {
  uint64_t copyId;
  std::string what;
  int error;
};

class PipelineSimulator {
 public:
  static const size_t kLogLimit = 4096;
  // The raw buffer a copy pipeline hands out unless SetRawBufferSize says.
  static constexpr uint32_t kDefaultRawBufferSize = 512 * 1024;

  static PipelineSimulator& Instance();
  void Reset();

  // --- set-up ---
  void SetRawBufferSize(uint32_t size);
  uint32_t RawBufferSize() const;
  void SetEncryptionType(uint64_t copyId, uint32_t type);
  uint32_t EncryptionType(uint64_t copyId) const;
  void SetEncryptionFlags(uint64_t copyId, uint32_t flags);
  uint32_t EncryptionFlags(uint64_t copyId) const;
  void SetStopPLReceived(uint64_t copyId, bool stopped);
  bool StopPLReceived(uint64_t copyId) const;
  // When not 0, each pipeline layer asks its counter module for counters on a
  // thread of its own every `ms` milliseconds (real time), as a pipeline
  // does; 0 (default) collects only now and then on the writer's thread.
  void SetCounterPollMs(uint32_t ms);
  uint32_t CounterPollMs() const;
  void FailAt(const std::string& op, uint64_t copyId, int n);
  void FailAlways(const std::string& op, uint64_t copyId, bool fail);

  // --- call log ---
  std::vector<PLCall> Calls() const;
  size_t CallCount(const std::string& op, uint64_t copyId = 0) const;
  std::vector<PLSetupCall> SetupCalls() const;
  std::vector<PLEncryptCall> EncryptCalls() const;
  std::vector<std::string> Faults() const;
  // The stores that failed, in order (each also one of Faults).
  std::vector<PLStoreFailure> StoreFailures() const;
  // Counters the pipelines of a copy collected, in host byte order.
  std::vector<_JobPerfCounter> Counters(uint64_t copyId) const;
  size_t WritersLive() const;
  size_t WritersMade() const;

  // --- used by the stand-ins ---
  bool ShouldFail(const std::string& op, uint64_t copyId);
  void Record(const std::string& op, uint64_t copyId, int result, uint64_t value);
  void RecordSetup(const PLSetupCall& call);
  void RecordEncrypt(const PLEncryptCall& call);
  void Fault(uint64_t copyId, const std::string& what);
  void StoreFailed(uint64_t copyId, const std::string& what, int error);
  void AddCounters(uint64_t copyId, const std::vector<_JobPerfCounter>& counters);
  void WriterMade();
  void WriterDestroyed();

 private:
  PipelineSimulator() = default;
  mutable std::mutex m_mu;
  uint32_t m_bufferSize = kDefaultRawBufferSize;
  uint32_t m_pollMs = 0;
  std::map<uint64_t, uint32_t> m_encType, m_encFlags;
  std::map<uint64_t, bool> m_stopped;
  std::map<std::tuple<std::string, uint64_t>, std::vector<int>> m_failAt;
  std::map<std::tuple<std::string, uint64_t>, bool> m_failAlways;
  std::map<std::tuple<std::string, uint64_t>, int> m_counts;
  std::deque<PLCall> m_calls;
  std::vector<PLSetupCall> m_setups;
  std::deque<PLEncryptCall> m_encrypts;
  std::deque<std::string> m_faults;
  std::deque<PLStoreFailure> m_storeFailures;
  std::map<uint64_t, std::deque<_JobPerfCounter>> m_counters;
  size_t m_live = 0, m_made = 0;
};
