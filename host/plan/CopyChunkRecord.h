// The chunk folders a run's copies wrote into destination folders outside
// the work folder, recorded as this work folder's output once the job has
// ended (OutputRecord.h): a disk library keeps them after the job, and no
// later run of another work folder may take them for nobody's, to generate
// a store or place damage over them. Each was added to the record as it was
// made (CopyChunkLog.h, stopped before this); the record is written whole
// now only when it misses one (a line that could not be added), without the
// folders that no longer stand (a chunk its writer removed again, having put
// nothing in it).
//
// The job was submitted, so what the run set aside is committed by then:
// the record is not set aside again but written whole under a new name and
// renamed over the old one, as the write step writes it. The folder is still
// held by the run (FolderHolds.h), so no other run writes the record
// meanwhile.
#pragma once

#include <string>

#include "host/plan/RunPlan.h"

// Adds to the record of each destination folder of `run` (those the plan
// marked with OutputRecord::ClaimCopies) the chunk folders the platform's
// chunk writers made there during this run that still stand; a record
// that names each of them already (as CopyChunkLog added them) is left as
// it is. Call after the job, however it
// ended (also a time-out, with the job's threads still running: what they
// made until then is recorded). False with `error` naming the key, the
// folder and what could not be recorded.
bool RecordCopyChunks(const RunPlan& run, std::string* error);
