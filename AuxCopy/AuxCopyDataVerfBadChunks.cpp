// The bad-chunk report to the media manager and the compactable-report test.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "platform/base/zrassert.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/registry/ZRPlatformInfo.h"

namespace {
const char kFn[] = "DVStoreBadChnkInfoInDB";
const char kEmpty[] = "";
// Shared by the whole process: exchange hands the old value to one caller as false, so the skip
// warning is logged once however many threads arrive here.
std::atomic<bool> g_warnedSkip{false};
// -1 means the setting has not been read yet; 0 and 1 are the remembered answers.
std::atomic<int> g_reportOnCloud{-1};
}  // namespace

// Sends a batch of chunk ids to the media manager with one reason for all of them. True means
// sent, skipped by flag or nothing to send. errorText points at string constants, so callers must
// not free it.
bool ZrAuxCopyStoreBadChunkInfoInDB(std::vector<unsigned long long>& chunkIds, unsigned long ostrCellId,
                                    unsigned long mountPathId, long long jobId, unsigned long storeId,
                                    CDedupChunksCache* cache, int auxFlags, EvEvent& log, const char*& errorText,
                                    int reason) {
  errorText = kEmpty;
  if (chunkIds.empty()) return true;
  // A mount path id may go along with a single chunk only. OpenFailed uses that form, while the
  // batch senders pass 0 because their lists can mix mount paths.
  if (mountPathId != 0 && chunkIds.size() > 1) {
    errorText = "Invalid params in request";
    log.debugLvl(0, "%s: ERROR: Invalid request sent. MPId [%lu] is valid but bad chunks size is big [%lu]", kFn,
                 mountPathId, (unsigned long)chunkIds.size());
    return false;
  }
  // Counted ahead of the 0x10 test, so chunks whose marking is skipped still enter the cache's
  // total.
  if (cache != nullptr) cache->IncrTotalBadChunksCount(static_cast<int>(chunkIds.size()));
  if (auxFlags & 0x10) {
    if (!g_warnedSkip.exchange(true))
      log.debugLvl(0, "%s: WARNING: Skipped marking chunks bad in XS-DB. Auxcopy Flags [%d]", kFn, auxFlags);
    return true;
  }
  MLMMessageInstance conn;
  if (conn.Init(2) != 0) {
    errorText = "Cannot communicate with media manager";
    log.debugLvl(0, "%s: Error: Cannot communicate with media manager", kFn);
    return false;
  }
  if (storeId == 0 || ostrCellId == 0) {
    log.debugLvl(0, "%s: Error: Invalid StoreId or OstrCellId. StoreId=[%lu] OstrCellId=[%lu]", kFn, storeId,
                 ostrCellId);
    return false;
  }
  std::vector<MMBadChunkInfo> list(chunkIds.size());
  for (size_t i = 0; i < chunkIds.size(); ++i) {
    list[i].ullChunkId = chunkIds[i];
    list[i].uOstrCellId = static_cast<uint32_t>(ostrCellId);
    list[i].uStoreId = static_cast<uint32_t>(storeId);
    list[i].uMountPathId = static_cast<uint32_t>(mountPathId);
    list[i].uReason = static_cast<uint32_t>(reason);
  }
  ZRMMIdxRIZIStoreInfo info(&conn);
  if (info.createBadChunkInfoList(list, static_cast<int>(jobId)) != 0) {
    errorText = "Failed to send bad chunks to media manager";
    log.debugLvl(0, "%s: Failed to send bad chunks to MM. Bad Chunks Size [%lu]", kFn, (unsigned long)list.size());
    return false;
  }
  std::string ids;
  // The log shows at most ten ids. The largest 64-bit id has 20 digits, 21 characters with its
  // space, so ten take 210 and stay under the 255 limit.
  for (size_t i = 0; i < chunkIds.size() && i < 10; ++i) {
    char one[32];
    snprintf(one, sizeof(one), "%llu ", chunkIds[i]);
    if (ids.size() + strlen(one) > 255) break;
    ids += one;
  }
  // Drops the space left after the last id.
  if (!ids.empty()) ids.pop_back();
  if (mountPathId != 0)
    log.debugLvl(0, "Sent [%d] bad chunks to XS. Ids [%s], MPId [%lu]", (int)chunkIds.size(), ids.c_str(),
                 mountPathId);
  else
    log.debugLvl(0, "Sent [%d] bad chunks to XS. Ids [%s]", (int)chunkIds.size(), ids.c_str());
  return true;
}

bool CanReportCompactableChunks(DataMoverSingleInstancer* dataMover, EvEvent& log) {
  zrassert(dataMover != nullptr, __FILE__, __FUNCTION__, __LINE__);
  // The setting matters only for a device that answers IsZRSIWebDevice; otherwise compactable
  // chunks may be reported.
  if (dataMover == nullptr || !dataMover->IsZRSIWebDevice()) return true;
  int answer = g_reportOnCloud.load();
  if (answer < 0) {
    unsigned long value = 0;
    // A missing setting counts as 0, hence no. The stored answer holds for the rest of the
    // process, so a later change of the setting is not picked up.
    answer = ZRPlatformInfo::getNumber("RovarUreru", "DataVerfReportCompactableChunksOnCloud", &value) && value != 0;
    g_reportOnCloud.store(answer);
    log.debugLvl(0, "Report compactable chunks on cloud [%s].", answer ? "true" : "false");
  }
  return answer != 0;
}
