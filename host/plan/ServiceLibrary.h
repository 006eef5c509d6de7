// The system library the host runs a job through, loaded once per command
// before anything is written: a run that cannot load it, or finds it without
// its entry point, is refused before its data is generated.
#pragma once

#include <string>

struct ServiceLibrary {
  void* handle = nullptr;
  void* (*entry)() = nullptr;  // GetOnDemandSvcLibInstance
};

// Loads the library at `path`, which `source` named (an option, a variable
// or the default), and looks up its entry point. Only a regular file is
// opened, and the file loaded is the one checked: a path without a slash
// names a file in the current folder, never one of dlopen's search folders.
// Loading runs no more than the library's own initialisers, which write
// nothing. False with `error` naming `source` otherwise.
bool LoadServiceLibrary(const std::string& path, const std::string& source, ServiceLibrary* library,
                        std::string* error);

// Whether `path` names a regular file (a link to one included), which is all
// a loader may open: it would wait on a FIFO for a writer. False with `error`
// naming `source` and the path otherwise (not there, a FIFO, a folder...).
bool IsLibraryFile(const std::string& path, const std::string& source, std::string* error);
