// A virtual-tape plug-in for the controller tests: it claims the streams the
// test tells it to and makes the test's scripted workers.
#include <cstdint>

#include "coordination/ZRJobReplController.h"
#include "platform/base/CKaError.h"

namespace {
bool g_claimCopies = false;
bool g_claimDrivePool = false;
bool g_fail = false;
GetIBMVTLAuxCopyReplicator_t g_factory = nullptr;
}  // namespace

extern "C" {

// Test surface: what the two questions answer, and who makes the workers.
void ZrIBMTapeScript(bool claimCopies, bool claimDrivePool, bool fail, GetIBMVTLAuxCopyReplicator_t factory) {
  g_claimCopies = claimCopies;
  g_claimDrivePool = claimDrivePool;
  g_fail = fail;
  g_factory = factory;
}

void isIBMiVTLResources(int64_t, TqMessageBase*, TqMessageBase*, bool& resources, bool& drivePool, CKaError& error) {
  if (g_fail) {
    error = FXErrorUtil::ErrorInt(FX_LOCATION(), 1, "scripted plug-in failure");
    return;
  }
  resources = g_claimCopies;
  drivePool = false;
}

void isIBMiVTLDrivePool(int64_t, int64_t, bool& isVTL, CKaError& error) {
  if (g_fail) {
    error = FXErrorUtil::ErrorInt(FX_LOCATION(), 1, "scripted plug-in failure");
    return;
  }
  isVTL = g_claimDrivePool;
}

ReplicatorBase* getIBMVTLAuxCopyReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper) {
  return g_factory != nullptr ? g_factory(controller, wrapper) : nullptr;
}
}
