#include "platform/sys/CKaLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// Win32 numbering, as the platform's loader reports: module not found, and
// entry not found.
const int64_t kModuleNotFound = 126;
const int64_t kEntryNotFound = 127;

std::string LastDlError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

CKaLibrary::CKaLibrary(bool unloadOnDestroy) : m_handle(nullptr), m_unload(unloadOnDestroy) {}

CKaLibrary::~CKaLibrary() {
  if (m_handle != nullptr && m_unload) dlclose(m_handle);
}

std::string CKaLibrary::GetLibraryNameForName(const std::string& base) {
  std::string file = "lib" + base + ".so";
  const char* dir = std::getenv("ZR_PLUGIN_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + file;
  return file;
}

std::string CKaLibrary::DataServerLibraryName() {
  const char* name = std::getenv("ZR_DATASERVER_LIB");
  if (name != nullptr && *name != '\0') return name;
  return "libzrdataserver.so";
}

CKaError CKaLibrary::Load(const std::string& name, bool global) {
  if (m_handle != nullptr) {
    // A second Load replaces the first library; without unloadOnDestroy the
    // first stays mapped, as it would have after the object's end.
    if (m_unload) dlclose(m_handle);
    m_handle = nullptr;
  }
  // A path that is there but is no regular file is refused before the loader
  // opens it; one that is not there is left to the loader, whose text says why.
  struct stat st;
  if (name.find('/') != std::string::npos && ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), kModuleNotFound, "Cannot load library [%s]: not a regular file",
                                   name.c_str());
  }
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) {
    std::string why = LastDlError();
    return FXErrorUtil::ErrorWin32(FX_LOCATION(), kModuleNotFound, "Cannot load library [%s]: %s", name.c_str(),
                                   why.c_str());
  }
  m_handle = handle;
  return CKaError::Success();
}

void* CKaLibrary::GetProcAddress(const char* entry, CKaError* error) {
  if (error != nullptr) *error = CKaError::Success();
  if (m_handle == nullptr || entry == nullptr) {
    if (error != nullptr) {
      *error = FXErrorUtil::ErrorWin32(FX_LOCATION(), kEntryNotFound, "Cannot find entry [%s]: %s",
                                       entry != nullptr ? entry : "", "no library loaded");
    }
    return nullptr;
  }
  dlerror();
  void* address = dlsym(m_handle, entry);
  if (address == nullptr && error != nullptr) {
    std::string why = LastDlError();
    *error = FXErrorUtil::ErrorWin32(FX_LOCATION(), kEntryNotFound, "Cannot find entry [%s]: %s", entry, why.c_str());
  }
  return address;
}
