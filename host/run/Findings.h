// What a data verification, a synthetic full and an offline-snapshot copy
// did, read from the simulated services' call logs only: the counts the
// progress lines and the outcome use (Progress.h), and the summary lines
// printed after the job.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/scenario/Scenario.h"
#include "host/simulation/JobPlan.h"

// What a verification found of one stream's chunks so far: the chunks
// checked (read back and reported, or validated on a NAS device), how many of
// those the NAS device validated, how many were found bad, the others in the
// stream's order, and the chunk checked last before the first of those when
// it was found bad (0 otherwise): a stream that stops on a bad chunk leaves
// the rest unchecked.
struct VerifiedCount {
  int checked = 0;
  int onDevice = 0;
  int bad = 0;
  std::vector<uint64_t> unchecked;
  uint64_t stoppedOn = 0;
};
std::map<uint64_t, VerifiedCount> CountVerified(const JobPlan& plan);  // by reader

// A synthetic full: per reader, the objects restored (written to a
// destination chunk stored whole) and those the index lists for the stream's
// archive files.
struct RestoredCount {
  size_t restored = 0;
  size_t written = 0;  // written to a chunk, stored whole or not (yet): how far it got
  size_t listed = 0;
};
std::map<uint64_t, RestoredCount> CountRestored(const JobPlan& plan);

// The chunks a verification's streams reported bad so far, each once, by id.
std::vector<uint64_t> ChunksFoundBad();

struct JobOutcome;
// Per stream the chunks checked, on the NAS device, found bad (each with its
// error) and left unchecked with why (from `outcome`), then the chunks
// stored as bad.
std::vector<std::string> VerificationSummary(const JobPlan& plan, const JobOutcome& outcome);

// An offline-snapshot copy: the primary snapshot jobs of the chunks its
// streams were to read, and those of them the snapshot engine replicated so
// far.
struct SnapshotJobs {
  std::set<uint64_t> all;
  std::set<uint64_t> replicated;
};
SnapshotJobs CountSnapshotJobs(const Scenario& scenario, const JobPlan& plan);

// The snapshot replications the job asked for, one line each: the primary
// job, its archive files (each once, however many of its volumes were
// listed) and the copy they went to. For a job that did not end (timed out
// or stopped, by `outcome`) the lines tell it as it stood then, and a last
// line names the primary jobs not replicated by then.
std::vector<std::string> SnapshotSummary(const Scenario& scenario, const JobPlan& plan, const JobOutcome& outcome);

// Per archive file, the objects restored (as CountRestored counts them) of
// those the index lists.
std::vector<std::string> SynthFullSummary(const JobPlan& plan);
