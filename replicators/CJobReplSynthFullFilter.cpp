/*
 * Connects a job to the index of its subclient and keeps one query there that is rewritten for
 * every page. The subclient's ids come from the job wrapper and the application type from
 * setAppTypeID, which therefore has to be called before Initialize. Initialize puts the query into
 * the list held by m_IdxBrowseClient, and PrepareIndexingQuery changes it there in place, so
 * Initialize has to succeed first.
 */
#include "replicators/CJobReplSynthFullFilter.h"

#include "platform/messages/ZrEntitiesMsgs.h"
#include "service/ZRReplJobCtrlWrapper.h"

using namespace databrowse;

namespace {

const char kTag[] = "[REPL_FILTER]";
const int kMaxObjectsPerAnswer = 2000;

// The value is held as text, so a numeric archive file id has to be converted before the call.
Criteria ArchFileCriterion(const std::string& value) {
  Criteria criterion;
  TqMessageBase* field = Obj(criterion, Criteria::kField, true, CriteriaField::kBase1, CriteriaField::kBase2);
  SetInt(*field, CriteriaField::kFieldId, kFieldArchFileId);
  SetText(*field, CriteriaField::kValues, value);
  return criterion;
}

}  // namespace

// Without a wrapper the job id and type are 0 and the token is empty. The pointer is kept and used
// again in Initialize, so the wrapper has to live at least until then.
CJobReplSynthFullFilter::CJobReplSynthFullFilter(CZRRepJobCtrlWrapper* wrapper)
    : m_llJobId(wrapper != nullptr ? static_cast<int64_t>(wrapper->getJobID()) : 0),
      m_strJobToken(wrapper != nullptr ? wrapper->getJobToken() : std::string()),
      m_nJobType(wrapper != nullptr ? static_cast<int32_t>(wrapper->getJobType()) : 0),
      m_bInitialized(false),
      m_nAppTypeId(0),
      m_pJobCtrlWrapper(wrapper) {}

// The failing returns all come before the query is appended and m_bInitialized is set, so a failed
// call can be repeated without leaving a second query in the list.
bool CJobReplSynthFullFilter::Initialize() {
  if (m_bInitialized) return true;
  typedef ZrEntities::SubClientEntity S;
  S sub;
  if (m_pJobCtrlWrapper != nullptr) sub = m_pJobCtrlWrapper->getSubClient();
  const int backupSetId = static_cast<int>(sub.getint64(S::kBackupSetId));
  const int subClientId = static_cast<int>(sub.getint64(S::kSubClientId));
  int ostrCellId = static_cast<int>(sub.getint64(S::kOstrCellId));
  const int srcClientId = static_cast<int>(sub.getint64(S::kClientId));
  const int instanceId = static_cast<int>(sub.getint64(S::kInstanceId));
  m_Log.DebugTag(kTag, 1, m_llJobId,
                 "Initializing index browse client with BkpSetID [%d], SubClientId [%d], OstrCellID [%d], SrcClientId "
                 "[%d]. AppType [%ld], InstanceId [%d].",
                 backupSetId, subClientId, ostrCellId, srcClientId, static_cast<long>(m_nAppTypeId), instanceId);
  // This id is replaced rather than refused: any value below 1 becomes 2, which is why the check
  // for missing ids below leaves it out.
  if (ostrCellId < 1) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Overwriting OstrCellID to 2 as once received from JM is 0");
    ostrCellId = 2;
  }
  if (backupSetId == 0 || subClientId == 0 || srcClientId == 0 || m_nAppTypeId == 0 || instanceId == 0) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Subclient related parameters and invalid");
    return false;
  }

  BrowseRequest request;
  TqMessageBase* entity = Obj(request, BrowseRequest::kEntity, true, BrowseEntity::kBase1, BrowseEntity::kBase2);
  SetInt(*entity, BrowseEntity::kBackupSetId, backupSetId);
  SetInt(*entity, BrowseEntity::kSubClientId, subClientId);
  SetInt(*entity, BrowseEntity::kOstrCellId, ostrCellId);
  SetInt(*entity, BrowseEntity::kSrcClientId, srcClientId);
  SetInt(*entity, BrowseEntity::kAppType, static_cast<int32_t>(m_nAppTypeId));
  SetInt(*entity, BrowseEntity::kInstanceId, instanceId);
  BrowsePath path;
  SetText(path, BrowsePath::kPath, "/");
  Append(request, BrowseRequest::kPaths, path);
  TqMessageBase* options = Obj(request, BrowseRequest::kOptions, true, BrowseOption::kBase1, BrowseOption::kBase2);
  SetInt(*options, BrowseOption::kFlag35, 1);
  SetInt(*options, BrowseOption::kFlag3, 0);
  m_Log.DebugTag(kTag, 2, m_llJobId, "bool CJobReplSynthFullFilter::Initialize(): Checking if the client:%ld is a Case Manager Client",
                 static_cast<long>(srcClientId));
  // The lookup's return value is not looked at; the option is set only if the lookup changes this
  // to true.
  bool caseManager = false;
  ClientProperties(srcClientId).isCaseManagerPseudoClient(caseManager, nullptr);
  if (caseManager) {
    m_Log.DebugTag(kTag, 2, m_llJobId, "bool CJobReplSynthFullFilter::Initialize(): client:%ld is a Case Manager Client",
                   static_cast<long>(srcClientId));
    SetInt(*options, BrowseOption::kCaseManager, 1);
  }

  if (m_IdxBrowseClient.Initialize(request, nullptr, kMaxObjectsPerAnswer, nullptr, nullptr) != 0) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Error intializing index browse client to check restore vector.");
    return false;
  }
  if (!m_IdxBrowseClient.isIndexingV2BrowseRequest()) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Invalid Indexing request.");
    return false;
  }
  m_IdxBrowseClient.setJobId(m_llJobId);
  m_IdxBrowseClient.setSynthFullStreamModeFlag(true);
  // PrepareIndexingQuery accepts only queries of type 0, so the two have to agree. The criterion
  // added here is a placeholder that it replaces.
  Query query;
  SetInt(query, Query::kType, 0);
  Append(query, Query::kCriteria, ArchFileCriterion(std::string()));
  m_IdxBrowseClient.getQueries().append(query);
  m_bInitialized = true;
  return true;
}

// With an empty query list the loop does nothing and the result is true, so true alone does not
// show that Initialize has run.
bool CJobReplSynthFullFilter::PrepareIndexingQuery(unsigned long long archFileId, int64_t restartObjectNumber,
                                                   int pageSize) {
  TqMessageList& queries = m_IdxBrowseClient.getQueries();
  for (size_t i = 0; i < queries.size(); ++i) {
    TqMessageBase* query = queries.at(i);
    if (query->getTagID() != Query::kTagId || GetInt(*query, Query::kType) != 0) return false;
    TqMessageList* criteria = List(*query, Query::kCriteria, true);
    // The criteria of the previous call have to go first: preparing archive file 7 and then 9
    // would otherwise leave conditions for both in the query.
    criteria->clear();
    Append(*query, Query::kCriteria, ArchFileCriterion(std::to_string(archFileId)));
    TqMessageBase* options = Obj(*query, Query::kOptions, true, QueryOptions::kBase1, QueryOptions::kBase2);
    TqMessageBase* page = Obj(*options, QueryOptions::kPage, true, PagingInfo::kBase1, PagingInfo::kBase2);
    SetInt(*page, PagingInfo::kFirstObject, restartObjectNumber);
    SetInt(*page, PagingInfo::kPageSize, pageSize);
  }
  return true;
}
