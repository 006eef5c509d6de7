#include "coordination/ZRJobReplCoordinator.h"

#include "service/ZRJobReplJobHandler.h"

CZRJobReplicatorCoordinator::CZRJobReplicatorCoordinator()
    : m_pJobCtrlWrapper(nullptr), m_pServer(nullptr), m_bQuitFlag(false) {}

CZRJobReplicatorCoordinator::~CZRJobReplicatorCoordinator() {}

bool CZRJobReplicatorCoordinator::Initialize(CZRRepJobCtrlWrapper* wrapper, CZrNetworkServer* server) {
  m_pJobCtrlWrapper = wrapper;
  m_pServer = server;
  return true;
}

void CZRJobReplicatorCoordinator::Start() {}

void CZRJobReplicatorCoordinator::SetQuitFlag() { m_bQuitFlag = true; }

bool CZRJobReplicatorCoordinator::WaitForCoordinatorQuit() { return true; }

bool CZRJobReplicatorCoordinator::MonitorControllers() { return !m_bQuitFlag; }

void CZRJobReplicatorCoordinator::OnMsgReceived(JobReplMsg* message) { FreeJobReplMsg(message); }

void CZRJobReplicatorCoordinator::OnIdle() {}

int CZRJobReplicatorCoordinator::GetJobPhaseStatus() { return 2; }

bool CZRJobReplicatorCoordinator::IsJobCompleted() { return false; }

bool CZRJobReplicatorCoordinator::ShouldFailDedupDBSyncJob() { return false; }

bool CZRJobReplicatorCoordinator::ReportStatus(AM_ChunkHandler_ChunkReportStatus&) { return true; }

void CZRJobReplicatorCoordinator::ExpectController(int64_t session, const std::string& host) {
  std::lock_guard<std::mutex> lock(m_muExpected);
  m_Expected.insert({session, host});
}

bool CZRJobReplicatorCoordinator::ExpectsController(int64_t session, const std::string& remoteClientName) {
  std::lock_guard<std::mutex> lock(m_muExpected);
  return m_Expected.count({session, remoteClientName}) != 0;
}
