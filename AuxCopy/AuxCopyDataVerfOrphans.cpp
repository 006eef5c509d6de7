// The orphan chunk collection pass: chunk folders on the store's mount paths
// that the media manager does not know.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "AuxCopy/DedupVerfRecords.h"
#include "platform/base/zrassert.h"
#include "platform/fs/CFSInterface.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/sys/MDLock.h"
#include "platform/time/ZrTime.h"

namespace DedupDataVerf {

// Builds the id digit by digit: "CHUNK_42" gives 4, then 4 * 10 + 2 = 42. Leading zeros are taken,
// so "CHUNK_007" gives 7. On false, *chunkId is left as it was.
bool ParseChunkFolderName(const std::string& name, uint64_t* chunkId) {
  static const char kPrefix[] = "CHUNK_";
  const size_t prefix = sizeof(kPrefix) - 1;
  // The <= also turns away the bare prefix, which has no digit after it.
  if (name.size() <= prefix || name.compare(0, prefix, kPrefix) != 0) return false;
  uint64_t id = 0;
  for (size_t i = prefix; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With id
    // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, which the check after the
    // loop turns away; digit 6 lowers the limit to 1844674407370955160 and is refused here.
    if (id > (UINT64_MAX - digit) / 10) return false;  // does not fit
    id = id * 10 + digit;
  }
  // 0 and all ones are never chunk ids (all ones marks "no chunk").
  if (id == 0 || id == UINT64_MAX) return false;
  *chunkId = id;
  return true;
}

}  // namespace DedupDataVerf

namespace {

const char kFn[] = "GetOrphanChunks";
const char kMntPathRegLock[] = "ZRMAMntPathRegLock";
// The size at which the gathered chunks go out for a status check. It is tested after each chunk
// added, so a request holds at most this many.
constexpr size_t kStatusBatch = 1001;
constexpr time_t kProgressSecs = 300;

// One walk over the store. Run pages through the volume list, MountPath turns folder names into
// chunk ids, and StatusBatch asks for their status and hands the unknown ones to the cache.
// ReportRest comes after Run, to report the volumes no progress report has covered yet.
class OrphanPass {
 public:
  OrphanPass(long long jobId, int storeId, CDedupChunksCache* cache, EvEvent& log)
      : m_jobId(jobId), m_storeId(storeId), m_cache(cache), m_log(log), m_info(&m_conn) {}
  // Frees the page that Run still held when it returned early. The body runs before the members
  // are destroyed, so m_info can still be used.
  ~OrphanPass() {
    if (m_holdVols) m_info.freeGetVolListForStoreResponse(m_volsResp);
  }

  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    // The finished line goes through "%s", so a percent sign in a path or error text is not read
    // as a format again.
    m_log.DebugLvl(kFn, level, m_jobId, "%s", line);
  }

  // False: the pass failed (logged).
  bool Run(FnReportStatusType fnReport, void* reportContext, FnIsQuitFlagSetType fnQuit, void* quitContext,
           unsigned long long& volumesProcessed);
  uint32_t Orphans() const { return m_orphans; }
  // Reports carry the volumes since the last report, not a running total. If the first volume was
  // reported alone and 39 more followed within 300 seconds, this one sets volumesProcessed to 39.
  void ReportRest(FnReportStatusType fnReport, void* reportContext, unsigned long long& volumesProcessed) {
    if (m_volumes == 0) return;
    volumesProcessed = m_volumes;
    if (fnReport != nullptr) fnReport(reportContext, 1, 4);
    m_volumes = 0;
  }

 private:
  bool MountPath(const MMStoreMountPathVols& mp, FnReportStatusType fnReport, void* reportContext,
                 unsigned long long& volumesProcessed);
  bool StatusBatch();
  bool OpenFS(int32_t mountPathId, std::unique_ptr<CFSInterface>* fs, std::string* root);

