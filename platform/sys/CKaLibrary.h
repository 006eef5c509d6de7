// Loads a shared library by name and finds its entries (dlopen/dlsym, symbols
// bound at load). Failures are CKaError values of Win32 numbering, 126 for a
// library that cannot be loaded and 127 for an entry that is not there, with
// the loader's dlerror() text in the error text. A second Load replaces the
// first library.
//
// A name with a slash is a path, and only a regular file there is loaded (a
// link to one included): anything else is refused at once with 126, "not a
// regular file", since the loader would open a FIFO and wait in open() for a
// writer, and a device may wait as long. A name without a slash is handed to
// the loader unchanged: it names no file of ours but a library in the folders
// the loader is set up to search (its cache, the system's library folders,
// LD_LIBRARY_PATH, the loading library's run path), which whoever sets up the
// machine and starts the process controls, as they control the libraries in
// them. Checking a file of that name here (in the current folder, say) would
// check a file the loader never opens, and copying the loader's search would
// stay right only as long as it matched the loader's rules exactly.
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
