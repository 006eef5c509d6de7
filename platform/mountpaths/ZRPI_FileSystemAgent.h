// The platform's mount-path configuration, kept in the registry: mount path N
// is the subsection "[RovarUreru/N]" with the keys Path, UserName, Password,
// MountPathType (4 disk, 7 cloud), DeviceType, DeviceAccessType, Attributes,
// Extra and RecordNumber. Callers hold the named lock "ZRMAMntPathRegLock"
// around a read or a write. Writes go to the registry's in-process overrides.
//
// Test surface: counters of reads and writes, and a failure of the next read
// or write. Thread safe.
#pragma once

#include <cstdint>
#include <string>

#include "service/ZRSharedRecords.h"

struct ZRMagneticMountPathRecord {
  std::string strPath;
  std::string strUserName;
  std::string strPassword;  // stored form, never logged
  uint32_t uMountPathType = 0;
  uint32_t uDeviceType = 0;
  uint32_t uDeviceAccessType = 0;
  uint32_t uAttributes = 0;
  std::string strExtra;
  uint32_t uRecordNumber = 0;
};

class ZRPI_FileSystemAgent {
 public:
  // 0 on success; otherwise getLastError() tells why.
  static int getMagneticMountPathInfo(uint32_t mountPathId, int recordKind, ZRMagneticMountPathRecord* out);
  static int setMagneticMountPath(uint32_t mountPathId, int recordKind, const ZRMagneticMountPathRecord& rec);
  static unsigned long getLastError();
  // The number of mount paths configured on this media server.
  static int getMagneticMountPathCount();

  // Test surface.
  static void SetMountPath(uint32_t mountPathId, const ZRMagneticMountPathRecord& rec);
  static void FailNextRead();
  static void FailNextWrite();
  static uint64_t ReadCount();
  static uint64_t WriteCount();
  static void ResetCounters();
};

// Data-server mount paths are written "ds:<type>:<host part>:<path>".
namespace media_fs {
bool IsDataServerMountPath(const std::string& path);
bool ParseDataServerMountPath(const std::string& path, DataServerMountPathInfo& info);
}  // namespace media_fs
