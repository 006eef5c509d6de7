// ZRClient: the platform's lookup of a client (host) by name: its client id
// and its mangled network host name, the name the on-demand launcher targets.
//
// This stand-in answers from ZRClientDirectory, a process-wide table. A name
// that was never added is found on first lookup with the next free client id
// and its own name as mangled name, so that a scenario need not list its
// hosts; a test makes a lookup fail with FailLookup. Thread safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class ZRClientDirectory {
 public:
  enum Lookup { kClientId, kMangledName };

  static ZRClientDirectory& Instance();
  void Reset();

  void AddHost(const std::string& name, uint64_t clientId, const std::string& mangledName);
  // Every lookup of `what` for `name` fails (with 1) while set.
  void FailLookup(const std::string& name, Lookup what, bool fail);

  // 0 with the answer, or 1.
  int ClientId(const std::string& name, uint64_t* id);
  int MangledName(const std::string& name, std::string* mangled);
  // The client name whose mangled name is `mangled`; `mangled` itself when
  // none is.
  std::string NameOfMangled(const std::string& mangled);

 private:
  struct Entry {
    uint64_t clientId = 0;
    std::string mangled;
  };
  ZRClientDirectory() {}
  Entry& FindOrAddLocked(const std::string& name);

  std::mutex m_mu;
  std::map<std::string, Entry> m_hosts;
  std::set<std::pair<std::string, int>> m_failing;
  uint64_t m_nextId = 2;
};

class ZRClient {
 public:
  // The name type and the further argument are accepted and not used.
  explicit ZRClient(const std::string& name, int nameType = 0, int reserved = 0, int reserved2 = 0);

  // 0 on success.
  int getClientId(uint64_t& id, void* reserved = nullptr);
  int getNetworkHostnameMangled(std::string& mangled, void* reserved = nullptr);

 private:
  std::string m_strName;
};
