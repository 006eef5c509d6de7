// DataVerificationReplicatorNAS: the data-verification worker of a NAS source.
// Its own steps come with its job kind; until then every chunk fails (see
// PendingWorkerSteps).
#pragma once

#include "replicators/PendingWorkerSteps.h"

class DataVerificationReplicatorNAS : public PendingWorkerSteps {
 public:
  DataVerificationReplicatorNAS(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : PendingWorkerSteps(controller, wrapper) {}
};
