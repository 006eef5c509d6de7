// The engine behind CZrNetworkServer and CZrNetwork: the session ends, their
// delivery queues, the delivery threads, injected failures and the call log.
// See CZrNetwork.h for the behaviour; this class only keeps it.
//
// Each end has a FIFO of pending deliveries. An end with deliveries waits in
// a ready queue; a delivery thread takes it, makes its first delivery with
// the lock released, and queues the end again when more is pending. An end is
// never in the hands of two threads, which keeps each end's order.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/network/CZrNetwork.h"

class ZrLoopback {
 public:
  static const int kDeliveryThreads = 4;

  explicit ZrLoopback(CZrNetworkServer* server);
  // Drops what is pending and joins the delivery threads.
  ~ZrLoopback();

  // Server side.
  CKaError Acquire(ZrnHandle_t handle, CZrNetwork** session);
  CKaError Release(ZrnHandle_t handle);
  void SetReceiver(const std::string* host, const CZrNetworkServer::Receiver& receiver);
  std::pair<ZrnHandle_t, ZrnHandle_t> CreatePair(const std::string& hostA, const std::string& hostB);
  bool Exists(ZrnHandle_t handle);
  void FailAt(ZrnHandle_t handle, CZrNetworkServer::Fault fault, int n);
  void FailAlways(ZrnHandle_t handle, CZrNetworkServer::Fault fault, bool fail);
  void FailSendOf(ZrnHandle_t handle, const std::string& tagName, int n);
  void Drop(ZrnHandle_t handle, bool bothEnds);
  void Inject(ZrnHandle_t handle, int kind, bool xdr, unsigned long type, TqMessageBase* message);
  void Hold(const std::string& host, const std::string& tagName);
  ZrnHandle_t HeldEnd(const std::string& host, const std::string& tagName);
  void Unhold(const std::string& host, const std::string& tagName);
  std::vector<CZrNetworkServer::CallRecord> Calls(ZrnHandle_t handle);
  std::vector<CZrNetworkServer::DeliveryRecord> Deliveries(ZrnHandle_t handle);
  int Held(ZrnHandle_t handle);
  std::string Host(ZrnHandle_t handle);
  bool WaitIdle(unsigned long realMs);
  void Reset();

  // Session side.
  bool IsConnected(ZrnHandle_t handle);
  bool RemoteHost(ZrnHandle_t handle, std::string* name);
  CKaError Send(ZrnHandle_t handle, TqMessageBase* message, bool& flag);
  CKaError End(ZrnHandle_t handle, CZrNetworkServer::CallRecord::Op op, bool& flag);

 private:
  // The operations whose calls are counted for injected failures.
  enum CountedOp { kOpAcquire, kOpRelease, kOpSend, kOpIsConnected, kOpControl, kOpCount };

  struct Delivery {
    int kind = 0;
    bool xdr = false;
    unsigned long type = 0;
    std::unique_ptr<TqMessageBase> message;
  };

  struct SessionEnd {
    ZrnHandle_t handle = 0;
    ZrnHandle_t peer = 0;
    std::string host;
    std::string remoteHost;
    bool connected = true;
    int held = 0;
    std::unique_ptr<CZrNetwork> facade;  // what AcquireSession hands out
    int calls[kOpCount] = {};
    std::map<int, std::set<int>> failAt;  // fault -> call numbers
    std::set<int> failAlways;
    std::map<std::string, std::set<int>> failSendOf;  // tag -> numbers of its sends
    std::map<std::string, int> sendsOf;                // tag -> sends counted
    std::deque<Delivery> queue;
    bool scheduled = false;  // in the ready queue, being delivered or held
  };

  // A delivery delay (HoldDeliveries): caught by the first end of `host`
  // whose next delivery is a message named `tagName`; that end then waits,
  // out of the ready queue, until the hold is lifted.
  struct DeliveryHold {
    std::string host;
    std::string tagName;
    ZrnHandle_t end = 0;  // the end that waits; 0 until caught
  };

  SessionEnd* FindLocked(ZrnHandle_t handle);
  // Counts a call of `op` on the end; returns its number.
  int CountLocked(SessionEnd& end, CountedOp op);
  bool FiresLocked(const SessionEnd& end, CZrNetworkServer::Fault fault, int call) const;
  void EnqueueLocked(SessionEnd& end, Delivery delivery);
  // True when the end's next delivery is caught by a hold (it then waits).
  bool CaughtLocked(const SessionEnd& end);
  std::vector<DeliveryHold>::iterator FindHoldLocked(const std::string& host, const std::string& tagName);
  void RecordLocked(ZrnHandle_t handle, CZrNetworkServer::CallRecord::Op op, const TqMessageBase* message,
                    const std::string& text, bool ok);
  void DeliveryLoop();

  CZrNetworkServer* const m_pServer;
  std::mutex m_mu;
  std::condition_variable m_work;  // deliveries ready, pause lifted, or stop
  std::condition_variable m_idle;  // nothing ready and nothing running
  std::map<ZrnHandle_t, std::unique_ptr<SessionEnd>> m_ends;
  std::deque<ZrnHandle_t> m_ready;
  std::vector<DeliveryHold> m_holds;
  int m_nRunning = 0;
  bool m_bPaused = false;
  bool m_bStop = false;
  ZrnHandle_t m_nextHandle = 1;
  CZrNetworkServer::Receiver m_defaultReceiver;
  std::map<std::string, CZrNetworkServer::Receiver> m_hostReceivers;
  std::vector<CZrNetworkServer::CallRecord> m_calls;
  std::vector<CZrNetworkServer::DeliveryRecord> m_deliveries;
  std::vector<std::thread> m_threads;
};
