// Messages of the JobManager namespace.
//
// VeskReplicatorODSParam (kind (21, 105)): a job's launch parameters, handed
// to the service's SubmitJob and carried inside the on-demand launch request.
//   1/1  0x9A9B8   job id           2/2  0x1EFC3C  job token (text)
//   3/6  0x4B7897  job type
//
// VeskReplicatorLaunchCoordinatorReq (kind (21, 190)): the first message on a
// job role's session; it makes a coordinator or a controller.
//   1/1   0x9A9B8   job id                    2/2   0x1EFC3C  job token (text)
//   3/6   0x4B7897  job type                  4/7   0xE0ED9D  client (host) name (text)
//   5/11  0x87D7A6  coordinator flag          6/12  0x336C4   storage-policy id
//   7/13  0x12DDF4  storage-policy name (text)
//   8/17  0x2DD0CD  controller parameter      9/18  0x2DD0E0  controller text (text)
//   13/28 0xDD020B  sub-client (ZrEntities::SubClientEntity, kind (18, 10))
//   14/29 0x7B3C1   block-level flag          15/30 0x3B29E8  deduplication-store id
//   17/32 0x5830CA  job flags                 18/33 0xEB6E24  container fragmentation percent
//   19/34 0x32D45D  incremental verification  20/35 0x76C9A8  orphan-chunk-listing flags
// (position/field number, key). The position 8 of field 17 is this
// platform's choice: the field is read by number only.
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace JobManager {

ZR_TQ_MESSAGE(VeskReplicatorODSParam, 21, 105, 0x1547D800);
ZR_TQ_MESSAGE(VeskReplicatorLaunchCoordinatorReq, 21, 190, 0x156EA272);

}  // namespace JobManager
