// CopyStreamState: the life of one stream of a job, as the coordinator and
// the controllers see it. Workers end a stream with 7, 8 or 9; the controller
// turns that into the status it reports, the coordinator back into a state.
// StreamStatePrintList holds the names used in log lines, indexed by value.
#pragma once

#include <cstdint>

enum CopyStreamState : int32_t {
  STREAM_INVALID = 0,
  STREAM_INFO_RECEIVED = 1,
  AGENT_FOR_STREAM_STARTING = 2,
  AGENT_FOR_STREAM_STARTED = 3,
  STREAM_SENT_TO_AGENT = 4,
  STREAM_RECEIVED_BY_AGENT = 5,
  STREAM_IN_PROGRESS = 6,
  STREAM_COMPLETED_SUCCESS = 7,
  STREAM_COMPLETED_FAILURE = 8,
  STREAM_FAILED_FAIL_THE_JOB = 9,
};

// Names of the states, STREAM_INVALID first; ten entries.
extern const char* const StreamStatePrintList[10];

// The name of `state`, or "UNKNOWN" for a value outside the table.
const char* CopyStreamStateName(int state);

// Drive-pool types carried with each copy stream; every other type takes the
// ordinary copy path.
constexpr uint64_t ZR_DRIVEPOOL_TYPE_NAS = 3;
constexpr uint64_t ZR_DRIVEPOOL_TYPE_OFFLINE_SNAPSHOT = 100001;

// A stream is pending until it reaches one of the three final states.
inline bool IsStreamPending(CopyStreamState state) {
  return state != STREAM_COMPLETED_SUCCESS && state != STREAM_COMPLETED_FAILURE &&
         state != STREAM_FAILED_FAIL_THE_JOB;
}
