/*
 * Two locks split the work: g_instanceMu guards the pointer to the one instance, m_mu the job ids
 * inside it. Callers use the pointer after g_instanceMu is released, so they must be done with it
 * before DestroyInstance.
 */
#include "platform/cipher/CipherCacheSingleton.h"

namespace {
std::mutex g_instanceMu;
CipherCacheSingleton* g_instance = nullptr;
}  // namespace

CipherCacheSingleton* CipherCacheSingleton::GetCurrentInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  return g_instance;
}

CipherCacheSingleton* CipherCacheSingleton::CreateInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  if (g_instance == nullptr) g_instance = new CipherCacheSingleton();
  return g_instance;
}

void CipherCacheSingleton::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  delete g_instance;
  g_instance = nullptr;
}

void CipherCacheSingleton::AddMap(int64_t jobId) {
  std::lock_guard<std::mutex> lock(m_mu);
  // A job added twice is held once, so one RemoveMap ends it.
  m_jobs.insert(jobId);
}

void CipherCacheSingleton::RemoveMap(int64_t jobId) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_jobs.erase(jobId);
}

bool CipherCacheSingleton::HasMap(int64_t jobId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_jobs.count(jobId) != 0;
}
