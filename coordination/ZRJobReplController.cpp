#include "coordination/ZRJobReplController.h"

#include "platform/messages/TqMessageBase.h"
#include "service/ZRJobReplJobHandler.h"

namespace {
// Messages after which a controller has nothing left to do.
const long kAgentQuitReqTag = 0x0A272BD6;
const long kSessionDisconnectTag = 0x09000102;
const long kSessionAbortTag = 0x09000103;
}  // namespace

CZRJobReplicatorController::CZRJobReplicatorController() : m_pJobCtrlWrapper(nullptr), m_bQuitFlag(false) {}

CZRJobReplicatorController::~CZRJobReplicatorController() {}

bool CZRJobReplicatorController::Initialize(CZRRepJobCtrlWrapper* wrapper, int param, const char* text,
                                            const std::string& jobToken) {
  (void)param;
  (void)text;
  m_pJobCtrlWrapper = wrapper;
  m_strJobToken = jobToken;
  InitSpecific(wrapper, jobToken);
  return true;
}

bool CZRJobReplicatorController::InitSpecific(CZRRepJobCtrlWrapper*, const std::string&) { return true; }

void CZRJobReplicatorController::SetQuitFlag() {
  m_bQuitFlag = true;
  SetQuitFlagSpecific();
}

bool CZRJobReplicatorController::WaitForControllerQuit() {
  WaitForAllWorkersSpecific();
  OnControllerStopped();
  return true;
}

void CZRJobReplicatorController::OnMsgReceived(JobReplMsg* message) {
  if (message == nullptr) return;
  long tag = message->m_pMsg != nullptr ? static_cast<long>(message->m_pMsg->getTagID()) : 0;
  if (message->m_pMsg == nullptr || tag == kAgentQuitReqTag || tag == kSessionDisconnectTag ||
      tag == kSessionAbortTag)
    SetQuitFlag();
  FreeJobReplMsg(message);
}

void CZRJobReplicatorController::OnIdle() {}

bool CZRJobReplicatorController::CheckQuitFlag() { return m_bQuitFlag; }

void CZRJobReplicatorController::OnControllerStopped() {}

DDBVerfController::DDBVerfController() {}

DDBVerfController::~DDBVerfController() {}

bool DDBVerfController::InitSpecific(CZRRepJobCtrlWrapper*, const std::string&) { return true; }
