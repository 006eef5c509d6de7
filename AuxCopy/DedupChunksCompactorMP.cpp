// Mount-path services of the compactor: resolving and caching a mount path,
// the compaction rule, marking a mount path compacted, the remote-file handle,
// the path builders and the volume-size batch.
#include <memory>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/base/zrassert.h"
#include "platform/fs/CFSInterface.h"
#include "platform/mm/ZRMMvolInfo.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/remote/ZRBaseRemoteFile.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/sys/MDLock.h"
#include "platform/time/ZrTime.h"

namespace {
// Resolves a mount path id into the parameters that reach its files, decides whether the path may
// be compacted, and later records that it was. GetFSInitParamsForMP loads the record under a named
// lock and fills two process-wide maps, on which MarkMountPathCompacted then relies;
// s_csFSInitParams guards the maps and the cached cloud setting. The path builders just join
// strings. Compacted volumes gather in a shared set under a lock of its own and go to MM in
// batches; a failed send leaves them there.
const char* kMntPathRegLock = "ZRMAMntPathRegLock";
const unsigned long kForever = 0xFFFFFFFFul;
// -1 not read yet, then 0 or 1 for the rest of the process.
std::atomic<int> s_iIsCloudDefragAllowed{-1};

// A slash is added only when dir does not end in one: "/m" and "/m/" with "V_7" both give
// "/m/V_7". An empty dir yields the bare name, not a path from the root.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}
}  // namespace

// A cache hit needs an entry in both maps and replaces params whole. Each failing path returns -1
// before an output is written or anything is cached, so the next call reads the record again.
int CDedupChunksCompactor::GetFSInitParamsForMP(uint32_t mpId, CFSInitParams& params, bool& canCompact,
                                                bool& attr40) {
  const char* tag = "GetFSInitParamsForMP";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  // Held across lookup and load, so threads asking for the same new id load it once.
  // CanCompactMountpath takes it again for a cloud path, so the section must allow re-entry by its
  // owner.
  ZrCriticalSectionLock guard(&s_csFSInitParams);
  auto p = s_mFSInitParams.find(mpId);
  auto a = s_mMPAttr.find(mpId);
  if (p != s_mFSInitParams.end() && a != s_mMPAttr.end()) {
    params = p->second;
    canCompact = CanCompactMountpath(params, a->second);
    attr40 = (a->second & 0x40) != 0;
    return 0;
  }
  ZRMagneticMountPathRecord rec;
  int rc;
  {
    MDLock lock(kMntPathRegLock);
    if (lock.set(kForever) == 0) {
      int err = errno;
      m_Log.DebugLvl(tag, 0, job, "Failed to set Named lock (%s) . Err [%d] %s", kMntPathRegLock, err, strerror(err));
      return -1;
    }
    rc = ZRPI_FileSystemAgent::getMagneticMountPathInfo(mpId, 2, &rec);
  }
  if (rc != 0) {
    m_Log.DebugLvl(tag, 1, job, "getMagneticMountPathInfo failed for mount path id [%d]. Error [%lu]",
                   static_cast<int>(mpId), ZRPI_FileSystemAgent::getLastError());
    return -1;
  }
  if (rec.uMountPathType == 4) {
    // Type 4 covers two layouts: a plain path is used as it stands, while a data server path is
    // first split into a path and a host part.
    if (!media_fs::IsDataServerMountPath(rec.strPath)) {
      params.m_nFSType = CFSInitParams::kFSTypeLocal;
      params.m_host.m_strPath = rec.strPath;
    } else {
      DataServerMountPathInfo info;
      if (!media_fs::ParseDataServerMountPath(rec.strPath, info)) {
        m_Log.DebugLvl(tag, 1, job, "Cannot parse dataserver mountpath info [%s].", rec.strPath.c_str());
        return -1;
      }
      if (info.m_nDataServerType != 4) {
        m_Log.DebugLvl(tag, 1, job, "Unsupported dataserver type [%d].", info.m_nDataServerType);
        return -1;
      }
      params.m_nFSType = CFSInitParams::kFSTypeDataServer;
      params.m_nSubType = 4;
      params.m_host.m_strPath = info.m_strPath;
      params.m_host.m_strDataServerPart = info.m_strHostPart;
    }
  } else if (rec.uMountPathType == 7) {
    params.m_nFSType = CFSInitParams::kFSTypeCloud;
    params.m_nSubType = static_cast<int32_t>(rec.uDeviceType);
    params.m_host.m_strPath = rec.strPath;
  } else {
    m_Log.DebugLvl(tag, 1, job, "Mountpath [%d] is not a supported device type [%d]. Cannot proceed.",
                   static_cast<int>(mpId), static_cast<int>(rec.uMountPathType));
    return -1;
  }
  params.m_strPhysicalMachine = ZRPlatformInfo::getPhysicalMachine();
  params.m_user.m_strUserName = rec.strUserName;
  params.m_user.m_strStoredPassword = rec.strPassword;
  params.m_nMountPathId = static_cast<int32_t>(mpId);
  // Cached after the last field is set, because a later hit copies the entry as it is. The
  // password is kept in stored form and converted by GetZRRemoteFile on use.
  s_mFSInitParams[mpId] = params;
  s_mMPAttr[mpId] = rec.uAttributes;
  canCompact = CanCompactMountpath(params, rec.uAttributes);
  attr40 = (rec.uAttributes & 0x40) != 0;
  return 0;
}

