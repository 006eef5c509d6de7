#include "host/plan/ServiceLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/folders/WorkFolder.h"

bool IsLibraryFile(const std::string& path, const std::string& source, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = source + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = source + " " + path + " is not a regular file";
    return false;
  }
  return true;
}

bool LoadServiceLibrary(const std::string& given, const std::string& source, ServiceLibrary* library,
                        std::string* error) {
  if (given.empty() || HasControlCharacter(given)) {
    *error = source + (given.empty() ? " names no file" : " holds a control character");
    return false;
  }
  // dlopen searches its own folders for a name without a slash, and would
  // load another file than the one checked here: a name is the file of that
  // name in the current folder, as for any other path the host is given.
  const std::string path = given.find('/') == std::string::npos ? "./" + given : given;
  if (!IsLibraryFile(path, source, error)) return false;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = source + ": cannot load " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  void* entry = dlsym(handle, "GetOnDemandSvcLibInstance");
  if (entry == nullptr) {
    *error = source + " " + path + " does not export GetOnDemandSvcLibInstance";
    dlclose(handle);
    return false;
  }
  library->handle = handle;
  library->entry = reinterpret_cast<void* (*)()>(entry);
  return true;
}
