// The summary of a deduplication-database verification phase, read from
// what the job left behind: the store's integrity records in its database
// and the bad-chunk lists the media manager received.
#pragma once

#include <string>
#include <vector>

#include "host/run/Progress.h"
#include "host/scenario/Scenario.h"

// Notes how far the work folder's logs ran before the job, which chunks the
// store's database already recorded compacted, and what each chunk's
// container files were like, so that the summary
// tells only this run's work. Called before the job starts; a store of many
// chunks takes seconds, told every 5 s ("Store      : 31: noting what it
// holds before the job: ...").
void MarkBeforeJob(const Scenario& scenario, const std::string& work);
// Per phase, the lines of that phase's work (phase 1: chunks verified, bad
// and revalidated; 2: for each chunk found bad, what phase 1 recorded of it;
// 3: the orphan folders this run's job recorded; 4: the chunks recorded
// compacted whose container files changed in this run, and the containers
// and bytes the compactor freed, and for a status of 2 or 3 why, by the
// store's compaction counts the coordinator logged; a phase 3 or 4 without
// job flag 0x8 says why it was refused), and for every phase the store's
// size and the bad-chunk records the media manager received. Phase 1's
// lines count the records this run's job wrote (a kept store's database
// holds earlier runs' as well); when the job did not end, or a stream did
// not end with success, and the database held records before the job, they
// count the database's records and say so. `work` is the run's work folder
// (the store's chunk folders are looked up there for the orphan records);
// `outcome` the job's as the host read it.
std::vector<std::string> DDBVerfSummaryLines(const Scenario& scenario, const std::string& work,
                                             const JobOutcome& outcome);
// The chunks of the store's database that this run's phase 1 checksum pass
// judged neither good nor bad (the summary's "not revalidated"), of *total; 0 for
// a phase whose summary does not tell phase 1's work.
size_t ChunksNotRevalidated(const Scenario& scenario, size_t* total);
// The chunks this run's phase 1 found bad (by either pass, or already bad in
// the database), by the records its job wrote, of *total in the store's
// database; none for a phase whose summary does not tell phase 1's work.
// They are what the phase leaves for the job: its exit status follows them.
std::vector<uint64_t> ChunksFoundBadInPhaseOne(const Scenario& scenario, size_t* total);
// Records in the store's database that this run's phase 1 ended with every
// stream done, so that a phase 2 of a later run may judge by its records (a
// phase 1 cut short leaves some chunks without). Nothing for other phases.
// False when the mark could not be written (the store not opened, or its
// database refused the write), with `error` saying so: a later phase 2 over
// the store is then refused as after a phase 1 cut short.
bool RecordPhaseOneEnded(const Scenario& scenario, std::string* error);
// The chunks the store reported compactable before the job (it hands a
// compaction the chunks holding compaction hints) that still are, of
// *total; 0 for a phase that does not compact.
size_t ChunksNotCompacted(const Scenario& scenario, size_t* total);
// The chunk folders on the store's mount path that the media manager does
// not know and that this run's phase 3 did not record as orphans (the summary's
// "Orphans"), of *total; 0 for a phase that does not collect them.
size_t OrphansNotFound(const Scenario& scenario, const std::string& work, size_t* total);
// Why the phase found the job complete, from the job's flags and the
// store's compaction counts the coordinator logged in this run ("nothing
// to compact"); empty when neither tells.
std::string JobCompleteWhy(const Scenario& scenario, const std::string& work);
