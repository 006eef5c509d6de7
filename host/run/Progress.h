// Progress, outcome and the end-of-job summary lines of a running job, read
// from the simulated services' call logs only (the host knows nothing of the
// system's objects): the chunks the data movers opened, chunk errors
// reported to the media manager, the chunks the destination writers stored,
// the stream states the controllers sent, the job manager's stream and phase
// calls; and, for the summary alone, the chunk folders the run left in each
// destination's folder (ReadChunksOnDisk), which tell what a job stopped
// part-way left there.
//
// A source chunk counts as read once its stream's data mover opened it and
// then a later chunk, or the stream was released; a chunk the data mover never
// opened (one a NAS device copied or validated itself) is not read. It counts
// as copied to a destination when it did not fail at its source and the
// chunks stored for that copy hold every byte of its archive-file parts.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/scenario/Scenario.h"
#include "host/simulation/JobPlan.h"

// What a job does, which decides what its progress and summary tell.
enum class JobKind {
  kCopy,               // auxiliary copy, media refresh: chunks read and copied
  kOfflineSnapshot,    // volumes replicated by the snapshot engine, no chunk moved
  kSynthFull,          // objects restored through the index
  kVerification,       // chunks read back and checked (also a store's phase 2)
  kStoreVerification,  // a dedup store's phases 1, 3, 4: the phase's own lines tell
  kReconstruction,     // volumes, chunks and records: the reconstruction's own lines tell
};
JobKind KindOf(const Scenario& scenario);

// A chunk the media manager was told failed for a destination copy, with the
// error of that copy's report.
struct FailedChunk {
  uint64_t chunkId = 0;
  uint64_t errorClass = 0;
  uint64_t errorCode = 0;
  std::string text;
};

// The chunk folders (with their CHUNK_DATA, or its part file) a run made in a
// destination's folder: those the destination's writer finished and reported
// (whole) and those it had not (part-way: being written, left by a chunk
// that failed, or left unfinished when the job was asked to quit).
struct ChunksOnDisk {
  std::vector<uint64_t> whole;
  std::vector<uint64_t> partWay;
  int64_t bytes = 0;  // of their CHUNK_DATA files
};

struct StreamOutcome {
  uint64_t reader = 0;
  int chunksTotal = 0;
  int chunksRead = 0;  // chunks the stream's data mover read and finished with
  int64_t bytesRead = 0;
  // Per destination copy: how many of the stream's chunks it holds whole and
  // their bytes (the source chunks' sizes), the chunks reported failed for it
  // (in the stream's order), and the others, neither held whole nor reported.
  std::map<uint64_t, int> chunksCopied;
  std::map<uint64_t, int64_t> bytesCopied;
  std::map<uint64_t, std::vector<FailedChunk>> chunksFailed;
  std::map<uint64_t, std::vector<uint64_t>> chunksNotCopied;
  // The chunks reported failed for the stream's source copy (the data mover
  // could not read one, or the source refused it), in the stream's order; they
  // are not read. Per destination, the first of them when the chunks not
  // copied there are exactly it and every chunk after it (0 otherwise).
  std::vector<FailedChunk> chunksFailedAtSource;
  std::map<uint64_t, uint64_t> notCopiedFrom;
  // Per destination, why each chunk not copied there was not ("its archive
  // file 1002 began in chunk 10001, which failed there"): chunks differ in
  // why, and the summary names each chunk's reason.
  std::map<uint64_t, std::map<uint64_t, std::string>> whyNotCopied;
  // Per destination, the chunks not copied there that come after a chunk
  // that failed (at the source or there) in the stream's order: only those
  // can a failure have left behind it.
  std::map<uint64_t, std::set<uint64_t>> notCopiedAfterFailure;
  // The media manager failed a request for the stream's next chunks: the
  // stream ended with `listError` (recorded on the report of the chunk it
  // worked last, which is no failure of that chunk; class 0 when no report
  // carried it, as when the stream had worked no chunk yet), and the chunks
  // after the last one its data mover opened were left unread.
  bool listFailed = false;
  FailedChunk listError;
  std::vector<uint64_t> chunksUnread;
  int finalState = -1;                   // last state the controller sent (-1: none)
  bool Ended() const { return finalState >= 7 && finalState <= 9; }
  bool EndedFailed() const { return finalState == 8 || finalState == 9; }
  bool released = false;                 // the coordinator freed the source stream
  std::map<uint64_t, int> destStatus;    // destination copy -> job-manager stream status (-1: none)
  // A verification: chunks checked, of those validated on a NAS device, found bad.
  int chunksChecked = 0;
  int chunksOnDevice = 0;
  int chunksBad = 0;
  // The chunks neither checked nor validated, and why (empty when none).
  std::vector<uint64_t> chunksUnchecked;
  std::string uncheckedWhy;
  // A synthetic full: objects restored, of those the index lists, and those
  // written, into chunks stored whole or not (yet).
  size_t objectsRestored = 0;
  size_t objectsWritten = 0;
  size_t objectsListed = 0;
};

// The source chunks the job's streams send to one destination copy, each
// counted once however many streams list it, and those it holds whole, with
// their bytes.
struct SourceChunksHeld {
  int total = 0;
  int whole = 0;
  int64_t bytes = 0;
};

