#include "replicators/CJobReplSynthFullFilter.h"

#include "platform/messages/ZrEntitiesMsgs.h"
#include "service/ZRReplJobCtrlWrapper.h"

using namespace databrowse;

namespace {

const char kTag[] = "[REPL_FILTER]";
const int kMaxObjectsPerAnswer = 2000;

Criteria ArchFileCriterion(const std::string& value) {
  Criteria criterion;
  TqMessageBase* field = Obj(criterion, 1, true, CriteriaField::kBase1, CriteriaField::kBase2);
  SetInt(*field, 1, kFieldArchFileId);
  SetText(*field, 4, value);
  return criterion;
}

}  // namespace

CJobReplSynthFullFilter::CJobReplSynthFullFilter(CZRRepJobCtrlWrapper* wrapper)
    : m_llJobId(wrapper != nullptr ? static_cast<int64_t>(wrapper->getJobID()) : 0),
      m_strJobToken(wrapper != nullptr ? wrapper->getJobToken() : std::string()),
      m_nJobType(wrapper != nullptr ? static_cast<int32_t>(wrapper->getJobType()) : 0),
      m_bInitialized(false),
      m_nAppTypeId(0),
      m_pJobCtrlWrapper(wrapper) {}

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
  if (ostrCellId < 1) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Overwriting OstrCellID to 2 as once received from JM is 0");
    ostrCellId = 2;
  }
  if (backupSetId == 0 || subClientId == 0 || srcClientId == 0 || m_nAppTypeId == 0 || instanceId == 0) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Subclient related parameters and invalid");
    return false;
  }

  BrowseRequest request;
  TqMessageBase* entity = Obj(request, 3, true, BrowseEntity::kBase1, BrowseEntity::kBase2);
  SetInt(*entity, 20, backupSetId);
  SetInt(*entity, 11, subClientId);
  SetInt(*entity, 1, ostrCellId);
  SetInt(*entity, 47, srcClientId);
  SetInt(*entity, 38, static_cast<int32_t>(m_nAppTypeId));
  SetInt(*entity, 29, instanceId);
  BrowsePath path;
  SetText(path, 1, "/");
  Append(request, 4, path);
  TqMessageBase* options = Obj(request, 7, true, BrowseOption::kBase1, BrowseOption::kBase2);
  SetInt(*options, 35, 1);
  SetInt(*options, 3, 0);
  m_Log.DebugTag(kTag, 2, m_llJobId, "bool CJobReplSynthFullFilter::Initialize(): Checking if the client:%ld is a Case Manager Client",
                 static_cast<long>(srcClientId));
  bool caseManager = false;
  ClientProperties(srcClientId).isCaseManagerPseudoClient(caseManager, nullptr);
  if (caseManager) {
    m_Log.DebugTag(kTag, 2, m_llJobId, "bool CJobReplSynthFullFilter::Initialize(): client:%ld is a Case Manager Client",
                   static_cast<long>(srcClientId));
    SetInt(*options, 86, 1);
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
  Query query;
  SetInt(query, 1, 0);
  Append(query, 11, ArchFileCriterion(std::string()));
  m_IdxBrowseClient.getQueries().append(query);
  m_bInitialized = true;
  return true;
}

bool CJobReplSynthFullFilter::PrepareIndexingQuery(unsigned long long archFileId, int64_t restartObjectNumber,
                                                   int pageSize) {
  TqMessageList& queries = m_IdxBrowseClient.getQueries();
  for (size_t i = 0; i < queries.size(); ++i) {
    TqMessageBase* query = queries.at(i);
    if (query->getTagID() != Query::kTagId || GetInt(*query, 1) != 0) return false;
    TqMessageList* criteria = List(*query, 11, true);
    criteria->clear();
    Append(*query, 11, ArchFileCriterion(std::to_string(archFileId)));
    TqMessageBase* options = Obj(*query, 8, true, QueryOptions::kBase1, QueryOptions::kBase2);
    TqMessageBase* page = Obj(*options, 2, true, PagingInfo::kBase1, PagingInfo::kBase2);
    SetInt(*page, 2, restartObjectNumber);
    SetInt(*page, 3, pageSize);
  }
  return true;
}
