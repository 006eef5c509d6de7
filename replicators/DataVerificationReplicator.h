// DataVerificationReplicator: the worker of a data-verification stream.
// Its own steps come with its job kind; until then every chunk fails (see
// PendingWorkerSteps).
#pragma once

#include "replicators/PendingWorkerSteps.h"

class DataVerificationReplicator : public PendingWorkerSteps {
 public:
  DataVerificationReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : PendingWorkerSteps(controller, wrapper) {}
};
