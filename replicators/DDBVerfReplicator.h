// DDBVerfReplicator: the worker of a deduplication-database verification stream.
// Its own steps come with its job kind; until then every chunk fails (see
// PendingWorkerSteps).
#pragma once

#include "replicators/PendingWorkerSteps.h"

class DDBVerfReplicator : public PendingWorkerSteps {
 public:
  DDBVerfReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : PendingWorkerSteps(controller, wrapper) {}
};
