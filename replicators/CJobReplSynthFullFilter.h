// CJobReplSynthFullFilter: a synthetic-full worker's link to the index of the
// backup being made into a synthetic full.
//
// Initialize (once) builds a browse request from the job's subclient, starts
// the index browse client with it, checks that the index serves its second
// version and adds the one query the worker rewrites. Before every page the
// worker asks for, PrepareIndexingQuery makes that query select the objects
// of one archive file from a restart object number, one page at a time. The
// worker browses through GetIdxBrowseClient().
#pragma once

#include <cstdint>
#include <string>

#include "platform/index/IdxBrowseClient.h"
#include "platform/log/EvEvent.h"

class CZRRepJobCtrlWrapper;

class CJobReplSynthFullFilter {
 public:
  explicit CJobReplSynthFullFilter(CZRRepJobCtrlWrapper* wrapper);

  void setAppTypeID(unsigned long appType) { m_nAppTypeId = appType; }
  // True when ready; a second call after success returns true at once.
  bool Initialize();
  IdxBrowseClient* GetIdxBrowseClient() { return &m_IdxBrowseClient; }
  // False when a query is not in the state Initialize left it in.
  bool PrepareIndexingQuery(unsigned long long archFileId, int64_t restartObjectNumber, int pageSize);

 private:
  int64_t m_llJobId;
  std::string m_strJobToken;
  int32_t m_nJobType;
  EvEvent m_Log;
  bool m_bInitialized;
  uint64_t m_nAppTypeId;
  IdxBrowseClient m_IdxBrowseClient;
  CZRRepJobCtrlWrapper* m_pJobCtrlWrapper;
};