// Cloud paths ignore the attributes and follow one process-wide setting, which counts as off when
// it is missing or 0. For other types bit 0x80 forbids compaction: 0x240 passes, 0x2C0 does not.
// The setting is looked up once, so a later change has no effect on a running process.
bool CDedupChunksCompactor::CanCompactMountpath(const CFSInitParams& params, uint32_t attributes) {
  if (params.m_nFSType != CFSInitParams::kFSTypeCloud) return (attributes & 0x80) == 0;
  ZrCriticalSectionLock guard(&s_csFSInitParams);
  if (s_iIsCloudDefragAllowed.load() < 0) {
    unsigned long v = 0;
    bool found = ZRPlatformInfo::getNumber("RovarUreru", "DataVerfAllowCompactOnCloud", &v) != 0;
    if (found && v != 0) {
      m_Log.DebugLvl("CanCompactMountPath", 1, static_cast<int64_t>(m_ullJobId),
                     "Found [DataVerfAllowCompactOnCloud] : [%lu]. Allowing compaction on cloud mountpaths.", v);
      s_iIsCloudDefragAllowed = 1;
    } else {
      m_Log.DebugLvl("CanCompactMountPath", 1, static_cast<int64_t>(m_ullJobId),
                     "Couldn't find [DataVerfAllowCompactOnCloud] : [%lu]. Disallowing compaction on cloud mountpaths.",
                     v);
      s_iIsCloudDefragAllowed = 0;
    }
  }
  return s_iIsCloudDefragAllowed.load() == 1;
}

// Sets bit 0x200 in the stored record, so 0x40 becomes 0x240, and returns at once when the cached
// attributes already carry it. The assertion expects GetFSInitParamsForMP to have cached this id
// before.
int CDedupChunksCompactor::MarkMountPathCompacted(uint32_t mpId) {
  const char* tag = "MarkMountPathCompacted";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  ZrCriticalSectionLock guard(&s_csFSInitParams);
  auto a = s_mMPAttr.find(mpId);
  zrassert_InTeRnAl(a != s_mMPAttr.end(), "s_mMPAttr.find (uMPId) != s_mMPAttr.end ()", __FILE__, __func__, __LINE__);
  if (a != s_mMPAttr.end() && (a->second & 0x200) != 0) return 0;
  // Held over the read and the write back, so that a change made by another holder in between is
  // not overwritten with older values.
  MDLock lock(kMntPathRegLock);
  if (lock.set(kForever) == 0) {
    int err = errno;
    m_Log.DebugLvl(tag, 0, job, "Failed to set Named lock (%s) . Err [%d] %s", kMntPathRegLock, err, strerror(err));
    return -1;
  }
  ZRMagneticMountPathRecord rec;
  if (ZRPI_FileSystemAgent::getMagneticMountPathInfo(mpId, 2, &rec) != 0) {
    m_Log.DebugLvl(tag, 1, job, "getMagneticMountPathInfo failed for mount path id [%d]. Error [%lu]",
                   static_cast<int>(mpId), ZRPI_FileSystemAgent::getLastError());
    return -1;
  }
  rec.uAttributes |= 0x200;
  int rc = ZRPI_FileSystemAgent::setMagneticMountPath(mpId, 2, rec);
  lock.unset();
  if (rc != 0) {
    m_Log.DebugLvl(tag, 1, job, "setMagneticMountPath failed for mount path id [%d]. Error [%lu]",
                   static_cast<int>(mpId), ZRPI_FileSystemAgent::getLastError());
    return -1;
  }
  // The cache follows only after the write succeeded; a failed write leaves the cached bit clear,
  // and the next call tries again.
  s_mMPAttr[mpId] |= 0x200;
  return 0;
}

// Gives null when the password cannot be converted or no root folder is found. The caller owns the
// returned handle.
ZRBaseRemoteFile* CDedupChunksCompactor::GetZRRemoteFile(const CFSInitParams& params) {
  // The configuration keeps the password in its stored form; the store takes
  // the device password.
  std::string password;
  if (!CFSInterface::GetDPassword(params.m_user, password)) return nullptr;
  std::string root;
  if (!ZRBaseRemoteFile::GetRootFolderForRemoteHost(params.m_host.m_strPath, root) || root.empty()) return nullptr;
  return ZRBaseRemoteFile::GetRemoteFileInstance(params.m_nSubType, params.m_user.m_strUserName, password, root,
                                                 params.m_ullJobId, -1);
}

