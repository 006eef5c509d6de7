// CSynthFullReplicator: the worker of a synthetic-full stream.
// Its own steps come with its job kind; until then every chunk fails (see
// PendingWorkerSteps).
#pragma once

#include "replicators/PendingWorkerSteps.h"

class CSynthFullReplicator : public PendingWorkerSteps {
 public:
  CSynthFullReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : PendingWorkerSteps(controller, wrapper) {}
};
