// OfflineSnapReplicator: the auxiliary-copy worker of an offline-snapshot source.
// Its own steps come with its job kind; until then it runs the base template
// method with steps that succeed without touching data.
#pragma once

#include "replicators/ReplicatorBase.h"

class OfflineSnapReplicator : public ReplicatorBase {
 public:
  OfflineSnapReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : ReplicatorBase(controller, wrapper) {}

 protected:
  bool SetupEncryptionKeys() override { return true; }
  int ProcessData() override { return 0; }
};
