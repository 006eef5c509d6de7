// DDBReconReplicator: the worker of a deduplication-database reconstruction stream.
// Its own steps come with its job kind; until then every chunk fails (see
// PendingWorkerSteps).
#pragma once

#include "replicators/PendingWorkerSteps.h"

class DDBReconReplicator : public PendingWorkerSteps {
 public:
  DDBReconReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : PendingWorkerSteps(controller, wrapper) {}
};
