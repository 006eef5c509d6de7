// DDBVerfController::HasCompactableChunksStatic: a store's compaction
// progress, asked of the deduplication database on a session of its own.
#include "coordination/ZRJobReplController.h"
#include "platform/sidb/CSIDBClientApi.h"

// Returns 0 with the three figures filled in, or the client's own error code, so a caller can tell
// "no progress" from "not known". The group connect needs the configuration that
// InitializeByEngineId looks up, hence the order.
int DDBVerfController::HasCompactableChunksStatic(int storeId, uint64_t& compactable, uint64_t& compacted,
                                                  uint64_t& dataGain, EvDebug& log) {
  CSIDBClientApi client(nullptr);
  int ret = client.InitializeByEngineId(storeId);
  if (ret != 0) {
    log.DebugTag("[Controller]", 1, 0, "Error: Unable to get configuration information for nRIZIStoreId [%d]. iRet [%d] Err [%s].",
                 storeId, ret, client.GetErrorString(ret).c_str());
    return ret;
  }
  ret = client.ConnectGroup(0);
  if (ret != 0) {
    log.DebugTag("[Controller]", 1, 0, "Error: Cannot connect to nRIZIStoreId [%d]. iRet [%d] Err [%s]", storeId, ret,
                 client.GetErrorString(ret).c_str());
    return ret;
  }
  // Cleared once the session is up: after a failure above the caller still has its old values,
  // while after a failed query they no longer hold them and must not be read as progress.
  compactable = 0;
  compacted = 0;
  dataGain = 0;
  ret = client.GetCompactionProgress(compactable, compacted, dataGain);
  if (ret != 0) {
    log.DebugTag("[Controller]", 1, 0, "Error: Failed to get compactable chunks count from nRIZIStoreId [%d] iRet [%d] Err [%s].",
                 storeId, ret, client.GetErrorString(ret).c_str());
    return ret;
  }
  return 0;
}
