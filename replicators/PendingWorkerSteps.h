// PendingWorkerSteps: the steps of a worker kind whose own work this build
// does not carry yet (deduplication-database verification). Every chunk
// fails with a class-3 error, so such a stream ends as a failure and its job
// cannot report data as checked or copied when nothing was done.
#pragma once

#include "replicators/ReplicatorBase.h"

class PendingWorkerSteps : public ReplicatorBase {
 public:
  PendingWorkerSteps(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
      : ReplicatorBase(controller, wrapper) {}

 protected:
  bool SetupEncryptionKeys() override { return true; }
  int ProcessData() override {
    SetError(3, 0, "This kind of worker is not available in this build.");
    return 1;
  }
};