// With mount path "/m", volume 12 and chunk 34 the item overloads give "/m/V_12/CHUNK_34". The
// overloads that take a mount path get the directory names from SingleInstancer_FS instead.
std::string CDedupChunksCompactor::GetVolPath(const SCompactWorkItem& item) {
  return Join(item.FSInitParams.m_host.m_strPath, "V_" + std::to_string(item.uVolId));
}

std::string CDedupChunksCompactor::GetChunkPath(const SCompactWorkItem& item) {
  return Join(GetVolPath(item), "CHUNK_" + std::to_string(item.ullChunkId));
}

// The suffix is appended without a separator and must bring its own dot; null leaves the plain
// index path.
std::string CDedupChunksCompactor::GetSFileIdxPath(const SCompactWorkItem& item, const char* suffix) {
  std::string p = Join(GetChunkPath(item), "SFILE_CONTAINER.idx");
  if (suffix != nullptr) p += suffix;
  return p;
}

std::string CDedupChunksCompactor::GetSFilePath(const SCompactSFileArgs& args) {
  return Join(GetChunkPath(*args.pWorkItem), SingleInstancer_FS::GetSFileContainerName(args.uSFileNo));
}

std::string CDedupChunksCompactor::GetVolPath(const char* mountPath, uint32_t volumeId) {
  return Join(mountPath, SingleInstancer_FS::GetVolumeDirName(volumeId));
}

std::string CDedupChunksCompactor::GetChunkPath(const char* mountPath, uint32_t volumeId, uint64_t chunkId) {
  return Join(GetVolPath(mountPath, volumeId), SingleInstancer_FS::GetChunkDirName(chunkId));
}

// There is no timer: a batch leaves from within a call, once 500 distinct volumes wait or 300
// seconds have passed. With the last attempt at 1000 and few volumes waiting, a call at 1299 just
// adds its id, one at 1300 sends.
void CDedupChunksCompactor::MarkVolumeForSizeUpdate(uint32_t volumeId) {
  ZrCriticalSectionLock guard(&s_csVolSizeUpd);
  s_stVolSizeUpd.insert(volumeId);
  time_t now = ZrTime::Now();
  if (s_stVolSizeUpd.size() >= 500 || now - s_tLastVolSizeUpd >= 300) {
    SendVolumeSizeUpdate();
    // The clock restarts after a failed send too; the ids are still in the set and go with the
    // next batch.
    s_tLastVolSizeUpd = now;
  }
}

void CDedupChunksCompactor::SendVolumeSizeUpdate() {
  const char* tag = "SendVolumeSizeUpdate";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  // Re-entered when MarkVolumeForSizeUpdate calls with it held. Keeping it to the end stops an id
  // added by another thread from being cleared unsent.
  ZrCriticalSectionLock guard(&s_csVolSizeUpd);
  if (!s_MMConn->isConnectionGood() && s_MMConn->Init(2) != 0) {
    m_Log.DebugLvl(tag, 1, job, "Failed to connect to MediaManager service on Ostrserver. Volume count [%lu].",
                   static_cast<unsigned long>(s_stVolSizeUpd.size()));
    return;
  }
  std::list<MMVolumeSize> sizes;
  for (uint32_t v : s_stVolSizeUpd) sizes.push_back(MMVolumeSize(v, 0xFFFFFFFFu));
  ZRMMvolInfo info(0, s_MMConn);
  if (info.setVolumeSize(sizes) == 0) {
    m_Log.DebugLvl(tag, 1, job, "Sent [%lu] volumes for size update to MM.", static_cast<unsigned long>(sizes.size()));
    s_stVolSizeUpd.clear();
  } else {
    m_Log.DebugLvl(tag, 1, job, "Failed to update MM with compacted volumes. Volume count [%lu].",
                   static_cast<unsigned long>(sizes.size()));
  }
}

// The two locks are taken one after the other, never nested. The retry count cached by the orphan
// code is not reset here.
void CDedupChunksCompactor::ResetProcessStateForTests() {
  {
    ZrCriticalSectionLock guard(&s_csFSInitParams);
    s_mFSInitParams.clear();
    s_mMPAttr.clear();
    s_iIsCloudDefragAllowed = -1;
  }
  ZrCriticalSectionLock guard(&s_csVolSizeUpd);
  s_stVolSizeUpd.clear();
  s_tLastVolSizeUpd = ZrTime::Now();
  delete s_MMConn;
  s_MMConn = new MLMMessageInstance();
}
