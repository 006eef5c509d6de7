// CSIDBClientApi: the platform's client of a deduplication database. Each
// session of the system owns one. Every operation returns 0 on success, else
// a result code whose text GetErrorString gives.
//
// This stand-in serves only what the coordinator asks (a store's compaction
// progress) from SIDBSimulator, a process-wide table of scripted answers per
// store; a store never scripted answers 0 for every step and zero counts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class EvDebug;

class SIDBSimulator {
 public:
  enum Step { kInitialize, kConnect, kCompactionProgress };
  struct Progress {
    uint64_t compactable = 0;
    uint64_t compacted = 0;
    uint64_t dataGain = 0;
  };

  static SIDBSimulator& Instance();
  void Reset();

  // The result code of `step` for every session of `storeId`.
  void SetResult(int storeId, Step step, int code);
  void SetCompactionProgress(int storeId, const Progress& progress);
  // Calls of `step` made since Reset.
  int Calls(Step step) const;

  int Answer(int storeId, Step step);
  Progress CompactionProgress(int storeId) const;

 private:
  SIDBSimulator() {}
  mutable std::mutex m_mu;
  std::map<std::pair<int, int>, int> m_results;
  std::map<int, Progress> m_progress;
  std::map<int, int> m_calls;
};

class CSIDBClientApi {
 public:
  explicit CSIDBClientApi(EvDebug* log);
  ~CSIDBClientApi();
  CSIDBClientApi(const CSIDBClientApi&) = delete;
  CSIDBClientApi& operator=(const CSIDBClientApi&) = delete;

  int InitializeByEngineId(int storeId);
  int ConnectGroup(int group);
  int GetCompactionProgress(uint64_t& compactable, uint64_t& compacted, uint64_t& dataGain);
  std::string GetErrorString(int code) const;

 private:
  int m_nStoreId;
  bool m_bInitialized;
  bool m_bConnected;
};
