// The field definitions the system and its peers share hold the wire numbers
// the other side of each message uses: a wrong position, field number or key
// in one definition would be read back correctly by this system alone and
// still break a peer, so the numbers are checked here against a table written
// out apart from the definitions.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/messages/DataBrowseMsgs.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/messages/ZrEntitiesMsgs.h"

namespace {

// One row of a message table. The tag and two bases read from a message class sit beside the
// values wanted for them, so one loop can compare messages whose C++ types have nothing in common.
struct Kind {
  // Points at a string literal in the rows here, so the row needs no copy. The name serves only to
  // label a failure.
  const char* name;
  // The first three numbers come from the class, the last three from the table row. Initialization
  // is positional and the base fields are plain ints, so reordering these members without changing
  // KindOf would still compile and compare the wrong pairs.
  long tag;
  int base1;
  int base2;
  long wantTag;
  int wantBase1;
  int wantBase2;
};

// Turns a message type into a plain Kind value. M can only be given explicitly, since no argument
// mentions it, and any class with kTagId, kBase1 and kBase2 will do; a class lacking one of them
// fails to compile rather than failing the test.
template <class M>
Kind KindOf(const char* name, long wantTag, int wantBase1, int wantBase2) {
  // For the "quit" row this yields the class's own three constants followed by 0x0A272BD6, 10 and
  // 43. Passing M's constants as the wanted values as well would make the check compare a number
  // with itself.
  return {name, M::kTagId, M::kBase1, M::kBase2, wantTag, wantBase1, wantBase2};
}

// One row of the field table: a whole definition as the class declares it, and the definition
// wanted. Both are TqField values, so they can be compared member by member and chosen members can
// be left out.
struct Field {
  std::string name;
  TqField got;
  // Written in the rows as tag, position, field, key. Zero is a wildcard for the position and the
  // key only; a zero field number is a real expected value.
  TqField want;
};

// Pins each message's tag and bases to literals. The field test below takes its wanted tags from
// the classes themselves, so it relies on this test to catch a wrong tag value.
TEST(MessageFieldsTest, KindsAndTagsAreThoseOfThePeers) {
  using namespace JobManager;
  using namespace MediaManager;
  // In every row the tag's top byte equals the first base: 0x1547D800 starts with 0x15, which is
  // 21, and 0x0AE6A5B5 with 0x0A, which is 10. A new row that breaks this pattern deserves a
  // second look for a typing slip.
  const std::vector<Kind> kinds = {
      KindOf<VeskReplicatorODSParam>("ODS param", 0x1547D800, 21, 105),
      KindOf<VeskReplicatorLaunchCoordinatorReq>("launch", 0x156EA272, 21, 190),
      KindOf<TqSession::LaunchOnDemandServiceReq>("on-demand launch", 0x09FBF786, 9, 60),
      KindOf<JobReplAgentStartReq>("agent start", 0x0AE6A5B5, 10, 21),
      KindOf<JobReplAgentStartedResp>("agent started", 0x0AFEF078, 10, 44),
      KindOf<JobReplAssignStreamReq>("assign", 0x0A2F6A83, 10, 46),
      KindOf<JobReplCopyStreamInfo>("stream info", 0x0AFFF16F, 10, 90),
      KindOf<JobReplAssignStreamResp>("assign answer", 0x0ABDE68B, 10, 105),
      KindOf<JobReplStreamStatusReq>("stream status", 0x0AF6C160, 10, 59),
      KindOf<JobReplFreeCopyStreamReq>("free stream", 0x0A457EB1, 10, 71),
      KindOf<JobReplAgentQuitReq>("quit", 0x0A272BD6, 10, 43),
      KindOf<JobReplAgentShutdownReq>("shutdown", 0x0A6D9AEF, 10, 61),
      KindOf<ZrEntities::SubClientEntity>("sub-client", 0x12D8E9CE, 18, 10),
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every wrong
  // row.
  for (const Kind& k : kinds) {
    // All rows share these source lines, so the streamed name is what tells which message failed.
    EXPECT_EQ(k.wantTag, k.tag) << k.name;
    EXPECT_EQ(k.wantBase1, k.base1) << k.name;
    EXPECT_EQ(k.wantBase2, k.base2) << k.name;
  }
  // The session layer's own notices.
  EXPECT_EQ(0x09000102, TqSession::DisconnectReq::kTagId);
  // The two notices' tags differ only in the last digit, 2 against 3, so checking both also
  // catches their being swapped. Only tags are compared for them, not bases.
  EXPECT_EQ(0x09000103, TqSession::AbortReq::kTagId);
}

// Checks each definition's place in its message. Position and field number are separate and often
// differ: the launch flags are at position 17 with field number 32. Keys cannot be inferred from
// constant names either: kJobId has key 0x9A9B8 in every message listed, but kStatus has 0xA109BB
// in the agent-started answer and 0x32BC12 in the assign and status messages, while kHostName and
// kClientName share 0x917FD in the agent start pair.
TEST(MessageFieldsTest, FieldsHaveThePeersPositionsNumbersAndKeys) {
  using P = JobManager::VeskReplicatorODSParam;
  using L = JobManager::VeskReplicatorLaunchCoordinatorReq;
  using D = TqSession::LaunchOnDemandServiceReq;
  using S = MediaManager::JobReplAgentStartReq;
  using SR = MediaManager::JobReplAgentStartedResp;
  using A = MediaManager::JobReplAssignStreamReq;
  using I = MediaManager::JobReplCopyStreamInfo;
  using AR = MediaManager::JobReplAssignStreamResp;
  using ST = MediaManager::JobReplStreamStatusReq;
  using F = MediaManager::JobReplFreeCopyStreamReq;
  using SD = MediaManager::JobReplAgentShutdownReq;
  using E = ZrEntities::SubClientEntity;
  // {tag, position, field, key}; a position of 0 means any (a field only ever
  // read by its number, whose writer is not a peer).
  const std::vector<Field> fields = {
      {"param job id", P::kJobId, {P::kTagId, 1, 1, 0x9A9B8}},
      {"param token", P::kJobToken, {P::kTagId, 2, 2, 0x1EFC3C}},
      {"param type", P::kJobType, {P::kTagId, 3, 6, 0x4B7897}},
      {"launch job id", L::kJobId, {L::kTagId, 1, 1, 0x9A9B8}},
      {"launch token", L::kJobToken, {L::kTagId, 2, 2, 0x1EFC3C}},
      {"launch type", L::kJobType, {L::kTagId, 3, 6, 0x4B7897}},
      {"launch host", L::kClientName, {L::kTagId, 4, 7, 0xE0ED9D}},
      {"launch coordinator", L::kCoordinator, {L::kTagId, 5, 11, 0x87D7A6}},
      {"launch policy id", L::kArchGroupId, {L::kTagId, 6, 12, 0x336C4}},
      {"launch policy name", L::kArchGroupName, {L::kTagId, 7, 13, 0x12DDF4}},
      {"launch controller param", L::kControllerParam, {L::kTagId, 0, 17, 0x2DD0CD}},
      {"launch controller text", L::kControllerText, {L::kTagId, 9, 18, 0x2DD0E0}},
      {"launch sub-client", L::kSubClient, {L::kTagId, 13, 28, 0xDD020B}},
      {"launch block level", L::kBlockLevel, {L::kTagId, 14, 29, 0x7B3C1}},
      {"launch store", L::kStoreId, {L::kTagId, 15, 30, 0x3B29E8}},
      {"launch flags", L::kJobFlags, {L::kTagId, 17, 32, 0x5830CA}},
      {"launch frag", L::kFragPct, {L::kTagId, 18, 33, 0xEB6E24}},
      {"launch incr", L::kIncrDV, {L::kTagId, 19, 34, 0x32D45D}},
      {"launch ocl", L::kOCLFlags, {L::kTagId, 20, 35, 0x76C9A8}},
      {"on-demand target", D::kTarget, {D::kTagId, 1, 1, 0x681EF1}},
      {"on-demand service", D::kService, {D::kTagId, 2, 5, 0xAA704C}},
      {"on-demand params", D::kParams, {D::kTagId, 4, 13, 0x2BC71A}},
      {"start job id", S::kJobId, {S::kTagId, 1, 1, 0x9A9B8}},
      {"start host", S::kHostName, {S::kTagId, 2, 2, 0x917FD}},
      {"started client", SR::kClientName, {SR::kTagId, 1, 1, 0x917FD}},
      {"started status", SR::kStatus, {SR::kTagId, 2, 5, 0xA109BB}},
      {"started job id", SR::kJobId, {SR::kTagId, 5, 8, 0x9A9B8}},
      {"assign reader", A::kReaderId, {A::kTagId, 1, 1, 0x2CA15E}},
      {"assign source", A::kSrcStream, {A::kTagId, 2, 2, 0x7C7C39}},
      {"assign destinations", A::kDestStreams, {A::kTagId, 3, 3, 0x42739C}},
      {"info leading", I::kLeading, {I::kTagId, 1, 1, 0x2F2103}},
      {"info host", I::kMAName, {I::kTagId, 2, 2, 0xED3473}},
      {"info copy", I::kCopyId, {I::kTagId, 3, 6, 0xA59B90}},
      {"info stream", I::kStreamNumber, {I::kTagId, 4, 7, 0x3A3BA0}},
      {"info media group", I::kMediaGroupId, {I::kTagId, 5, 8, 0x72EF96}},
      {"info after stream", I::kAfterStream, {I::kTagId, 6, 9, 0x67F5F5}},
      {"info pool", I::kDrivePoolId, {I::kTagId, 7, 10, 0xF96861}},
      {"info pool type", I::kDrivePoolType, {I::kTagId, 8, 11, 0x463100}},
      {"info after type", I::kAfterType, {I::kTagId, 9, 12, 0x32B9E7}},
      {"info rc", I::kRCId, {I::kTagId, 10, 13, 0xF58A7F}},
      {"info after rc", I::kAfterRC, {I::kTagId, 11, 14, 0x826743}},
      {"info copy name", I::kCopyName, {I::kTagId, 12, 15, 0xAF3FC0}},
      {"assign answer reader", AR::kReaderId, {AR::kTagId, 1, 1, 0x2CA15E}},
      {"assign answer status", AR::kStatus, {AR::kTagId, 2, 2, 0x32BC12}},
      {"assign answer job id", AR::kJobId, {AR::kTagId, 5, 5, 0x9A9B8}},
      {"status reader", ST::kReaderId, {ST::kTagId, 1, 1, 0x2CA15E}},
      {"status status", ST::kStatus, {ST::kTagId, 2, 2, 0x32BC12}},
      {"status job id", ST::kJobId, {ST::kTagId, 5, 5, 0x9A9B8}},
      {"free reader", F::kReaderId, {F::kTagId, 1, 1, 0x2CA15E}},
      {"free copy", F::kCopyId, {F::kTagId, 2, 2, 0xA59B90}},
      {"free stream", F::kStreamNumber, {F::kTagId, 3, 3, 0x3A3BA0}},
      {"free rc", F::kRCId, {F::kTagId, 4, 4, 0xF58A7F}},
      {"free job id", F::kJobId, {F::kTagId, 7, 7, 0x9A9B8}},
      {"shutdown job id", SD::kJobId, {SD::kTagId, 3, 3, 0x9A9B8}},
      // The sub-client's keys are the entity service's own; its field
      // numbers are what the readers rely on.
      {"sub-client id", E::kSubClientId, {E::kTagId, 0, 0, 0}},
      {"sub-client backup set", E::kBackupSetId, {E::kTagId, 0, 10, 0}},
      {"sub-client instance", E::kInstanceId, {E::kTagId, 0, 19, 0}},
      {"sub-client client", E::kClientId, {E::kTagId, 0, 37, 0}},
      {"sub-client ostr cell", E::kOstrCellId, {E::kTagId, 0, 54, 0}},
  };
  // Each row is compared member by member instead of as a whole, because a wildcard must drop one
  // comparison and keep the others.
  for (const Field& f : fields) {
    // The wanted tag is the kTagId of the class named in the row, so this shows that the
    // definition belongs to its own message, as when one copied from another message kept the old
    // tag.
    EXPECT_EQ(f.want.tag, f.got.tag) << f.name;
    // For "launch controller param" the wanted position is 0, so its position is not compared, yet
    // its field number 17 and key 0x2DD0CD still are.
    if (f.want.position != 0) {
      EXPECT_EQ(f.want.position, f.got.position) << f.name;
    }
    // Has no zero guard, unlike its neighbours: "sub-client id" really is field 0, and treating 0
    // as a wildcard would leave that row checking nothing but the tag.
    EXPECT_EQ(f.want.field, f.got.field) << f.name;
    // The sub-client rows are the ones with key 0. They also have position 0, so for them only the
    // tag and field number are compared.
    if (f.want.key != 0) {
      EXPECT_EQ(f.want.key, f.got.key) << f.name;
    }
  }
}

// The index browse service's messages: their kinds and tags, and the field
// numbers its browse requests and answers carry.
TEST(MessageFieldsTest, BrowseMessagesHaveTheIndexServicesNumbers) {
  using namespace databrowse;
  // The tag's top byte matches the first base here too: 0x64 is 100, and the two entity rows with
  // base 18 start with 0x12.
  const std::vector<Kind> kinds = {
      KindOf<BrowseRequest>("request", 0x644C8485, 100, 92),
      KindOf<BrowseEntity>("entity", 0x128C0C7A, 18, 46),
      KindOf<BrowsePath>("path", 0x640305EF, 100, 3),
      KindOf<BrowseOption>("option", 0x64841894, 100, 4),
      KindOf<Query>("query", 0x64AC28A8, 100, 80),
      KindOf<Criteria>("criteria", 0x6434437F, 100, 67),
      KindOf<CriteriaField>("criteria field", 0x641B5731, 100, 113),
      KindOf<QueryOptions>("query options", 0x64ED92E3, 100, 71),
      KindOf<PagingInfo>("page", 0x64536ED6, 100, 6),
      KindOf<BrowseResponseList>("response list", 0x64626849, 100, 102),
      KindOf<BrowseResult>("data", 0x64FB1F67, 100, 98),
      KindOf<ObjectInfo>("object", 0x64D022B6, 100, 93),
      KindOf<OstrCellEntity>("ostr cell", 0x123A4031, 18, 3),
  };
  // Same comparison as for the job and media messages, again without stopping at the first
  // mismatch.
  for (const Kind& k : kinds) {
    EXPECT_EQ(k.wantTag, k.tag) << k.name;
    EXPECT_EQ(k.wantBase1, k.base1) << k.name;
    EXPECT_EQ(k.wantBase2, k.base2) << k.name;
  }
  // These three types are held to their tags alone; their bases are not compared.
  EXPECT_EQ(0x646BC10B, BrowseResponse::kTagId);
  EXPECT_EQ(0x64CA697E, BrowseError::kTagId);
  EXPECT_EQ(0x64FD9174, DataResultItem::kTagId);
  // Each inner pair is the class's number first, then the wanted literal. These constants are
  // compared as bare ints, with no tag, position or key, so a row cannot notice that it names a
  // constant of the wrong message if the numbers happen to agree, as with the several fields
  // numbered 1.
  const std::vector<std::pair<const char*, std::pair<int, int>>> fields = {
      {"request entity", {BrowseRequest::kEntity, 3}},
      {"request paths", {BrowseRequest::kPaths, 4}},
      {"request options", {BrowseRequest::kOptions, 7}},
      {"entity backup set", {BrowseEntity::kBackupSetId, 20}},
      {"entity sub-client", {BrowseEntity::kSubClientId, 11}},
      {"entity ostr cell", {BrowseEntity::kOstrCellId, 1}},
      {"entity client", {BrowseEntity::kSrcClientId, 47}},
      {"entity app type", {BrowseEntity::kAppType, 38}},
      {"entity instance", {BrowseEntity::kInstanceId, 29}},
      {"path", {BrowsePath::kPath, 1}},
      {"option 35", {BrowseOption::kFlag35, 35}},
      {"option 3", {BrowseOption::kFlag3, 3}},
      {"option case manager", {BrowseOption::kCaseManager, 86}},
      {"query type", {Query::kType, 1}},
      {"query criteria", {Query::kCriteria, 11}},
      {"query options", {Query::kOptions, 8}},
      {"criterion field", {Criteria::kField, 1}},
      {"field id", {CriteriaField::kFieldId, 1}},
      {"field values", {CriteriaField::kValues, 4}},
      {"options page", {QueryOptions::kPage, 2}},
      {"page first", {PagingInfo::kFirstObject, 2}},
      {"page size", {PagingInfo::kPageSize, 3}},
      {"list responses", {BrowseResponseList::kResponses, 1}},
      {"response type", {BrowseResponse::kType, 1}},
      {"response errors", {BrowseResponse::kErrors, 7}},
      {"response data", {BrowseResponse::kData, 9}},
      {"error code", {BrowseError::kCode, 1}},
      {"data items", {BrowseResult::kItems, 6}},
      {"item object", {DataResultItem::kObject, 21}},
      {"object archive file", {ObjectInfo::kArchFileId, 12}},
      {"object offset", {ObjectInfo::kOffset, 13}},
      {"object name", {ObjectInfo::kName, 3}},
      {"object value", {ObjectInfo::kValue, 15}},
      {"object ostr cell", {ObjectInfo::kOstrCell, 10}},
      {"ostr cell id", {OstrCellEntity::kId, 0}},
  };
  // The wanted number is f.second.second and goes first, matching the expected-then-actual order
  // used throughout. There is no wildcard: the 0 for "ostr cell id" is compared like any other
  // number.
  for (const auto& f : fields) EXPECT_EQ(f.second.second, f.second.first) << f.first;
}

}  // namespace
