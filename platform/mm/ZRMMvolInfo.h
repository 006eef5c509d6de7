// The media manager's connection object and its volume-information client, as
// the compactor uses them to report volumes whose size changed.
//
// MLMMessageInstance is one connection: unconnected when made, connected by
// Init. ZRMMvolInfo sends a list of MMVolumeSize records over a connection.
// Both are served by the process-wide VolSizeSimulator, whose set-up surface
// makes the Nth Init or the Nth send fail and whose call log keeps every list
// sent. Thread safe.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

struct MMVolumeSize {
  MMVolumeSize() : uVolumeId(0), uSize(0) {}
  MMVolumeSize(uint32_t volumeId, uint32_t size) : uVolumeId(volumeId), uSize(size) {}
  uint32_t uVolumeId;
  uint32_t uSize;
};

class MLMMessageInstance {
 public:
  MLMMessageInstance() : m_bConnected(false) {}
  // 0 when connected to the service of `serviceKind`.
  int Init(int serviceKind);
  bool isConnectionGood() const { return m_bConnected; }

 private:
  bool m_bConnected;
};

class ZRMMvolInfo {
 public:
  ZRMMvolInfo(int flags, MLMMessageInstance* conn) : m_pConn(conn) { (void)flags; }
  // 0 when the media manager took the list.
  int setVolumeSize(const std::list<MMVolumeSize>& volumes);

 private:
  MLMMessageInstance* m_pConn;
};

class VolSizeSimulator {
 public:
  static VolSizeSimulator& Instance();
  void Reset();
  // The nth call (1-based, since Reset) fails.
  void FailInitAt(int n);
  void FailSendAt(int n);
  // Every list sent successfully, in order.
  std::vector<std::vector<MMVolumeSize>> Sent() const;
  int InitCalls() const;
  int SendCalls() const;

  // Called by the clients.
  int OnInit();
  int OnSend(const std::list<MMVolumeSize>& volumes);

 private:
  mutable std::mutex m_mu;
  int m_initCalls = 0, m_sendCalls = 0, m_failInit = 0, m_failSend = 0;
  std::vector<std::vector<MMVolumeSize>> m_sent;
};
