// ReplControllerInfo: the coordinator's record of the controller on one
// source media server: its state, how many streams it was sent, its session
// and the host's identity. The states' names are in ControllerStatePrintList.
//
// m_bCounted is this system's own: whether the controller is counted among
// the running ones, so that however many end notices arrive for it, its end is
// counted once.
#pragma once

#include <cstdint>
#include <string>

class CZrNetwork;

enum ReplControllerState {
  REPL_AGENT_INVALID = 0,
  REPL_AGENT_STARTING = 1,
  REPL_AGENT_STARTED = 2,
  REPL_AGENT_RUNNING = 3,
  REPL_AGENT_STOPPING = 4,
  REPL_AGENT_STOPPED = 5,
  REPL_AGENT_START_FAILED = 6,
  REPL_AGENT_INIT_FAILED = 7,
};

extern const char* const ControllerStatePrintList[8];
const char* ControllerStateName(int state);

struct ReplControllerInfo {
  int iState = REPL_AGENT_INVALID;
  int iStreamsSent = 0;
  bool bSendFailed = false;
  bool bStartFailed = false;
  CZrNetwork* pSession = nullptr;  // not owned by the record
  int64_t llSessionHandle = 0;
  uint64_t ullClientId = 0;
  std::string strMangledHostName;
  bool bInitFailed = false;
  bool m_bCounted = false;
};
