// One run per work folder. A run holds its work folder from before its plan
// to its end, so that no second run empties or writes the folders the first
// one uses. The hold is an exclusive flock on the folder itself: it makes no
// file in the folder, and the kernel lets it go when the run ends however it
// ends, so a killed run never stops the next one. Child processes forked by
// the run (the phases of job.phases) share its open folder and so run under
// its hold; programs they exec do not inherit it.
//
// Every folder above the work folder is held shared for the whole run too (as
// a run holds those above its mount paths, FolderHolds.h): a run never works
// inside a folder another run holds (its work folder or a mount path it
// writes), and no run takes a folder that holds a running run's work folder
// for its own.
#pragma once

#include <string>

#include "host/FolderHolds.h"

class WorkHold {
 public:
  WorkHold() = default;
  WorkHold(const WorkHold&) = delete;
  WorkHold& operator=(const WorkHold&) = delete;
  ~WorkHold();  // lets the hold go (the folder stays)

  // Takes the hold on the folder `work`, named by `argument` in a refusal,
  // making the folder first when it is missing (then MadeFolder() is true).
  // False with `error` naming the argument and the folder when another run
  // holds it or a folder above it whole (nothing is made or changed then),
  // or it cannot be made or opened. The holds above are the process's own
  // (FolderHolds::ShareWithProcess): the run may still write into a folder
  // its work folder lies in.
  bool Take(const std::string& work, const std::string& argument, std::string* error);

  // True when Take made the folder (or a killed run did, whose work was undone: TakeOverMade).
  bool MadeFolder() const { return m_made; }
  void TakeOverMade() { m_made = true; }

  // For a run that ends without a job having run in the folder: removes the
  // folder when Take made it and it is empty again. A folder another run
  // made, or one that holds anything, is left as it is.
  void RemoveIfMadeAndEmpty();

 private:
  FolderHolds m_above;  // the folders above the work folder, shared
  int m_fd = -1;
  bool m_made = false;
  std::string m_work;
};
