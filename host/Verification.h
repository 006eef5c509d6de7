// What the host does for a data-verification job: places the damage the
// scenario asks for into the chunks the streams will read, and sums up what
// the job found: per stream the chunks verified and found bad, each bad
// chunk with its error class, code and text, and the chunks stored as bad.
// Read from the simulated services' call logs only. Also the primary
// snapshot jobs of an offline-snapshot copy and its replications.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/JobPlan.h"
#include "host/Scenario.h"

// False with `error` set when a damage names no planned chunk or cannot be
// placed. A chunk cut short keeps in `plan` the size it has now, which is
// what a stream can read of it.
// Whether every data.damage finds a tag of its kind in the chunk it names,
// as data.generate will make it (worked out in memory, writing nothing).
// False with `error` naming the damage's key otherwise.
bool DamageApplies(const Scenario& scenario, std::string* error);
bool ApplyDamage(const Scenario& scenario, JobPlan* plan, std::string* error);

struct JobOutcome;
// Per stream the chunks checked, on the NAS device, found bad (each with its
// error) and left unchecked with why (from `outcome`), then the chunks
// stored as bad.
std::vector<std::string> VerificationSummary(const JobPlan& plan, const JobOutcome& outcome);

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

// A synthetic full: per reader, the objects restored and those the index
// lists for the stream's archive files.
struct RestoredCount {
  size_t restored = 0;
  size_t listed = 0;
};
std::map<uint64_t, RestoredCount> CountRestored(const JobPlan& plan);

// An offline-snapshot source (drive-pool type 100001): the primary snapshot
// job an archive file of a stream belongs to (0 for other sources). A
// stream's archive files belong to its jobs reader * 100 + 1, + 2, ... in
// turn, `archiveFilesPerSnapJob` of them each.
uint64_t SnapshotJobOf(const Scenario& scenario, const ScenarioStream& stream, uint64_t archFileId);

// The snapshot replications the job asked for, one line each: the primary
// job, its archive files (each once, however many of its volumes were
// listed) and the copy they went to.
std::vector<std::string> SnapshotSummary();

// A synthetic full: the subclient every chunk names, and the data-agent type
// of its archive files.
extern const char* const kSynthFullSubclient;
const uint64_t kSynthFullDataType = 33;

// Indexes the stream's generated data and tells the restore library where
// its archive files lie and which copy the stream restores into.
bool PrepareSynthFull(const Scenario& scenario, const std::string& work, const PlannedStream& planned,
                      std::string* error);

// Per archive file, the objects restored of those the index lists.
std::vector<std::string> SynthFullSummary(const JobPlan& plan);
