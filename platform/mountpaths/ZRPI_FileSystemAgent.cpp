/*
 * Maps mount-path records to and from registry sections, one section per id, and parses
 * data-server path strings. A read gathers a record key by key, and a write stores every field
 * under the same keys through SetMountPath, which can also be called directly without counting a
 * write or using up an injected failure. The counters, failure flags and last error are
 * process-wide atomics: each is consistent by itself, but they are not updated as a group.
 */
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"

#include <atomic>
#include <cstdlib>

#include "platform/registry/ZRPlatformInfo.h"

namespace {

std::atomic<uint64_t> g_reads{0};
std::atomic<uint64_t> g_writes{0};
std::atomic<bool> g_failRead{false};
std::atomic<bool> g_failWrite{false};
std::atomic<unsigned long> g_lastError{0};

const unsigned long kNotFound = 2;
const unsigned long kInjected = 5;

std::string Section(uint32_t id) { return "RovarUreru/" + std::to_string(id); }

uint32_t Number(const std::string& section, const char* key) {
  // The lookup's result is ignored, so the zero here is what the caller gets if nothing is stored.
  unsigned long v = 0;
  ZRPlatformInfo::getNumber(section.c_str(), key, &v);
  return static_cast<uint32_t>(v);
}

}  // namespace

int ZRPI_FileSystemAgent::getMagneticMountPathInfo(uint32_t mountPathId, int /*recordKind*/,
                                                   ZRMagneticMountPathRecord* out) {
  ++g_reads;
  // The exchange tests and clears the flag in one step, so one FailNextRead fails a single read
  // even when several threads read at once.
  if (g_failRead.exchange(false)) {
    g_lastError = kInjected;
    return -1;
  }
  const std::string s = Section(mountPathId);
  // Filled locally and copied out at the end, so a failed read leaves the caller's record as it
  // was.
  ZRMagneticMountPathRecord rec;
  // Path is the one required key: without it the mount path counts as not found. The results of
  // the lookups below are not checked.
  if (!ZRPlatformInfo::getString(s.c_str(), "Path", &rec.strPath)) {
    g_lastError = kNotFound;
    return -1;
  }
  ZRPlatformInfo::getString(s.c_str(), "UserName", &rec.strUserName);
  ZRPlatformInfo::getString(s.c_str(), "Password", &rec.strPassword);
  ZRPlatformInfo::getString(s.c_str(), "Extra", &rec.strExtra);
  rec.uMountPathType = Number(s, "MountPathType");
  rec.uDeviceType = Number(s, "DeviceType");
  rec.uDeviceAccessType = Number(s, "DeviceAccessType");
  rec.uAttributes = Number(s, "Attributes");
  rec.uRecordNumber = Number(s, "RecordNumber");
  *out = rec;
  return 0;
}

int ZRPI_FileSystemAgent::getMagneticMountPathCount() {
  // Takes the size of the subsection list without checking that each entry has a Path.
  return static_cast<int>(ZRPlatformInfo::getSubsections("RovarUreru").size());
}

int ZRPI_FileSystemAgent::setMagneticMountPath(uint32_t mountPathId, int /*recordKind*/,
                                               const ZRMagneticMountPathRecord& rec) {
  ++g_writes;
  if (g_failWrite.exchange(false)) {
    g_lastError = kInjected;
    return -1;
  }
  SetMountPath(mountPathId, rec);
  return 0;
}

// Success does not clear the value and all threads share it, so it is meaningful only right after
// a failed call.
unsigned long ZRPI_FileSystemAgent::getLastError() { return g_lastError.load(); }

void ZRPI_FileSystemAgent::SetMountPath(uint32_t id, const ZRMagneticMountPathRecord& rec) {
  const std::string s = Section(id);
  ZRPlatformInfo::SetOverride(s, "Path", rec.strPath);
  ZRPlatformInfo::SetOverride(s, "UserName", rec.strUserName);
  ZRPlatformInfo::SetOverride(s, "Password", rec.strPassword);
  ZRPlatformInfo::SetOverride(s, "Extra", rec.strExtra);
  ZRPlatformInfo::SetOverride(s, "MountPathType", static_cast<uint64_t>(rec.uMountPathType));
  ZRPlatformInfo::SetOverride(s, "DeviceType", static_cast<uint64_t>(rec.uDeviceType));
  ZRPlatformInfo::SetOverride(s, "DeviceAccessType", static_cast<uint64_t>(rec.uDeviceAccessType));
  ZRPlatformInfo::SetOverride(s, "Attributes", static_cast<uint64_t>(rec.uAttributes));
  ZRPlatformInfo::SetOverride(s, "RecordNumber", static_cast<uint64_t>(rec.uRecordNumber));
}

void ZRPI_FileSystemAgent::FailNextRead() { g_failRead = true; }
void ZRPI_FileSystemAgent::FailNextWrite() { g_failWrite = true; }
uint64_t ZRPI_FileSystemAgent::ReadCount() { return g_reads.load(); }
uint64_t ZRPI_FileSystemAgent::WriteCount() { return g_writes.load(); }
void ZRPI_FileSystemAgent::ResetCounters() {
  g_reads = 0;
  g_writes = 0;
}

namespace media_fs {

// A string shorter than three characters compares unequal and does not throw, since position 0 is
// valid even for an empty one.
bool IsDataServerMountPath(const std::string& path) { return path.compare(0, 3, "ds:") == 0; }

bool ParseDataServerMountPath(const std::string& path, DataServerMountPathInfo& info) {
  if (!IsDataServerMountPath(path)) return false;
  // The first two colons after the prefix are the separators, and later ones belong to the path.
  // For "ds:2:host:/a:b", a is 4 and b is 9, which gives type 2, host part "host" and path "/a:b".
  size_t a = path.find(':', 3);
  if (a == std::string::npos) return false;
  size_t b = path.find(':', a + 1);
  if (b == std::string::npos) return false;
  const std::string type = path.substr(3, a - 3);
  // Digits only, so "ds::host:/p" and "ds:-1:host:/p" are refused. The fields of info are set
  // after this last check, so a false return leaves them unchanged.
  if (type.empty() || type.find_first_not_of("0123456789") != std::string::npos) return false;
  info.m_nDataServerType = atoi(type.c_str());
  info.m_strHostPart = path.substr(a + 1, b - a - 1);
  info.m_strPath = path.substr(b + 1);
  info.m_bParsed = true;
  return true;
}

}  // namespace media_fs
