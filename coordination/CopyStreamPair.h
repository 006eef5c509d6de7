// CopyStreamPair: one stream of a job as the media manager lists it and the
// coordinator keeps it: the reader id, the source copy stream, the
// destination copy streams in the media manager's order, and the stream's
// state. The source stream's media-server host name names the controller that
// runs it. A plain value: copies copy everything.
#pragma once

#include <list>

#include "coordination/CopyStreamState.h"
#include "service/ZRMMRecords.h"

struct CopyStreamPair {
  CopyStreamPair() : iReaderId(0), iState(STREAM_INVALID) {}

  bool IsStreamPending() const { return ::IsStreamPending(iState); }

  int iReaderId;
  AM_ChunkHandler_CopyStreamInfoMsg srcStream;
  std::list<AM_ChunkHandler_CopyStreamInfoMsg> destStreams;
  CopyStreamState iState;
};