  long long m_jobId;
  int m_storeId;
  CDedupChunksCache* m_cache;
  EvEvent& m_log;
  // Must stay declared before m_info, which is constructed with its address; members are built in
  // declaration order and destroyed in reverse.
  MLMMessageInstance m_conn;
  ZRMMIdxRIZIStoreInfo m_info;
  MMGetStoreVolsResp m_volsResp;
  // True while m_volsResp holds a page that is still to be freed.
  bool m_holdVols = false;
  // Highest volume id met so far, and the point after which the next page is requested.
  uint32_t m_lastVolumeId = 0;
  // Taken from the first page and then fixed, so volumes with higher ids that turn up later do not
  // prolong the walk.
  uint32_t m_maxVolumeId = 0;
  // This list and the next two run in parallel: index i is the same chunk in each. They must be
  // filled and cleared together.
  std::vector<MMChunkInfo> m_chunks;
  std::vector<uint32_t> m_chunkVolumes;
  std::vector<int32_t> m_chunkMountPaths;
  unsigned long long m_volumes = 0;
  time_t m_lastReport = 0;
  uint32_t m_orphans = 0;
};

// Turns a mount path id into a file system interface, which the caller owns, and the root under
// which the volume folders lie. Both outputs count only when it returns true.
bool OrphanPass::OpenFS(int32_t mountPathId, std::unique_ptr<CFSInterface>* fs, std::string* root) {
  ZRMagneticMountPathRecord rec;
  int rc = 0, count = 0;
  {
    // One lock scope covers the record and the count, so both are read under the same hold. It
    // ends before the file system interface is created.
    MDLock lock(kMntPathRegLock);
    if (lock.set(0xFFFFFFFFul) == 0) {
      // Saved first, since the logging calls may change errno.
      int err = errno;
      Log(0, "%s: Failed to set Named lock (%s) . Err [%d] %s", kFn, kMntPathRegLock, err, strerror(err));
      return false;
    }
    rc = ZRPI_FileSystemAgent::getMagneticMountPathInfo(static_cast<uint32_t>(mountPathId), 2, &rec);
    count = ZRPI_FileSystemAgent::getMagneticMountPathCount();
  }
  // Tested before rc, so that a registry that yields no mount paths at all is logged as such and
  // not as an error of this one id.
  if (count == 0) {
    Log(1, "getMagneticMountPathCount returned 0 mountpaths. probably, no access to registry.");
    return false;
  }
  if (rc != 0) {
    Log(1, "getMagneticMountPathInfo failed for mount path id [%d]. Error [%lu]", mountPathId,
        ZRPI_FileSystemAgent::getLastError());
    return false;
  }
  Log(1, "Got path [%s] for id [%d]. User [%s]", rec.strPath.c_str(), mountPathId, rec.strUserName.c_str());
  CFSInitParams params;
  if (media_fs::IsDataServerMountPath(rec.strPath)) {
    DataServerMountPathInfo ds;
    if (!media_fs::ParseDataServerMountPath(rec.strPath, ds)) {
      Log(1, "Cannot get FSInitParams for MP [%u]. Error [%s].", (unsigned)mountPathId, "bad data-server path");
      return false;
    }
    params.m_nFSType = CFSInitParams::kFSTypeDataServer;
    params.m_nSubType = ds.m_nDataServerType;
    params.m_host.m_strPath = ds.m_strPath;
    params.m_host.m_strDataServerPart = ds.m_strHostPart;
  } else {
    // Type 7 selects the cloud file system, and only then does the device type serve as the
    // subtype.
    params.m_nFSType = rec.uMountPathType == 7 ? CFSInitParams::kFSTypeCloud : CFSInitParams::kFSTypeLocal;
    params.m_nSubType = rec.uMountPathType == 7 ? static_cast<int32_t>(rec.uDeviceType) : 0;
    params.m_host.m_strPath = rec.strPath;
  }
  params.m_user.m_strUserName = rec.strUserName;
  params.m_user.m_strStoredPassword = rec.strPassword;
  params.m_nMountPathId = mountPathId;
  fs->reset(CFSInterface::GetFSInterfaceInstance(params));
  if (*fs == nullptr) {
    Log(1, "Cannot create FS interface for MP [%u].", (unsigned)mountPathId);
    return false;
  }
  *root = params.m_host.m_strPath;
  return true;
}

