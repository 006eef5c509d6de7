// NasAuxCopy: the stand-in NAS copy library, which copies a chunk of a NAS
// drive pool from drive to drive itself: copyChunk reads the chunk's tags from
// the source copy's mount path (V_<source volume>/CHUNK_<chunk>/CHUNK_DATA,
// the one archive file of the argument record's list) and stores them as a
// chunk of the destination copy (ZRStoredChunkWriter).
//
// The copy watches the caller's quit flag, which it gets by address, before
// every tag: a quit set before or during the copy makes it fail.
//
// NasSimulator is its set-up surface and call log: a failure of the Nth
// copyChunk call with the failure text getFailureReason then returns; a long
// copy (after some tags a copy waits, as a long transfer would, until the quit
// flag is set or a bound of real time has passed); and a copy of every
// argument record received. Thread safe.
//
// It also validates a chunk in place for a data verification (validateData),
// whose Nth call can be made to fail the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/storage/ZRChunkStore.h"
#include "service/ZRSharedRecords.h"

// What the simulator keeps of one copyChunk call.
struct NasCopyCall {
  uint64_t storagePolicyId, ostrCellId, jobId, fileMarker, srcVolumeId, srcDrivePoolId, chunkId;
  uint64_t destMediaGroupId, destCopyId, destDrivePoolId, destStreamNumber, srcCopyId, destRCId;
  uint64_t sequenceNumber, srcRCId;
  std::string jobToken;
  size_t numArchFiles;
  bool eventLogGiven;
  bool stoppedByQuit;  // the quit flag ended the copy
  int result;
};

// What the simulator keeps of an argument record (zeros for none).
NasCopyCall NasCallOf(const NasCopyThreadArgs_t* args);

class NasSimulator {
 public:
  static NasSimulator& Instance();
  void Reset();

  void FailCopyAt(int n, const std::string& reason);
  // Validation (data verification of a NAS chunk): the Nth validateData
  // call fails with `reason`; the calls received, the last kMaxLog of them.
  void FailValidateAt(int n, const std::string& reason);
  std::vector<NasCopyCall> ValidateCalls() const;
  static const size_t kMaxLog = 4096;
  // Every copy waits after `tags` tags, for the quit flag or at most
  // `boundMs` milliseconds of real time.
  void SlowCopyAfterTags(size_t tags, int64_t boundMs);
  // True while a copy waits in its slow part.
  bool CopyWaiting() const;
  std::vector<NasCopyCall> CopyCalls() const;
  // Counts of the library's other calls and objects.
  size_t Count(const std::string& op) const;

  // --- used by the stand-in ---
  bool ShouldFailCopy(std::string* reason);
  // Called after each tag copied; true when the quit flag ended the wait.
  bool AfterTag(size_t tagsCopied, const std::atomic<bool>* quit);
  void RecordCopy(const NasCopyCall& call);
  void Count(const std::string& op, int delta);
  bool ShouldFailValidate(std::string* reason);
  void RecordValidate(const NasCopyCall& call);

 private:
  NasSimulator() = default;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  int m_copies = 0;
  size_t m_slowAfterTags = 0;
  int64_t m_slowBoundMs = 0;
  bool m_waiting = false;
  std::map<int, std::string> m_failAt;
  std::vector<NasCopyCall> m_calls;
  std::map<std::string, size_t> m_counts;
  int m_validates = 0;
  std::map<int, std::string> m_failValidateAt;
  std::vector<NasCopyCall> m_validateCalls;
};

class NasAuxCopy {
 public:
  NasAuxCopy(unsigned long resourceConsumerId, const std::string& jobToken, const std::string& serverName,
             unsigned long long jobId);
  ~NasAuxCopy();
  // The library as a data verification makes it.
  NasAuxCopy();
  NasAuxCopy(const NasAuxCopy&) = delete;
  NasAuxCopy& operator=(const NasAuxCopy&) = delete;

  void setLocalClientName(const std::string& name) { m_strClient = name; }
  const std::string& LocalClientName() const { return m_strClient; }
  // Non-zero when the chunk was copied to its end. `quit` is read during
  // the whole copy.
  int copyChunk(const std::atomic<bool>* quit, NasCopyThreadArgs_t* args);
  // Validates the chunk on the NAS device: every tag of its one archive file
  // (args: source copy in the last copy word, source volume, chunk) has its
  // signature, lies within the archive file and matches its CRC. Non-zero
  // when the whole chunk is valid; a quit set when it starts fails it.
  int validateData(const std::atomic<bool>* quit, NasCopyThreadArgs_t* args);
  // The text of the last failure.
  std::string getFailureReason(bool& found);
  void unMountUnreserveVol();
  void resetCurrentVolume();
  void updateNASPortionOfDriveXferTime();

 private:
  // Empty on success, else the failure text.
  std::string Copy(const NasCopyThreadArgs_t& args, const std::atomic<bool>* quit, bool* stopped);
  std::string CopyTags(FILE* in, int64_t bytes, ZRStoredChunkWriter* out, const std::atomic<bool>* quit,
                       bool* stopped);
  // Empty when valid, else what is wrong.
  std::string Validate(const NasCopyThreadArgs_t& args);

  unsigned long m_ulRCId;
  std::string m_strJobToken;
  std::string m_strServer;
  unsigned long long m_ullJobId;
  std::string m_strClient;
  std::string m_strFailure;
};
