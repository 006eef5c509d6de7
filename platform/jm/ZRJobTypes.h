// Values passed between the system and the job manager's clients. Their meaning
// is the job manager's; the system passes the numbers it names.
#pragma once

// Phase result: 1 success, 2 failure, 3 partial success.
typedef int ZRJobStatus;
// Scope of a phase result: 1 the phase, 2 the entire job.
typedef int ZRJobStatusFor;
// Final state of one stream handed back with streamComplete.
typedef int ZRStreamStatus;
// Job state shown by the job manager.
typedef int ZRJobState;
// What freeStreams answers about a released stream.
typedef int ZRJobFreeResult;

// The platform type every job-manager call passes.
static const int ZRS_PLATFORMTYPE = 2;
