#include "replicators/DDBReconController.h"

DDBReconController::DDBReconController() : m_nStatusReportInterval(900) {}

DDBReconController::~DDBReconController() {
  // A late worker may still use this controller's own members.
  JoinAllWorkers();
}

bool DDBReconController::InitSpecific(CZRRepJobCtrlWrapper*, const char*) { return true; }
