/*
 * Serves client id and mangled name lookups from one process-wide table behind a single mutex. A
 * ZRClient holds just a name and forwards each query to the directory. There a failure set for
 * that name and lookup kind is checked first, so a failing lookup adds no entry.
 */
#include "platform/clients/ZRClient.h"

ZRClientDirectory& ZRClientDirectory::Instance() {
  // Never deleted, so a lookup made while the process exits still finds a live table.
  static ZRClientDirectory* instance = new ZRClientDirectory();
  return *instance;
}

void ZRClientDirectory::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_hosts.clear();
  m_failing.clear();
  m_nextId = 2;
}

void ZRClientDirectory::AddHost(const std::string& name, uint64_t clientId, const std::string& mangledName) {
  std::lock_guard<std::mutex> lock(m_mu);
  Entry& e = m_hosts[name];
  e.clientId = clientId;
  e.mangled = mangledName;
  // Keeps automatic ids clear of the ones given here: after a host with id 7 the next unlisted
  // name gets 8, while id 1 leaves the counter alone.
  if (clientId >= m_nextId) m_nextId = clientId + 1;
}

void ZRClientDirectory::FailLookup(const std::string& name, Lookup what, bool fail) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (fail) m_failing.insert({name, what});
  else m_failing.erase({name, what});
}

// The caller must hold m_mu, which is not recursive, and must finish with the returned reference
// before unlocking.
ZRClientDirectory::Entry& ZRClientDirectory::FindOrAddLocked(const std::string& name) {
  auto it = m_hosts.find(name);
  if (it != m_hosts.end()) return it->second;
  Entry& e = m_hosts[name];
  e.clientId = m_nextId++;
  e.mangled = name;
  return e;
}

int ZRClientDirectory::ClientId(const std::string& name, uint64_t* id) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (name.empty() || m_failing.count({name, kClientId}) != 0) return 1;
  *id = FindOrAddLocked(name).clientId;
  return 0;
}

int ZRClientDirectory::MangledName(const std::string& name, std::string* mangled) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (name.empty() || m_failing.count({name, kMangledName}) != 0) return 1;
  *mangled = FindOrAddLocked(name).mangled;
  return 0;
}

std::string ZRClientDirectory::NameOfMangled(const std::string& mangled) {
  std::lock_guard<std::mutex> lock(m_mu);
  // When two hosts share a mangled name, the first in name order wins.
  for (const auto& kv : m_hosts) {
    if (kv.second.mangled == mangled) return kv.first;
  }
  return mangled;
}

ZRClient::ZRClient(const std::string& name, int, int, int) : m_strName(name) {}

int ZRClient::getClientId(uint64_t& id, void*) { return ZRClientDirectory::Instance().ClientId(m_strName, &id); }

int ZRClient::getNetworkHostnameMangled(std::string& mangled, void*) {
  return ZRClientDirectory::Instance().MangledName(m_strName, &mangled);
}
