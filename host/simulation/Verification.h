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

#include "host/scenario/Scenario.h"
#include "host/simulation/JobPlan.h"

// One data.damage as the plan placed it: the chunk file it changes, and
// either the bytes written over it at `offset` or the size it is cut to.
// The write step changes exactly that and decides nothing again.
struct DamagePlacement {
  uint64_t reader = 0;
  size_t chunkIndex = 0;  // in the stream's chunks, from 0
  uint64_t chunkId = 0;
  std::string kind;
  std::string path;  // the chunk's CHUNK_DATA
  int64_t cutTo = -1;  // >= 0: the file is cut to this size
  uint64_t offset = 0;
  std::vector<unsigned char> bytes;  // written at offset when not cut
};

// Places every data.damage in the chunk it names, as data.generate will make
// it (worked out in memory, writing nothing), in the scenario's order: one
// may take away the tag of the next. False with `error` naming the damage's
// key when its chunk holds no tag of its kind.
bool PlanDamage(const Scenario& scenario, const std::string& work, std::vector<DamagePlacement>* placements,
                std::string* error);

// Carries out the placements on the chunk files the write step generated.
// A chunk cut short keeps in `plan` the size it has now, which is what a
// stream can read of it. False with `error` set when a file cannot be
// changed (it is opened without blocking and must be a regular file).
bool ApplyDamage(const std::vector<DamagePlacement>& placements, JobPlan* plan, std::string* error);

// A stream's chunks that the job left unchecked, and why, as the job's
// outcome tells them (JobOutcome in Progress.h).
struct UncheckedChunks {
  uint64_t reader = 0;
  std::vector<uint64_t> chunks;
  std::string why;
};
// Per stream the chunks checked, on the NAS device, found bad (each with its
// error) and left unchecked with why (from `unchecked`), then the chunks
// stored as bad.
std::vector<std::string> VerificationSummary(const JobPlan& plan, const std::vector<UncheckedChunks>& unchecked);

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