// Lists the chunk folders of each volume on one mount path. False ends the whole pass, not just
// this mount path.
bool OrphanPass::MountPath(const MMStoreMountPathVols& mp, FnReportStatusType fnReport, void* reportContext,
                           unsigned long long& volumesProcessed) {
  std::unique_ptr<CFSInterface> fs;
  std::string root;
  if (!OpenFS(mp.nMountPathId, &fs, &root)) return false;
  Log(1, "Recvd [%u] volumes in mount path [%u]", mp.uNumVolumes, (unsigned)mp.nMountPathId);
  for (uint32_t v = 0; v < mp.uNumVolumes && mp.pVolumes != nullptr; ++v) {
    const uint32_t volumeId = static_cast<uint32_t>(mp.pVolumes[v].nVolumeId);
    // Moved on before the test against the maximum, so skipped volumes advance the paging too.
    // With a maximum of 500, volume 510 is skipped but sets this to 510, and Run then stops asking
    // for pages.
    if (volumeId > m_lastVolumeId) m_lastVolumeId = volumeId;
    if (volumeId > m_maxVolumeId) {
      Log(1, "Recvd VolId [%u] > Max [%u]", volumeId, m_maxVolumeId);
      continue;
    }
    const std::string dir = root + "/" + SingleInstancer_FS::GetVolumeDirName(volumeId);
    bool exists = false;
    CKaError err = fs->PathExists(dir, &exists);
    // A failed existence check is only logged and the volume still counts as processed, whereas a
    // folder that exists but cannot be listed fails the pass.
    if (err.IsError()) Log(1, "Failed to check if path [%s] exists or not. Err [%s]", dir.c_str(), err.AsString().c_str());
    if (!err.IsError() && exists) {
      std::vector<std::string> files, subdirs;
      err = fs->ListDir(dir, &files, &subdirs);
      if (err.IsError()) {
        Log(1, "Failed to get dir contents for [%s]. Error [%s]", dir.c_str(), err.AsString().c_str());
        return false;
      }
      for (const std::string& name : subdirs) {
        uint64_t chunkId = 0;
        if (!DedupDataVerf::ParseChunkFolderName(name, &chunkId)) continue;
        MMChunkInfo info;
        info.ullChunkId = chunkId;
        m_chunks.push_back(info);
        m_chunkVolumes.push_back(volumeId);
        m_chunkMountPaths.push_back(mp.nMountPathId);
        // A batch may span several volumes and mount paths, which is why both ids are kept for
        // each chunk. What remains below the limit is sent by Run at the end of the page.
        if (m_chunks.size() >= kStatusBatch && !StatusBatch()) return false;
      }
    }
    ++m_volumes;
    const time_t now = ZrTime::Now();
    // m_lastReport starts at 0, so the first volume counted is reported at once; later reports are
    // more than 300 seconds apart.
    if (now - m_lastReport > kProgressSecs) {
      volumesProcessed = m_volumes;
      if (fnReport != nullptr) fnReport(reportContext, 1, 4);
      m_volumes = 0;
      m_lastReport = now;
    }
  }
  return true;
}

