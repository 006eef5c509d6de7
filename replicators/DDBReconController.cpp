#include "replicators/DDBReconController.h"

DDBReconController::DDBReconController() : m_nStatusReportInterval(900) {}

DDBReconController::~DDBReconController() {}

bool DDBReconController::InitSpecific(CZRRepJobCtrlWrapper*, const char*) { return true; }
