// CipherCacheSingleton: the process's cache of encryption keys, one map per
// job. A controller removes its job's map when it stops. There is no instance
// until one is made (CreateInstance); GetCurrentInstance answers null then.
// This stand-in keeps only which jobs have a map. Thread safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

class CipherCacheSingleton {
 public:
  static CipherCacheSingleton* GetCurrentInstance();
  static CipherCacheSingleton* CreateInstance();
  // Drops the instance (tests).
  static void DestroyInstance();

  void AddMap(int64_t jobId);
  void RemoveMap(int64_t jobId);
  bool HasMap(int64_t jobId) const;

 private:
  CipherCacheSingleton() {}
  mutable std::mutex m_mu;
  std::set<int64_t> m_jobs;
};
