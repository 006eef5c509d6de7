/*
 * Maps a controller state number to its printable name, falling back to UNKNOWN.
 */
#include "coordination/ReplControllerInfo.h"

// Indexed by state value, so the order must follow ReplControllerState.
const char* const ControllerStatePrintList[8] = {
    "REPL_AGENT_INVALID",  "REPL_AGENT_STARTING", "REPL_AGENT_STARTED",      "REPL_AGENT_RUNNING",
    "REPL_AGENT_STOPPING", "REPL_AGENT_STOPPED",  "REPL_AGENT_START_FAILED", "REPL_AGENT_INIT_FAILED",
};

const char* ControllerStateName(int state) {
  if (state < 0 || state > 7) return "UNKNOWN";
  return ControllerStatePrintList[state];
}
