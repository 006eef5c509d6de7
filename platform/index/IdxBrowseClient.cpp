/*
 * Answers paged index queries from objects held in memory. Set-up calls fill the IndexSimulator
 * singleton; IdxBrowseClient::Initialize reports its request there, and Browse takes the archive
 * file and page out of the first query and passes them to AnswerPage, which builds the response
 * messages. Clients share the simulator's state, including the Browse numbering that planned
 * failures depend on, and its mutex guards each access.
 */
#include "platform/index/IdxBrowseClient.h"

#include <cerrno>
#include <cstdlib>

using namespace databrowse;

IndexSimulator& IndexSimulator::Instance() {
  static IndexSimulator* instance = new IndexSimulator();
  return *instance;
}

void IndexSimulator::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_objects.clear();
  m_appType = 0;
  m_v2 = true;
  m_caseManager.clear();
  m_failInit = false;
  m_failCallAt.clear();
  m_errorAt.clear();
  m_emptyPageAtEnd = false;
  // Numbering starts over, so after a Reset the next answered Browse is number 1 again for
  // FailBrowseCallAt and ErrorAt.
  m_browses = 0;
  m_inits = 0;
  m_lastRequest.clear();
  m_pages.clear();
}

void IndexSimulator::SetObjects(uint64_t archFileId, const std::vector<IndexObject>& objects) {
  std::lock_guard<std::mutex> lock(m_mu);
  // Replaces the archive file's whole list; nothing is merged with objects set before.
  m_objects[archFileId] = objects;
}

void IndexSimulator::SetAppType(uint64_t appType) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_appType = appType;
}

void IndexSimulator::SetIndexingV2(bool v2) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_v2 = v2;
}

void IndexSimulator::SetCaseManagerClient(int64_t clientId) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_caseManager.insert(clientId);
}

void IndexSimulator::FailInitialize(bool fail) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failInit = fail;
}

void IndexSimulator::FailBrowseCallAt(int n) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failCallAt.insert(n);
}

void IndexSimulator::ErrorAt(int n, int64_t code) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_errorAt[n] = code;
}

void IndexSimulator::SetEmptyPageAtEnd(bool on) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_emptyPageAtEnd = on;
}

std::vector<IndexPageCall> IndexSimulator::Pages() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_pages;
}

size_t IndexSimulator::ObjectCount(uint64_t archFileId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_objects.find(archFileId);
  return it != m_objects.end() ? it->second.size() : 0;
}

std::string IndexSimulator::LastRequestText() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_lastRequest;
}

size_t IndexSimulator::InitializeCount() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_inits;
}

bool IndexSimulator::IsCaseManager(int64_t clientId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_caseManager.count(clientId) != 0;
}

uint64_t IndexSimulator::AppType() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_appType;
}

bool IndexSimulator::IndexingV2() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_v2;
}

bool IndexSimulator::NoteInitialize(const std::string& requestText) {
  std::lock_guard<std::mutex> lock(m_mu);
  // Failed initialisations are counted too, and their request text is kept.
  ++m_inits;
  m_lastRequest = requestText;
  return !m_failInit;
}

