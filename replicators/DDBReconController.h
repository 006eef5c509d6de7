// DDBReconController: the controller of a deduplication-database
// reconstruction job (job type 131) on one media server. The job handler uses
// only the base controller's operations on it; its volume feeding and
// per-reader volume reports are not here yet.
#pragma once

#include "coordination/ZRJobReplController.h"

class DDBReconController : public CZRJobReplicatorController {
 public:
  DDBReconController();
  ~DDBReconController() override;

 protected:
  bool InitSpecific(CZRRepJobCtrlWrapper* wrapper, const char* jobToken) override;

 private:
  // Seconds between per-reader volume reports; InitSpecific may replace it.
  int m_nStatusReportInterval;
};