// Data a destination's pipeline could not store, and why: the file, the
// reason, and the system's error number (ENOSPC: its file system is full).
struct StoreFailure {
  std::string what;
  int error = 0;
};

struct JobOutcome {
  JobKind kind = JobKind::kCopy;
  std::vector<StreamOutcome> streams;
  std::map<uint64_t, int64_t> storedBytes;  // destination copy -> bytes of its own chunks, all they hold
  std::map<uint64_t, int> storedChunks;     // destination copy -> its own chunks
  std::map<uint64_t, SourceChunksHeld> sourceChunksWhole;  // destination copy -> source chunks held whole
  // Destination copy -> the chunks it held before the job (an absolute mount
  // path keeps earlier runs'): on disk beside this job's, never counted as its.
  std::map<uint64_t, int> heldBefore;
  // Destination copy -> what its pipelines could not store (the first few).
  std::map<uint64_t, std::vector<StoreFailure>> storeFailures;
  // Destination copy -> the chunk folders the run made in it, as the
  // summary found them (ReadChunksOnDisk; empty until then).
  std::map<uint64_t, ChunksOnDisk> onDisk;
  // The job did not end in time: the summary tells it as it stood then,
  // while it went on.
  bool timedOut = false;
  bool stopped = false;  // by a stop signal, the job not ended (timedOut too)
  int phaseResult = -1;  // status of the phase completion sent to the job manager (-1: none)
  int phaseCalls = 0;
  // What that completion was for: 1 the phase, 2 the whole job (the phase
  // found that no later phase is needed, or the job manager had said so).
  int phaseScope = -1;
  int64_t reconRecords = -1;  // a reconstruction: records added to the database so far (-1: not one)
  // The media manager failed the coordinator's request for the job's streams
  // this many times: the streams it did not answer were never started.
  int streamListFailures = 0;

  int ChunksRead() const;
  int ChunksChecked() const;
  int StreamsReleased() const;
  int ChunksTotal() const;
  // A synthetic full: objects restored over every stream, and those the index
  // lists; `written`, when given, gets those written, stored whole or not.
  size_t ObjectsRestored(size_t* listed, size_t* written = nullptr) const;
  int64_t BytesRead() const;
  bool AllStreamsReleased() const;
  // Every destination stream ended with the job manager's success status.
  bool EveryDestinationCompleted() const;
  // A stream's controller reported it ended failed (8 or 9).
  bool AnyStreamFailed() const;
  // Some chunk was reported to the media manager as failed for some copy.
  bool AnyChunkFailed() const;
  // The media manager failed some stream's request for its next chunks.
  bool AnyChunkListFailed() const;
  // The readers of the streams no controller reported on (never started).
  std::vector<uint64_t> StreamsWithoutState() const;
  // A verification found some chunk bad.
  bool AnyChunkBad() const;
  // A verification: chunks its streams left neither checked nor validated.
  int ChunksUnchecked() const;
};

JobOutcome ReadOutcome(const Scenario& scenario, const JobPlan& plan);
// Fills `outcome`->onDisk for every copy a stream writes to, from its chunk
// volume folder: the folders CHUNK_<id> from the plan's first chunk id on
// that hold a CHUNK_DATA file, or its part file (a chunk still being
// written: part-way). Reads the disk: called once, for the summary.
void ReadChunksOnDisk(const Scenario& scenario, const JobPlan& plan, JobOutcome* outcome);
// For a job that writes chunks (a copy, a media refresh, a synthetic full)
// stopped before it ended, once its threads have ended: per destination,
// what its folder holds then, "On disk    : copy 2 (NAME) once stopped: 2
// chunk folders this run wrote, 79.7 MiB of CHUNK_DATA: 0 whole, 2 part-way
// (900000 900002)"; a chunk its writer did not finish keeps its part file,
// which the next run removes. Empty for other jobs.
std::vector<std::string> StoppedDiskLines(const Scenario& scenario, const JobPlan& plan);
// "the media manager failed the job's request for its streams, N streams
// never started (...)" when it did; else empty.
std::string StreamListFailureText(const JobOutcome& outcome);
// Every chunk reported failed, at a source or a destination, each once.
std::vector<uint64_t> FailedChunkIds(const JobOutcome& outcome);

const char* StreamStateText(int state);
const char* PhaseResultText(int status);

// One line of progress in the job's own terms ("chunks read 3/8  bytes
// 1.2 MiB  rate 4.0 MiB/s  (0.3 s)" for a copy); what comes before "  rate"
// or "  (" changes only when the job moved on. `answer`, for a job that has
// not ended, is what the job manager answered last, while its streams were
// out or, with `onceReleased`, once every stream was released: once every
// stream was released, such a job waits for the job manager's answer, and
// the line says so and names that answer, without a rate. -1: the job ended.
std::string ProgressLine(const JobOutcome& outcome, double seconds, int answer = -1, bool onceReleased = false);
// The summary printed at the end, one line per item, in the job's own terms:
// a copy its chunks read and copied and what each copy holds; a
// verification the chunks checked, bytes read and rate (what it found
// follows from VerificationSummary); a synthetic full the objects restored;
// an offline snapshot, a store's verification phase and a reconstruction
// the streams' states and the time (their own lines follow).
std::vector<std::string> SummaryLines(const Scenario& scenario, const JobOutcome& outcome, double seconds);
