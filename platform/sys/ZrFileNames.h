// Turning outside names into file names, and making folders.
//
// Log, lock and similar files are named after texts that the platform's callers
// choose (lock names carry ids, log names come from records). ZrSafeFileName
// maps any such text to one file name that cannot leave its folder: letters,
// digits, '_' and '-' stay, '.' stays except in first place, every other byte
// becomes "%XX". The map is one-to-one, so two names never share a file; a
// result that would be longer than 200 bytes is cut and followed by "~" and a
// 64-bit hash of the whole name (no short name yields a '~').
#pragma once

#include <sys/types.h>

#include <string>

std::string ZrSafeFileName(const std::string& name);

// Makes `path` and its missing parents with `mode`; true when it is a folder
// afterwards.
bool ZrMakeFolders(const std::string& path, mode_t mode);
