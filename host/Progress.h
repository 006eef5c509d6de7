// Progress and outcome of a running job, read from the simulated services'
// call logs only (the host knows nothing of the system's objects): the
// chunks the data movers opened, chunk errors reported to the media manager,
// the chunks the destination writers stored, the stream states the
// controllers sent, the job manager's stream and phase calls.
//
// A source chunk counts as read once its stream's data mover opened a later
// chunk or the stream was released; it counts as copied to a destination
// when the chunks stored for that copy hold every byte of its archive-file
// parts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/JobPlan.h"
#include "host/Scenario.h"

struct StreamOutcome {
  uint64_t reader = 0;
  int chunksTotal = 0;
  int chunksRead = 0;  // chunks the stream's data mover finished with
  int64_t bytesRead = 0;
  std::map<uint64_t, int> chunksCopied;  // destination copy -> chunks the copy holds whole
  std::map<uint64_t, int> chunksFailed;  // destination copy -> chunks reported with an error
  int finalState = -1;                   // last state the controller sent (-1: none)
  bool released = false;                 // the coordinator freed the source stream
  std::map<uint64_t, int> destStatus;    // destination copy -> job-manager stream status (-1: none)
};

struct JobOutcome {
  std::vector<StreamOutcome> streams;
  std::map<uint64_t, int64_t> storedBytes;  // destination copy -> bytes of stored chunks
  std::map<uint64_t, int> storedChunks;
  int phaseResult = -1;  // status of the phase completion sent to the job manager (-1: none)
  int phaseCalls = 0;
  int64_t reconRecords = -1;  // a reconstruction: records added to the database so far (-1: not one)

  int ChunksRead() const;
  int ChunksTotal() const;
  int64_t BytesRead() const;
  bool AllStreamsReleased() const;
  // Every destination stream ended with the job manager's success status.
  bool EveryDestinationCompleted() const;
  // A stream's controller reported it ended failed (8 or 9).
  bool AnyStreamFailed() const;
  // Some chunk was reported to the media manager as failed for some copy.
  bool AnyChunkFailed() const;
};

JobOutcome ReadOutcome(const Scenario& scenario, const JobPlan& plan);

const char* StreamStateText(int state);
const char* PhaseResultText(int status);

// "chunks 3/8  bytes 1.2 MiB  rate 4.0 MiB/s" (chunks read)
std::string ProgressLine(const JobOutcome& outcome, double seconds);
// The summary printed at the end, one line per item.
std::vector<std::string> SummaryLines(const Scenario& scenario, const JobOutcome& outcome, double seconds);
