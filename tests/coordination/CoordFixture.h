// A coordinator driven on the test thread over loopback sessions, with the
// controllers played by a ControllerPeer on hosts "hostA" and "hostB".
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "tests/coordination/CoordTestKit.h"

namespace coordtest {

class CoordinatorFixture : public ::testing::Test {
 public:
  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    ResetPlatform();
    m_table = IOnDemandSvcApp();
    m_table.pfnRegisterSession = &CZrNetworkServer::RegisterSessionEntry;
    gpSvcApp = &m_table;
    m_pump.reset(new NearEndPump());
    m_peer.reset(new ControllerPeer({"hostA", "hostB"}));
  }
  void TearDown() override {
    m_coord.reset();
    m_wrapper.reset();
    m_pump->Discard();
    CZrNetworkServer::Instance().Reset();
    m_peer.reset();
    m_pump.reset();
    gpSvcApp = nullptr;
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
  }

  CZRJobReplicatorCoordinator& Make(int jobType, const std::list<CopyStreamPair>& streams,
                                    const std::string& token = "900:1:1", int storeId = 0, int flags = 0) {
    MMSimulator::Instance().SetAllocatedStreams(kJobId, streams);
    m_wrapper.reset(new CZRRepJobCtrlWrapper());
    m_wrapper->setJobId(CKaString("900"));
    m_wrapper->setJobToken(token.c_str());
    m_wrapper->setJobType(jobType);
    m_wrapper->setLocalClientName("ma0");
    m_wrapper->setRIZIStoreId(storeId);
    m_wrapper->setJobFlags(flags);
    EXPECT_TRUE(m_wrapper->init("xs"));
    m_coord.reset(new CZRJobReplicatorCoordinator());
    EXPECT_TRUE(m_coord->Initialize(m_wrapper.get(), &CZrNetworkServer::Instance()));
    m_coord->Start();
    m_coord->OnIdle();  // now running
    return *m_coord;
  }

  // One pass of the job handler's loop: launch what waits, handle everything
  // the controllers sent until they are quiet, one idle step.
  bool Pass() {
    const bool running = m_coord->MonitorControllers();
    m_pump->Pump(*m_coord);
    m_coord->OnIdle();
    m_pump->Pump(*m_coord);
    return running;
  }

  ZrnHandle_t NearEnd(const std::string& host) { return m_coord->Controllers().at(host).llSessionHandle; }

  // Calls of `op` made for resource `rc`, with their second arguments.
  std::vector<int64_t> CallsFor(const std::string& op, int64_t rc) {
    std::vector<int64_t> out;
    for (auto& a : JMArgs(op))
      if (a.first == rc) out.push_back(a.second);
    return out;
  }

  IOnDemandSvcApp m_table;
  std::unique_ptr<NearEndPump> m_pump;
  std::unique_ptr<ControllerPeer> m_peer;
  std::unique_ptr<CZRRepJobCtrlWrapper> m_wrapper;
  std::unique_ptr<CZRJobReplicatorCoordinator> m_coord;
};

}  // namespace coordtest
