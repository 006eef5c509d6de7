// What the host sets up for a job that reads chunks back: the damage the
// scenario asks for, placed into the chunks the streams will read; the
// primary snapshot jobs of an offline-snapshot copy; the index and restore
// destination of a synthetic full. What such a job found is read back
// afterwards (Findings.h in run/). A damage kind's bytes are changed by
// the platform's sample damage (platform/sample/SampleDamage.h).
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

// An offline-snapshot source (drive-pool type 100001): the primary snapshot
// job an archive file of a stream belongs to (0 for other sources). A
// stream's archive files belong to its jobs reader * 100 + 1, + 2, ... in
// turn, `archiveFilesPerSnapJob` of them each.
uint64_t SnapshotJobOf(const Scenario& scenario, const ScenarioStream& stream, uint64_t archFileId);

// A synthetic full: the subclient every chunk names, and the data-agent type
// of its archive files.
extern const char* const kSynthFullSubclient;
const uint64_t kSynthFullDataType = 33;

// Indexes the stream's generated data and tells the restore library where
// its archive files lie and which copy the stream restores into.
bool PrepareSynthFull(const Scenario& scenario, const std::string& work, const PlannedStream& planned,
                      std::string* error);
