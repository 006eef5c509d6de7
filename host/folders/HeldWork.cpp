/*
 * Matches an id to a folder by the form the id is written in.
 */
#include "host/folders/HeldWork.h"

#include "host/folders/WorkFolder.h"
#include "host/folders/WorkId.h"

bool IsWorkIdOfEitherForm(const std::string& id) { return IsKeptWorkId(id) || IsWorkFolderId(id); }

bool WorkFolderStandsAt(const std::string& path, const std::string& id) {
  // The empty check keeps an empty id from equalling an empty WorkFolderId result.
  if (!IsKeptWorkId(id)) return !id.empty() && WorkFolderId(path) == id;
  std::string kept, why;
  return ReadKeptWorkId(path, &kept, &why) == KeptWorkId::kRead && kept == id;
}
