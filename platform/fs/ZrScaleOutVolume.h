// The scale-out storage volume service: whether the local node runs the
// distributed file system's management daemon, the local distributed
// volume's mount information, and whether a file of the volume is in the
// volume's heal information (a replica is being repaired).
//
// The stand-in never reads the machine's own mount table: the daemon state,
// the mount table (host name, volume name, mount point) and the files being
// healed are set by the host's scenario or by a test (ZrScaleOutSimulator).
// By default the daemon is down. Thread safe.
#pragma once

#include <mutex>
#include <set>
#include <string>

struct gluster_vol_mount_info {
  std::string m_strHostName;
  std::string m_strVolumeName;
  std::string m_strMountPoint;
  std::string m_strOptions;
};

class ZrScaleOutVolumeService {
 public:
  static bool IsGlusterdUp();
  // 0 with the local volume's mount information; -1 when there is none.
  static int GetLocalVolMountInfo(gluster_vol_mount_info& info);
};

// The heal-information query of one file, made from the volume name and the
// file's path relative to the volume's mount point.
class glfs_heal_api {
 public:
  glfs_heal_api(const std::string& volumeName, const std::string& path);
  ~glfs_heal_api();
  // 1 the file is in the heal information, 0 it is not, -1 unknown.
  int is_file_in_heal_info();

 private:
  std::string m_strVolumeName;
  std::string m_strPath;
  std::string m_strReserved;
};

class ZrScaleOutSimulator {
 public:
  static ZrScaleOutSimulator& Instance();
  void Reset();
  void SetDaemonUp(bool up);
  // An empty mount point: no local volume.
  void SetMountInfo(const gluster_vol_mount_info& info);
  // Relative paths (as asked, after the mount point) in the heal information.
  void SetHealing(const std::string& relativePath, bool healing);
  // Every heal query answers -1 while set.
  void SetHealUnknown(bool unknown);
  int HealQueries() const;

  bool DaemonUp() const;
  int MountInfo(gluster_vol_mount_info& info) const;
  int Query(const std::string& volumeName, const std::string& path);

 private:
  ZrScaleOutSimulator() {}
  mutable std::mutex m_mu;

  bool m_bUp = false;
  gluster_vol_mount_info m_info;
  std::set<std::string> m_healing;
  bool m_bUnknown = false;
  int m_nQueries = 0;
};
