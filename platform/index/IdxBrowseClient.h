// The index browse client as synthetic-full jobs use it: initialised with a
// browse request, it holds a list of queries (databrowse::Query) that the
// caller rewrites before each Browse; Browse answers the first query's page
// of the objects of one archive file (criterion field 31) from the index.
//
// The index is IndexSimulator's: per archive file its objects in order
// (offset, OstrCell id, name, further value). A page starts at the query's
// first object number and holds up to the page size objects; past the last
// object the answer has no data page. Set-up: the index's application type
// and indexing version, Case Manager pseudo-clients, failures (Initialize,
// a Browse call, or an error response with a code at the Nth Browse), and
// a data page without items at the end of an archive file. Call log: the
// last browse request received and every page asked (bounded). Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/messages/DataBrowseMsgs.h"

struct IndexObject {
  uint64_t offset = 0;
  uint32_t ostrCellId = 0;
  std::string name;
  int64_t value = 0;
};

struct IndexPageCall {
  std::string archFileText;  // the criterion's value as received
  int64_t first = 0;
  int64_t size = 0;
  size_t objects = 0;        // objects answered
};

class IndexSimulator {
 public:
  static IndexSimulator& Instance();
  void Reset();

  void SetObjects(uint64_t archFileId, const std::vector<IndexObject>& objects);
  void SetAppType(uint64_t appType);
  void SetIndexingV2(bool v2);
  void SetCaseManagerClient(int64_t clientId);
  void FailInitialize(bool fail);
  // The nth Browse call (1-based) returns non-zero.
  void FailBrowseCallAt(int n);
  // The nth Browse answers an error response with this code.
  void ErrorAt(int n, int64_t code);
  // Past an archive file's last object, answer a data page without items.
  void SetEmptyPageAtEnd(bool on);

  std::vector<IndexPageCall> Pages() const;
  size_t ObjectCount(uint64_t archFileId) const;
  // The text form of the last browse request an Initialize received.
  std::string LastRequestText() const;
  size_t InitializeCount() const;

  // --- used by the stand-ins ---
  bool IsCaseManager(int64_t clientId) const;
  uint64_t AppType() const;
  bool IndexingV2() const;
  bool NoteInitialize(const std::string& requestText);
  // 0 with the page filled, or non-zero for a failed call.
  int AnswerPage(const std::string& archFileText, int64_t first, int64_t size, databrowse::BrowseResponseList& out);

  static const size_t kMaxLog = 4096;

 private:
  IndexSimulator() = default;
  mutable std::mutex m_mu;
  std::map<uint64_t, std::vector<IndexObject>> m_objects;
  uint64_t m_appType = 0;
  bool m_v2 = true;
  std::set<int64_t> m_caseManager;
  bool m_failInit = false;
  std::set<int> m_failCallAt;
  std::map<int, int64_t> m_errorAt;
  bool m_emptyPageAtEnd = false;
  int m_browses = 0;
  size_t m_inits = 0;
  std::string m_lastRequest;
  std::vector<IndexPageCall> m_pages;
};

class IdxBrowseClient {
 public:
  // 0 on success. The request is copied; `maxObjects` is the most objects
  // the client keeps per answer (not used by the stand-in).
  int Initialize(const databrowse::BrowseRequest& request, databrowse::BrowseResponseList* response, int maxObjects,
                 void* reserved1 = nullptr, void* reserved2 = nullptr);
  // The request is one of the index's second version (names a path and a
  // subclient) and the index serves that version.
  bool isIndexingV2BrowseRequest() const;
  void setJobId(int64_t jobId) { m_llJobId = jobId; }
  void setSynthFullStreamModeFlag(bool on) { m_bSynthFullStreamMode = on; }
  bool SynthFullStreamMode() const { return m_bSynthFullStreamMode; }
  TqMessageList& getQueries() { return m_queries; }
  // 0 on success with `responses` filled (replaced).
  int Browse(const databrowse::BrowseRequest* request, databrowse::BrowseResponseList& responses);
  uint64_t getIdxAppType() const;

 private:
  bool m_bInitialized = false;
  databrowse::BrowseRequest m_request;
  TqMessageList m_queries;
  int64_t m_llJobId = 0;
  bool m_bSynthFullStreamMode = false;
};

// The platform's properties of a client.
class ClientProperties {
 public:
  explicit ClientProperties(int64_t clientId) : m_llClientId(clientId) {}
  // 0 with `isCaseManager` set.
  int isCaseManagerPseudoClient(bool& isCaseManager, void* reserved);

 private:
  int64_t m_llClientId;
};