// Sends the gathered chunks and reads the answer by position: entry i of the response is taken as
// the status of m_chunks[i].
bool OrphanPass::StatusBatch() {
  MMValidateChunkListReq req;
  req.uStoreId = static_cast<uint32_t>(m_storeId);
  req.chunkList.chunkList_len = static_cast<uint32_t>(m_chunks.size());
  // The request borrows the vector's buffer, so m_chunks must not change until the call has
  // returned.
  req.chunkList.chunkList_val = m_chunks.data();
  MMValidateChunkListResp resp;
  int rc = m_info.getChunkStatus(req, resp);
  if (rc != 0) {
    Log(1, "Failed to verify status of chunks. iRet [%d]", rc);
    return false;
  }
  zrassert(resp.chunkList.chunkList_len == req.chunkList.chunkList_len, __FILE__, __FUNCTION__, __LINE__);
  // Keeps the loop inside both lists should the lengths differ and the assertion let execution go
  // on.
  const size_t n = std::min<size_t>(resp.chunkList.chunkList_len, m_chunks.size());
  bool ok = true;
  for (size_t i = 0; i < n && resp.chunkList.chunkList_val != nullptr; ++i) {
    // Only status 0 makes a chunk a possible orphan.
    if (resp.chunkList.chunkList_val[i].nStatus != 0) continue;
    SChunkIntegrityRecord r;
    r.m_uMountPathId = static_cast<uint32_t>(m_chunkMountPaths[i]);
    r.m_uVolumeId = m_chunkVolumes[i];
    r.m_ullChunkId = m_chunks[i].ullChunkId;
    r.m_ullFlags2 = ChunkIntegrityFlags::kMayBeOrphan;
    rc = m_cache->AddChunkIntegrityRecord(r);
    if (rc != 0) {
      Log(1, "Failed to add the chunk integrity record. iRet [%d]", rc);
      ok = false;
      // Leaves the loop instead of returning, so that the response is still freed and the lists
      // are cleared.
      break;
    }
    ++m_orphans;
    Log(2, "Chunk [%llu] in volume [%u], mount path [%u] may be orphan.", (unsigned long long)r.m_ullChunkId,
        r.m_uVolumeId, r.m_uMountPathId);
  }
  m_info.freeGetChunkStatusResponse(resp);
  m_chunks.clear();
  m_chunkVolumes.clear();
  m_chunkMountPaths.clear();
  return ok;
}

// Requests pages of volumes until the maximum id is reached, no mount path comes back or the
// paging stalls. A quit, tested once before each page, also returns true; the caller asks fnQuit
// again to tell it apart.
bool OrphanPass::Run(FnReportStatusType fnReport, void* reportContext, FnIsQuitFlagSetType fnQuit, void* quitContext,
                     unsigned long long& volumesProcessed) {
  if (m_conn.Init(2) != 0) {
    Log(1, "Cannot communicate with media manager");
    return false;
  }
  bool firstPage = true;
  for (;;) {
    if (fnQuit != nullptr && fnQuit(quitContext)) return true;
    // Before the first page both ids are 0, and 0 >= 0 would end the walk with nothing requested,
    // hence firstPage.
    if (!firstPage && m_lastVolumeId >= m_maxVolumeId) return true;
    Log(1, "Requesting volume list for volumes > [%u]", m_lastVolumeId);
    MMGetStoreVolsReq req;
    req.ullJobId = static_cast<uint64_t>(m_jobId);
    req.uStoreId = static_cast<uint32_t>(m_storeId);
    req.uLastVolumeId = m_lastVolumeId;
    int rc = m_info.getVolListForStore(req, m_volsResp);
    if (rc != 0) {
      Log(1, "Cannot get volumes for store [%d]. Last volume [%u]", m_storeId, m_lastVolumeId);
      return false;
    }
    // From here until the page is freed below, any return leaves the freeing to the destructor.
    m_holdVols = true;
    if (m_volsResp.uNumMountPaths == 0) {
      Log(1, "Not more volumes for store [%u]", (unsigned)m_storeId);
      return true;
    }
    if (firstPage) {
      m_maxVolumeId = m_volsResp.uMaxVolumeId;
      Log(1, "Number of volumes to process [%u], Max [%u]", m_volsResp.uNumVolumes, m_maxVolumeId);
      firstPage = false;
    }
    Log(1, "Recvd [%u] mount paths]", m_volsResp.uNumMountPaths);
    const uint32_t before = m_lastVolumeId;
    for (uint32_t i = 0; i < m_volsResp.uNumMountPaths; ++i)
      if (!MountPath(m_volsResp.pMountPaths[i], fnReport, reportContext, volumesProcessed)) return false;
    // Empties the lists before the next page, so a quit or a normal end at the top of the loop
    // leaves no gathered chunk unsent.
    if (!m_chunks.empty() && !StatusBatch()) return false;
    m_info.freeGetVolListForStoreResponse(m_volsResp);
    m_holdVols = false;
    // A page that does not move the last volume id on would come back the
    // same for ever.
    if (m_lastVolumeId <= before) {
      Log(1, "The volume list did not move past volume [%u]; ending the paging.", m_lastVolumeId);
      return true;
    }
  }
}

}  // namespace

