// A deduplication-database session controller, as orphan-block pruning sees
// it: the pruner queues a chunk's primary ids for the controller's thread to
// look up, then collects the ids that the database does not know.
//
// AppendToPrimIdsQueryList queues ids of `chunkId` (a new chunk id starts a new
// query); `lastBatch` marks the chunk's last call, and an empty last batch
// completes the query at once when every queued id was already queried. It
// returns 0 when queued (also once the controller was told to quit), -1 once
// the controller has failed. GetOrphanPrimaryIds waits until every queued id
// of the chunk was queried, then replaces `out` with the orphan ids and
// returns true.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

class CDedupChunksCtlr {
 public:
  virtual ~CDedupChunksCtlr() {}
  virtual int AppendToPrimIdsQueryList(uint64_t chunkId, const std::vector<uint64_t>& ids, bool lastBatch) = 0;
  virtual bool GetOrphanPrimaryIds(std::list<uint64_t>& out) = 0;
};
