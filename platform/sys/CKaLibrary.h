// Loads a shared library by name and finds its entries (dlopen/dlsym, symbols
// bound at load). Failures are CKaError values of Win32 numbering, 126 for a
// library that cannot be loaded and 127 for an entry that is not there, with
// the loader's dlerror() text in the error text. A second Load replaces the
// first library.
#pragma once

#include <string>

#include "platform/base/CKaError.h"

class CKaLibrary {
 public:
  // unloadOnDestroy: dlclose the library when the object goes.
  explicit CKaLibrary(bool unloadOnDestroy);
  ~CKaLibrary();
  CKaLibrary(const CKaLibrary&) = delete;
  CKaLibrary& operator=(const CKaLibrary&) = delete;

  // The platform file name of a library's base name: "lib<base>.so" looked up in
  // ZR_PLUGIN_DIR when set, else the loader's search path.
  static std::string GetLibraryNameForName(const std::string& base);
  // The file name of the platform's data-server library: ZR_DATASERVER_LIB
  // when set, else "libzrdataserver.so" (which the stand-in does not ship).
  static std::string DataServerLibraryName();

  CKaError Load(const std::string& name, bool global);
  // Finds an entry; null with `error` set when absent.
  void* GetProcAddress(const char* entry, CKaError* error = nullptr);
  bool IsLoaded() const { return m_handle != nullptr; }

 private:
  void* m_handle;
  bool m_unload;
};
