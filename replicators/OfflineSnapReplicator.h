// OfflineSnapReplicator: the auxiliary-copy worker of an offline-snapshot source.
// Its own steps come with its job kind; until then every chunk fails (see
// PendingWorkerSteps).
#pragma once

#include "replicators/PendingWorkerSteps.h"

class OfflineSnapReplicator : public PendingWorkerSteps {
 public:
  OfflineSnapReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : PendingWorkerSteps(controller, wrapper) {}
};
