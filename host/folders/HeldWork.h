// The work folder of a run as the run knows it: made once, when the run takes
// its hold (WorkHold), and handed to the plan and the write step, which never
// resolve or identify the folder again. The folder is known by the id it
// keeps (WorkId.h); what earlier runs recorded of it in the old form (its
// inode and birth time, WorkFolderId) stays its own, so that a record, a
// mark or a journal written before work folders kept ids is still read as
// this work folder's. Whatever the run writes names the kept id.
#pragma once

#include <filesystem>
#include <string>

struct HeldWork {
  std::string path;            // as the command line named it
  std::filesystem::path real;  // resolved (ResolvedFolder) when the hold was taken
  std::string id;              // the id it keeps
  std::string oldId;           // its id in the old form, as it is now (empty when it cannot be looked at)
  // The id was made by this command (or by a killed run, undone) and no job
  // of the command was submitted yet: nothing a run of it made before names
  // the id.
  bool idNew = false;

  // True when `named`, an id read from a record, a mark or a journal, names
  // this work folder: its kept id, or its id in the old form.
  bool Is(const std::string& named) const { return !named.empty() && (named == id || named == oldId); }
};

// True when `id` is written as a work folder's id of either form.
bool IsWorkIdOfEitherForm(const std::string& id);

// True when the folder at `path` is the work folder known by `id` (either
// form): it keeps that id, or, for an id of the old form, is the folder
// that id was worked out from. A folder deleted, made anew at the path or
// moved away is not.
bool WorkFolderStandsAt(const std::string& path, const std::string& id);
