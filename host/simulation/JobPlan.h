// JobPlan: what the host set up for one scenario and later measures the job
// against: per stream its job-manager resource ids and the source chunks it
// was given to read.
//
// Filled by the write step (WriteStep.h in plan/); it stands here because
// what the simulated platform is told and what the job is measured by
// (here and in run/) read it.
//
// Resource ids: a stream's source is reader * 1000, its destination copy c is
// reader * 1000 + c (copy ids stay below 1000).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/scenario/Scenario.h"
#include "platform/sample/SampleData.h"

struct PlannedStream {
  ScenarioStream stream;
  uint64_t sourceRc = 0;
  std::map<uint64_t, uint64_t> destRcs;  // copy id -> resource id
  std::vector<SampleChunk> chunks;       // in the order the media manager hands them out
  int64_t bytes = 0;                     // bytes of those chunks' files on disk
};

struct JobPlan {
  std::string work;  // the work folder
  // The scenario's dedup store is the one an earlier run left, used as it
  // stands (decided once, when the work folder is prepared).
  bool storeKept = false;
  // Destination copy -> the chunk folders it held before the job wrote.
  std::map<uint64_t, int> heldChunks;
  // The first chunk id the run hands out: a destination's chunk folders from
  // it on are the ones the run made (HeldChunks.h in plan/).
  uint64_t firstChunkId = 0;
  std::vector<PlannedStream> streams;

  static uint64_t SourceRc(uint64_t reader) { return reader * 1000; }
  static uint64_t DestRc(uint64_t reader, uint64_t copy) { return reader * 1000 + copy; }
};
