// What the plan's long looks (a walk through a folder of many entries, the
// working out of data from its seed) ask, at each point where they could
// tell how far they got, whether the run was stopped meanwhile: the plan
// then ends there rather than minutes later, having written nothing. The
// run that takes the stop signals answers it (a part below the plan's).
#pragma once

#include <functional>
#include <string>

// True when the run was stopped; an empty one never is.
using PlanStop = std::function<bool()>;

inline bool PlanStopped(const PlanStop& stop) { return stop && stop(); }

// What a step of the plan that a stop ended returns: false, `error` saying
// so (the run tells the stop, not this).
inline bool PlanEndsStopped(std::string* error) {
  *error = "the plan was stopped";
  return false;
}
