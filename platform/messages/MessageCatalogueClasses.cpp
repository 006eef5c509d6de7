// Registers the platform's message classes with the message catalogue.
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqMessageCatalogue.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/messages/ZrEntitiesMsgs.h"

// Registering ties a kind, the pair of base numbers, to its tag id, tag name and class.
// TqMessageBase looks kinds up there: its two-number constructor takes the tag from the entry, and
// getObjectAccessor uses the entry to check a nested message or create one. A message class left
// out of this list would get tag 0 and an empty name from that constructor.
ZR_TQ_REGISTER(JobManager::VeskReplicatorODSParam);
ZR_TQ_REGISTER(JobManager::VeskReplicatorLaunchCoordinatorReq);

ZR_TQ_REGISTER(MediaManager::JobReplAgentStartReq);
ZR_TQ_REGISTER(MediaManager::JobReplAgentStartedResp);
ZR_TQ_REGISTER(MediaManager::JobReplAssignStreamReq);
ZR_TQ_REGISTER(MediaManager::JobReplCopyStreamInfo);
ZR_TQ_REGISTER(MediaManager::JobReplAssignStreamResp);
ZR_TQ_REGISTER(MediaManager::JobReplStreamStatusReq);
ZR_TQ_REGISTER(MediaManager::JobReplFreeCopyStreamReq);
ZR_TQ_REGISTER(MediaManager::JobReplAgentQuitReq);
ZR_TQ_REGISTER(MediaManager::JobReplAgentShutdownReq);

ZR_TQ_REGISTER(TqSession::SessionNotice);
ZR_TQ_REGISTER(TqSession::DisconnectReq);
ZR_TQ_REGISTER(TqSession::AbortReq);
ZR_TQ_REGISTER(TqSession::LaunchOnDemandServiceReq);
ZR_TQ_REGISTER(TqSession::LaunchOnDemandServiceDetails);

ZR_TQ_REGISTER(ZrEntities::SubClientEntity);
