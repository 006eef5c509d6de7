// DDBReconReplicator: the worker of a deduplication-database reconstruction stream.
// Its own steps come with its job kind; until then it runs the base template
// method with steps that succeed without touching data.
#pragma once

#include "replicators/ReplicatorBase.h"

class DDBReconReplicator : public ReplicatorBase {
 public:
  DDBReconReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) : ReplicatorBase(controller, wrapper) {}

 protected:
  bool SetupEncryptionKeys() override { return true; }
  int ProcessData() override { return 0; }
};