// Runs one OrphanPass, then waits for the controller to finish before judging the result, since a
// completed walk does not prove that its records were sent.
bool ZrAuxCopyGatherOrphanChunks(long long jobId, int storeId, CDedupChunksCtlrPool* pool, CDedupChunksCache* cache,
                                 int orphanListingFlags, FnReportStatusType fnReport, void* reportContext,
                                 FnIsQuitFlagSetType fnQuit, void* quitContext, EvEvent& log,
                                 unsigned long long& volumesProcessed, int& status, int& errorClass) {
  if (orphanListingFlags & 0x200) {
    log.debugLvl(1, "Skipping orphan chunk collection as reuse tbls is set.");
    // Here status, errorClass and volumesProcessed keep the caller's values and nothing is
    // reported.
    return true;
  }
  OrphanPass pass(jobId, storeId, cache, log);
  // Every stream's pass walks the whole store; the phase ends once every pass
  // that started has ended. A pass that comes after the end finds the store
  // walked and every record of it sent: it has nothing left to add.
  if (pool != nullptr && cache != nullptr && !cache->RegisterProducer()) {
    pass.Log(1, "Orphan chunk collection is already complete.");
    status = 0;
    errorClass = 0;
    if (!(fnQuit != nullptr && fnQuit(quitContext)) && fnReport != nullptr) fnReport(reportContext, 0, 4);
    return true;
  }
  pass.Log(1, "Gathering orphan chunks.");
  // A null pool or cache skips the walk and ends in the failure branch with status 2. It also
  // means that ok implies both pointers are valid below.
  bool ok = pool != nullptr && cache != nullptr &&
            pass.Run(fnReport, reportContext, fnQuit, quitContext, volumesProcessed);
  if (ok) pass.ReportRest(fnReport, reportContext, volumesProcessed);
  if (pool != nullptr && cache != nullptr) {
    // Completion is marked while this pass is still registered. Unregistering happens after a
    // failure too, because the phase waits for every pass that started.
    if (ok) cache->SetOrphanCollectionComplete();
    cache->UnregisterProducer();
  }
  CDedupChunksCtlr* ctlr = ok ? pool->GetDefaultCtlr() : nullptr;
  if (ok) {
    if (ctlr != nullptr) {
      ctlr->Wakeup();
      // The wait must follow UnregisterProducer: until then this pass itself counts as one that
      // has not ended.
      ctlr->WaitForCompletion();
    }
    // Records the controller or the cache dropped were never sent: a failed
    // controller, or a cache that quit, fails the pass.
    const bool quit = fnQuit != nullptr && fnQuit(quitContext);
    // A quitting cache is accepted only when fnQuit confirms the quit; a negative completion code
    // fails the pass either way.
    if ((ctlr != nullptr && ctlr->GetCompletedCode() < 0) || cache->GetCompletedCode() < 0 ||
        (cache->IsQuitting() && !quit)) {
      const char* err = ctlr != nullptr ? ctlr->GetErrorStr(nullptr) : nullptr;
      pass.Log(1, "The database controller did not send every record. [%s]", err != nullptr ? err : "");
      ok = false;
    }
  }
  if (!ok) {
    status = 2;
    errorClass = 3;
    if (fnReport != nullptr) fnReport(reportContext, 2, 4);
    pass.Log(1, "Failed to gather orphan chunks.");
    return false;
  }
  status = 0;
  errorClass = 0;
  // After a quit the status is 0 but no final report is sent.
  if (!(fnQuit != nullptr && fnQuit(quitContext)) && fnReport != nullptr) fnReport(reportContext, 0, 4);
  pass.Log(1, "Orphan chunk collection completed. Number of (Orphan + DDB Only) chunks [%u]", pass.Orphans());
  return true;
}
