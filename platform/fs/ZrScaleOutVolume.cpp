/*
 * Answers questions about a distributed volume from state held in one process-wide
 * ZrScaleOutSimulator. The setters change that state and the service and heal classes only forward
 * to it, so a change shows in the next call, even on a glfs_heal_api object made earlier. One
 * mutex guards all of it.
 */
#include "platform/fs/ZrScaleOutVolume.h"

bool ZrScaleOutVolumeService::IsGlusterdUp() { return ZrScaleOutSimulator::Instance().DaemonUp(); }

int ZrScaleOutVolumeService::GetLocalVolMountInfo(gluster_vol_mount_info& info) {
  return ZrScaleOutSimulator::Instance().MountInfo(info);
}

glfs_heal_api::glfs_heal_api(const std::string& volumeName, const std::string& path)
    : m_strVolumeName(volumeName), m_strPath(path) {}

glfs_heal_api::~glfs_heal_api() {}

int glfs_heal_api::is_file_in_heal_info() { return ZrScaleOutSimulator::Instance().Query(m_strVolumeName, m_strPath); }

ZrScaleOutSimulator& ZrScaleOutSimulator::Instance() {
  // Allocated once and not deleted, so it can still be used while other static objects are
  // destroyed at exit.
  static ZrScaleOutSimulator* s = new ZrScaleOutSimulator();
  return *s;
}

void ZrScaleOutSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_bUp = false;
  m_info = gluster_vol_mount_info();
  m_healing.clear();
  m_bUnknown = false;
  m_nQueries = 0;
}

void ZrScaleOutSimulator::SetDaemonUp(bool up) {
  std::lock_guard<std::mutex> l(m_mu);
  m_bUp = up;
}

void ZrScaleOutSimulator::SetMountInfo(const gluster_vol_mount_info& info) {
  std::lock_guard<std::mutex> l(m_mu);
  m_info = info;
}

void ZrScaleOutSimulator::SetHealing(const std::string& relativePath, bool healing) {
  std::lock_guard<std::mutex> l(m_mu);
  if (healing) m_healing.insert(relativePath);
  else m_healing.erase(relativePath);
}

void ZrScaleOutSimulator::SetHealUnknown(bool unknown) {
  std::lock_guard<std::mutex> l(m_mu);
  m_bUnknown = unknown;
}

int ZrScaleOutSimulator::HealQueries() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_nQueries;
}

bool ZrScaleOutSimulator::DaemonUp() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_bUp;
}

int ZrScaleOutSimulator::MountInfo(gluster_vol_mount_info& info) const {
  std::lock_guard<std::mutex> l(m_mu);
  // On -1 the caller's `info` is left untouched. The daemon state plays no part here; callers ask
  // for it separately.
  if (m_info.m_strMountPoint.empty()) return -1;
  info = m_info;
  return 0;
}

int ZrScaleOutSimulator::Query(const std::string& volumeName, const std::string& path) {
  std::lock_guard<std::mutex> l(m_mu);
  ++m_nQueries;
  // The query is already counted, so HealQueries includes those answered -1. Paths are compared as
  // exact strings: "a/b" does not match "/a/b".
  if (m_bUnknown || volumeName != m_info.m_strVolumeName) return -1;
  return m_healing.count(path) != 0 ? 1 : 0;
}
