// What a run found of a killed run's leftover in its work folder and did
// with it (SetAside::RecoverLeftover), and the line that tells it: a run that
// changes the folder before its own work says so.
#pragma once

#include <string>
#include <vector>

#include "host/util/Words.h"

struct LeftoverRecovery {
  bool found = false;      // a killed run's aside folder stood in the work folder
  bool submitted = false;  // its job had been submitted: its set-aside data went, nothing came back
  bool unremoved = false;  // that run ended, but could not remove its set-aside data then
  int putBack = 0;         // entries it had set aside, put back in their places
  std::vector<std::string> folders;  // the folders they were put back into, each once
};

inline std::string RecoveryLine(const LeftoverRecovery& r) {
  if (r.submitted && r.unremoved)
    return "Recovered  : what an earlier run here set aside, and could not remove once its job was submitted, is "
           "removed";
  if (r.submitted)
    return "Recovered  : an earlier run here was stopped after its job was submitted: what it had set aside is removed";
  std::string line = "Recovered  : an earlier run here was stopped before its job and is undone: ";
  if (r.putBack == 0) return line + "it had set nothing aside; what it made is removed";
  line += "put back " + Count(r.putBack, "entry", "entries") + " it had set aside, in ";
  for (size_t i = 0; i < r.folders.size(); ++i) line += (i == 0 ? "" : ", ") + OneLine(r.folders[i]);
  return line + "; what it made is removed";
}
