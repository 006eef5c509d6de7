// The passes of a deduplication-database verification phase, each run by a
// verification worker on its own thread over the phase's shared chunk cache:
//
//   ZrAuxCopyCheckDedupData     content of the container files (phase 1)
//   ZrAuxCopyCheckDedupDataIds  checksum revalidation of chunks (phase 1)
//   ZrAuxCopyGatherOrphanChunks chunk folders the media manager does not
//                               know, recorded as possible orphans (phase 3;
//                               returns true on SUCCESS, status 0 or 2)
//   ZrAuxCopyCompactData        chunks with compaction hints through the
//                               compactor (phase 4; status 0 or 2)
//
// and the report of bad chunks to the media manager that they share.
//
// Results: the content and checksum passes return true when they FAILED; each
// writes a status (content: 1 finished, 2 failed; checksum: 0 finished, 2
// failed), an error class (0 none, 3 failed, 5 failed and fail the job), a
// sub-code (0) and an error text. A quit seen inside a chunk leaves the
// outputs untouched.
//
// Quit test (fnQuit): the content and checksum passes tell a quit of the whole
// job from a quit of their stream alone by the cache: a pass that leaves with
// a chunk in hand while the cache does not quit abandons the chunk, which
// fails the cache and every other reader. A quit test that holds for a quit of
// the whole job therefore quits the cache before it answers.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/log/EvEvent.h"

class CDedupChunksCache;
class CDedupChunksCtlr;
class CDedupChunksCtlrPool;
class DataMoverSingleInstancer;
class ZRMADataVerification;
struct AuxCopyDataInfo;

typedef bool (*FnReportStatusType)(void* context, int status, int phase);
typedef bool (*FnIsQuitFlagSetType)(void* context);
typedef bool (*FnSetErrorType)(void* context, int errorClass, int subCode, const char* text);

// Sends `chunkIds` to the media manager as bad chunks (reason 2). True when
// sent, when there was nothing to send, or when sending is switched off by
// auxiliary flag 0x10; else false with the reason in `errorText` (a constant
// text; empty when only the log says why).
bool ZrAuxCopyStoreBadChunkInfoInDB(std::vector<unsigned long long>& chunkIds, unsigned long ostrCellId,
                                    unsigned long mountPathId, long long jobId, unsigned long storeId,
                                    CDedupChunksCache* cache, int auxFlags, EvEvent& log, const char*& errorText,
                                    int reason);

// Whether a chunk of this data mover's library may be reported compactable:
// always on disk; on a cloud library when "DataVerfReportCompactableChunksOnCloud"
// says so (read once per process).
bool CanReportCompactableChunks(DataMoverSingleInstancer* dataMover, EvEvent& log);

bool ZrAuxCopyCheckDedupData(DataMoverSingleInstancer* dataMover, unsigned long ostrCellId, CDedupChunksCtlr* ctlr,
                             CDedupChunksCache* cache, int jobFlags, int regFlags, int readerId,
                             ZRMADataVerification*& checker, long long jobId, unsigned long copyId,
                             std::list<AuxCopyDataInfo>& archiveFiles, int storeId, int fragPercent, int attempt,
                             FnReportStatusType fnReport, void* reportContext, FnIsQuitFlagSetType fnQuit,
                             void* quitContext, FnSetErrorType fnError, void* errorContext, EvEvent& log,
                             unsigned long long& blocksVerified, int& status, int& errorCode, int& errorSubCode,
                             std::string& errorText);

bool ZrAuxCopyCheckDedupDataIds(DataMoverSingleInstancer* dataMover, unsigned long ostrCellId,
                                CDedupChunksCtlrPool* pool, CDedupChunksCache* cache, int regFlags, int readerId,
                                long long jobId, int storeId, FnReportStatusType fnReport, void* reportContext,
                                FnIsQuitFlagSetType fnQuit, void* quitContext, FnSetErrorType fnError,
                                void* errorContext, EvEvent& log, int& status, int& errorCode, int& errorSubCode,
                                std::string& errorText);

bool ZrAuxCopyGatherOrphanChunks(long long jobId, int storeId, CDedupChunksCtlrPool* pool, CDedupChunksCache* cache,
                                 int orphanListingFlags, FnReportStatusType fnReport, void* reportContext,
                                 FnIsQuitFlagSetType fnQuit, void* quitContext, EvEvent& log,
                                 unsigned long long& volumesProcessed, int& status, int& errorClass);

bool ZrAuxCopyCompactData(CDedupChunksCtlrPool* pool, CDedupChunksCache* cache, int readerId,
                          unsigned long ostrCellId, int regFlags, long long jobId, int storeId, int fragPercent,
                          int orphanListingFlags, FnReportStatusType fnReport, void* reportContext,
                          FnIsQuitFlagSetType fnQuit, void* quitContext, FnSetErrorType fnError, void* errorContext,
                          EvEvent& log, unsigned long long& orphanChunkDirSize, unsigned long long& orphanBlockSize,
                          unsigned long long& chunksCompacted, unsigned long long& lastCompactedChunk,
                          char*& failureText, int& status, int& errorClass, int& errorSubCode,
                          std::string& errorText);

// Limits of the content pass's read buffer.
namespace DedupDataVerf {
constexpr uint32_t kReadBufStep = 524288;
constexpr uint64_t kDefaultMaxBlkSizeMB = 3;
// The largest setting of "DataVerfMaxDedupBlkSizeInMB" taken; larger values
// are capped, so that the buffer size stays a 32-bit count.
constexpr uint64_t kMaxBlkSizeMBCap = 2047;
// The read buffer size for a required size: whole steps above it (64-bit).
uint64_t GrownReadBufSize(uint64_t required);
// The maximum read buffer for a setting in MiB (capped).
uint64_t MaxReadBufSize(uint64_t settingMB);
// The chunk id of a chunk folder's name: "CHUNK_" and decimal digits to the
// end, fitting 64 bits, neither 0 nor all ones. Folder names are outside
// input: anything else is not a chunk folder.
bool ParseChunkFolderName(const std::string& name, uint64_t* chunkId);
}  // namespace DedupDataVerf