int IndexSimulator::AnswerPage(const std::string& archFileText, int64_t first, int64_t size,
                               BrowseResponseList& out) {
  std::lock_guard<std::mutex> lock(m_mu);
  // The number runs across all clients and archive files, and failed or error answers use one up
  // as well. A planned failure therefore strikes once, until Reset restarts the count.
  const int n = ++m_browses;
  IndexPageCall call{archFileText, first, size, 0};
  // Captures `call` by reference, so the entry holds the object count as it stands when log()
  // runs. Each return path must call it once; at kMaxLog entries the oldest is dropped.
  auto log = [&]() {
    if (m_pages.size() >= kMaxLog) m_pages.erase(m_pages.begin());
    m_pages.push_back(call);
  };
  // Tested before m_errorAt, so a number planned for both fails the call and gives no error
  // response.
  if (m_failCallAt.count(n) != 0) {
    log();
    return 1;
  }
  TqMessageList* responses = List(out, BrowseResponseList::kResponses, true);
  auto error = m_errorAt.find(n);
  if (error != m_errorAt.end()) {
    BrowseResponse r;
    SetInt(r, BrowseResponse::kType, kResponseError);
    BrowseError e;
    SetInt(e, BrowseError::kCode, error->second);
    Append(r, BrowseResponse::kErrors, e);
    responses->append(r);
    log();
    return 0;
  }
  // strtoull reports overflow only by setting errno and does not clear it on success, so an old
  // value would make a good number look invalid.
  errno = 0;
  char* end = nullptr;
  const unsigned long long afId = std::strtoull(archFileText.c_str(), &end, 10);
  // The whole text must be a number: "12x" stops at the x and is invalid. Invalid text is then
  // treated like an archive file without objects, not as a failed call.
  const bool valid = !archFileText.empty() && end != nullptr && *end == '\0' && errno == 0;
  auto objects = valid ? m_objects.find(afId) : m_objects.end();
  const size_t count = objects != m_objects.end() ? objects->second.size() : 0;
  const size_t from = first > 0 ? static_cast<size_t>(first) : 0;
  // With 10 objects numbered from 0, a page starting at 9 still has one object, while one starting
  // at 10 has none and ends here unless m_emptyPageAtEnd is set.
  if (from >= count && !m_emptyPageAtEnd) {
    log();
    return 0;  // no data page: nothing is left of the archive file
  }
  BrowseResponse r;
  SetInt(r, BrowseResponse::kType, kResponseData);
  TqMessageBase* data = Obj(r, BrowseResponse::kData, true, BrowseResult::kBase1, BrowseResult::kBase2);
  TqMessageList* items = List(*data, BrowseResult::kItems, true);
  // Stops at the end of the list or of the page, whichever comes first: 10 objects, first 8 and
  // size 5 give objects 8 and 9. A size of zero or less gives a data page without items.
  for (size_t i = from; i < count && i < from + static_cast<size_t>(size > 0 ? size : 0); ++i) {
    const IndexObject& o = objects->second[i];
    DataResultItem item;
    TqMessageBase* info = Obj(item, DataResultItem::kObject, true, ObjectInfo::kBase1, ObjectInfo::kBase2);
    SetInt(*info, ObjectInfo::kArchFileId, static_cast<int64_t>(afId));
    SetInt(*info, ObjectInfo::kOffset, static_cast<int64_t>(o.offset));
    if (!o.name.empty()) SetText(*info, ObjectInfo::kName, o.name);
    SetInt(*info, ObjectInfo::kValue, o.value);
    TqMessageBase* cell = Obj(*info, ObjectInfo::kOstrCell, true, OstrCellEntity::kBase1, OstrCellEntity::kBase2);
    SetInt(*cell, OstrCellEntity::kId, o.ostrCellId);
    items->append(item);
    ++call.objects;
  }
  responses->append(r);
  log();
  return 0;
}

// ---------------------------------------------------------------------------

int IdxBrowseClient::Initialize(const BrowseRequest& request, BrowseResponseList*, int, void*, void*) {
  m_request = request;
  std::string text;
  request.serialize(text, false);
  // A failed Initialize also clears the flag of an earlier successful one, and Browse then refuses
  // until another succeeds.
  m_bInitialized = IndexSimulator::Instance().NoteInitialize(text);
  return m_bInitialized ? 0 : 1;
}

bool IdxBrowseClient::isIndexingV2BrowseRequest() const {
  // The simulator is asked on each call, so SetIndexingV2 also affects clients that are already
  // initialised.
  if (!m_bInitialized || !IndexSimulator::Instance().IndexingV2()) return false;
  BrowseRequest request = m_request;
  TqMessageList* paths = List(request, BrowseRequest::kPaths, false);
  return paths != nullptr && !paths->empty() && Obj(request, BrowseRequest::kEntity, false, 0, 0) != nullptr;
}

int IdxBrowseClient::Browse(const BrowseRequest*, BrowseResponseList& responses) {
  // Cleared before the first possible return, so a failed call cannot leave an earlier page's
  // answers behind.
  responses = BrowseResponseList();
  if (!m_bInitialized) return 1;
  // The cast is unchecked: callers must put only Query messages first in getQueries().
  Query* query = m_queries.empty() ? nullptr : static_cast<Query*>(m_queries.at(0));
  std::string afText;
  int64_t first = 0;
  int64_t size = 0;
  if (query != nullptr) {
    TqMessageList* criteria = List(*query, Query::kCriteria, false);
    TqMessageBase* criterion = criteria != nullptr ? criteria->at(0) : nullptr;
    TqMessageBase* field = criterion != nullptr ? Obj(*criterion, Criteria::kField, false, 0, 0) : nullptr;
    // With another field, or none, the text stays empty and AnswerPage finds no objects. The call
    // still goes through, so it is numbered and logged.
    if (field != nullptr && GetInt(*field, CriteriaField::kFieldId) == kFieldArchFileId) afText = GetText(*field, CriteriaField::kValues);
    TqMessageBase* options = Obj(*query, Query::kOptions, false, 0, 0);
    TqMessageBase* page = options != nullptr ? Obj(*options, QueryOptions::kPage, false, 0, 0) : nullptr;
    if (page != nullptr) {
      first = GetInt(*page, PagingInfo::kFirstObject);
      size = GetInt(*page, PagingInfo::kPageSize);
    }
  }
  return IndexSimulator::Instance().AnswerPage(afText, first, size, responses);
}

uint64_t IdxBrowseClient::getIdxAppType() const { return IndexSimulator::Instance().AppType(); }

int ClientProperties::isCaseManagerPseudoClient(bool& isCaseManager, void*) {
  // An id not registered with SetCaseManagerClient gives false; the return value is 0 either way.
  isCaseManager = IndexSimulator::Instance().IsCaseManager(m_llClientId);
  return 0;
}
