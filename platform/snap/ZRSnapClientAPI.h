// The snapshot client as offline-snapshot copies use it: a volume list of one
// primary snapshot job (SMVolSnapInfo of SMVolumeInfo) handed to
// runOfflineReplication, which has the replica snapshots of those volumes
// made in the destination copy.
//
// The stand-in records every replication it is asked for in SnapSimulator
// (job, snapshot job, copy parameter and type, flags, volumes) and answers as
// scripted there: success, or the failure of the Nth call with an error code
// and text that the list then carries. Thread safe through the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct SMVolumeInfo {
  int archFileId = 0;
  int copyId = 0;
  int ostrCellId = 0;
};

class SMVolSnapInfo {
 public:
  // Empties the list and its error; the other values stay.
  void reset(int reserved);
  void addVolume(const SMVolumeInfo& volume, bool append);
  const std::vector<SMVolumeInfo>& volumes() const { return m_volumes; }
  bool empty() const { return m_volumes.empty(); }

  void setRetrieveValidFlags(uint32_t flags) { m_uFlags = flags; }
  void setJobId(int64_t jobId) { m_llJobId = jobId; }
  void setSnapJobId(uint32_t snapJobId) { m_uSnapJobId = snapJobId; }
  void setCopyParam(uint32_t copyId) { m_uCopyParam = copyId; }
  void setCopyParamType(int type) { m_nCopyParamType = type; }
  uint32_t retrieveValidFlags() const { return m_uFlags; }
  int64_t jobId() const { return m_llJobId; }
  uint32_t snapJobId() const { return m_uSnapJobId; }
  uint32_t copyParam() const { return m_uCopyParam; }
  int copyParamType() const { return m_nCopyParamType; }

  void setError(int code, const std::string& text) {
    m_nErrorCode = code;
    m_strError = text;
  }
  int getErrorCode() const { return m_nErrorCode; }
  const std::string& getErrorString() const { return m_strError; }

 private:
  std::vector<SMVolumeInfo> m_volumes;
  uint32_t m_uFlags = 0;
  int64_t m_llJobId = 0;
  uint32_t m_uSnapJobId = 0;
  uint32_t m_uCopyParam = 0;
  int m_nCopyParamType = 0;
  int m_nErrorCode = 0;
  std::string m_strError;
};

class ZRSnapClientAPI {
 public:
  // True when the replicas were made; else the list's error tells why.
  bool runOfflineReplication(SMVolSnapInfo& list);
};

// One replication asked for.
struct SnapReplication {
  int64_t jobId = 0;
  uint32_t snapJobId = 0;
  uint32_t copyParam = 0;
  int copyParamType = 0;
  uint32_t flags = 0;
  std::vector<SMVolumeInfo> volumes;
  bool ok = false;
};

class SnapSimulator {
 public:
  static SnapSimulator& Instance();
  void Reset();
  // The nth replication (1-based, since Reset) fails with this code and text.
  void FailAt(int n, int code, const std::string& text);
  // The replications asked for, the last kMaxLog of them.
  std::vector<SnapReplication> Replications() const;
  size_t Count() const;

  // Used by the client.
  bool Replicate(const SMVolSnapInfo& list, int* code, std::string* text);

  static const size_t kMaxLog = 4096;

 private:
  SnapSimulator() = default;
  mutable std::mutex m_mu;
  struct Failure {
    int code;
    std::string text;
  };
  std::vector<std::pair<int, Failure>> m_failAt;
  std::vector<SnapReplication> m_log;
  size_t m_count = 0;
};
