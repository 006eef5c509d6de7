/*
 * Turns a stream state number into its name through a table whose order must follow the enum
 * values.
 */
#include "coordination/CopyStreamState.h"

const char* const StreamStatePrintList[10] = {
    "STREAM_INVALID",           "STREAM_INFO_RECEIVED",     "AGENT_FOR_STREAM_STARTING", "AGENT_FOR_STREAM_STARTED",
    "STREAM_SENT_TO_AGENT",     "STREAM_RECEIVED_BY_AGENT", "STREAM_IN_PROGRESS",        "STREAM_COMPLETED_SUCCESS",
    "STREAM_COMPLETED_FAILURE", "STREAM_FAILED_FAIL_THE_JOB",
};

const char* CopyStreamStateName(int state) {
  // 9 is the table's last index.
  if (state < 0 || state > 9) return "UNKNOWN";
  return StreamStatePrintList[state];
}
