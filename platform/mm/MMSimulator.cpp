#include "platform/mm/MMSimulator.h"

#include <algorithm>
#include <new>

#include "service/ZRStringUtils.h"

const char* const kMMOpGetAllocatedStreamsByJob = "getAllocatedStreamsByJob";
const char* const kMMOpGetNextChunksForReplicateReader = "getNextChunksForReplicateReader";
const char* const kMMOpGetNextVolumesForReplicateReader = "getNextVolumesForReplicateReader";
const char* const kMMOpReportStatus = "reportStatus";
const char* const kMMOpReportPerReaderStatus = "reportPerReaderStatus";

MMSimulator& MMSimulator::Instance() {
  // Never destroyed: handlers may still call while the process exits.
  static MMSimulator* instance = new MMSimulator();
  return *instance;
}

MMSimulator::MMSimulator() {}

void MMSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_calls.clear();
  m_reports.clear();
  m_counts.clear();
  m_failAt.clear();
  m_failAlways.clear();
  m_scripts.clear();
  m_created = 0;
}

void MMSimulator::SetChunkResponse(uint64_t chunkId, uint32_t response) {
  std::lock_guard<std::mutex> l(m_mu);
  m_scripts[chunkId].response = response;
}

void MMSimulator::SetChunkScript(uint64_t chunkId, const MMChunkScript& script) {
  std::lock_guard<std::mutex> l(m_mu);
  m_scripts[chunkId] = script;
}

void MMSimulator::FailAt(const std::string& op, int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[op].push_back(n);
}

void MMSimulator::FailAlways(const std::string& op, bool fail) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAlways[op] = fail;
}

std::vector<MMCall> MMSimulator::Calls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_calls;
}

size_t MMSimulator::CallCount(const std::string& op) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counts.find(op);
  return it == m_counts.end() ? 0 : static_cast<size_t>(it->second);
}

std::vector<MMReportStatusCall> MMSimulator::ReportStatusCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_reports;
}

size_t MMSimulator::HandlersCreated() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_created;
}

size_t MMSimulator::LiveHandlers() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_live;
}

void MMSimulator::HandlerCreated() {
  std::lock_guard<std::mutex> l(m_mu);
  ++m_created;
  ++m_live;
}

void MMSimulator::HandlerDestroyed() {
  std::lock_guard<std::mutex> l(m_mu);
  if (m_live > 0) --m_live;
}

bool MMSimulator::NextCallFailsLocked(const std::string& op) {
  int n = ++m_counts[op];
  auto always = m_failAlways.find(op);
  if (always != m_failAlways.end() && always->second) return true;
  auto at = m_failAt.find(op);
  return at != m_failAt.end() && std::find(at->second.begin(), at->second.end(), n) != at->second.end();
}

int MMSimulator::Unserved(const std::string& op, int64_t handlerJobId) {
  std::lock_guard<std::mutex> l(m_mu);
  ++m_counts[op];
  m_calls.push_back(MMCall{op, handlerJobId, -1});
  return -1;
}

namespace {

// Applies a chunk's scripted texts to one copy report of the answer.
void ApplyScript(const MMChunkScript& script, AM_ChunkHandler_CopyStreamReport110Msg& report) {
  if (!script.jobText.empty()) StringCbCopyA(report.m_szJobStr, sizeof(report.m_szJobStr), script.jobText.c_str());
  char* texts[4] = {report.m_szEventText1, report.m_szEventText2, report.m_szEventText3, report.m_szEventText4};
  size_t sizes[4] = {sizeof(report.m_szEventText1), sizeof(report.m_szEventText2), sizeof(report.m_szEventText3),
                     sizeof(report.m_szEventText4)};
  for (int i = 0; i < 4; ++i) {
    if (!script.eventTexts[i].empty()) StringCbCopyA(texts[i], sizes[i], script.eventTexts[i].c_str());
  }
}

// Frees a response's arrays built so far (allocation failed part way).
void FreeAnswer(AM_ChunkHandler_ChunkReportStatus* entries, uint32_t built) {
  for (uint32_t i = 0; i < built; ++i) delete[] entries[i].m_pCopyReports;
  delete[] entries;
}

}  // namespace

int MMSimulator::ReportStatus(int handlerType, int64_t handlerJobId, const AM_ChunkHandler_ReportStatus110Req& request,
                              AM_ChunkHandler_ReportStatus110Resp& response) {
  // Deep-copy the request first: the log must hold what was sent even when the
  // call fails, and the caller frees its arrays right after the call.
  MMReportStatusCall logged;
  logged.handlerType = handlerType;
  logged.handlerJobId = handlerJobId;
  logged.request = request;
  logged.request.m_pEntries = nullptr;
  logged.result = 0;

  // A count without an array cannot be read; a real client would fault on it.
  bool malformed = request.m_uNumEntries != 0 && request.m_pEntries == nullptr;
  if (!malformed) {
    logged.entries.reserve(request.m_uNumEntries);
    for (uint32_t i = 0; i < request.m_uNumEntries; ++i) {
      const AM_ChunkHandler_ChunkReportStatus& in = request.m_pEntries[i];
      if (in.m_uNumCopyReports != 0 && in.m_pCopyReports == nullptr) {
        malformed = true;
        break;
      }
      MMReportedEntry e;
      e.entry = in;
      e.entry.m_pCopyReports = nullptr;
      e.copyReports.assign(in.m_pCopyReports, in.m_pCopyReports + in.m_uNumCopyReports);
      logged.entries.push_back(std::move(e));
    }
  }

  std::lock_guard<std::mutex> l(m_mu);
  bool fail = NextCallFailsLocked(kMMOpReportStatus) || malformed;

  AM_ChunkHandler_ChunkReportStatus* answer = nullptr;
  uint32_t n = request.m_uNumEntries;
  if (!fail && n != 0) {
    answer = new (std::nothrow) AM_ChunkHandler_ChunkReportStatus[n];
    if (answer == nullptr) fail = true;
    for (uint32_t i = 0; !fail && i < n; ++i) {
      const AM_ChunkHandler_ChunkReportStatus& in = request.m_pEntries[i];
      AM_ChunkHandler_ChunkReportStatus& out = answer[i];
      out = in;
      out.m_pCopyReports = nullptr;
      out.m_uNumCopyReports = 0;
      auto script = m_scripts.find(in.m_ullChunkId);
      out.m_uResponse = script == m_scripts.end() ? 0 : script->second.response;
      if (in.m_uNumCopyReports == 0) continue;
      out.m_pCopyReports = new (std::nothrow) AM_ChunkHandler_CopyStreamReport110Msg[in.m_uNumCopyReports];
      if (out.m_pCopyReports == nullptr) {
        FreeAnswer(answer, i);
        answer = nullptr;
        fail = true;
        break;
      }
      out.m_uNumCopyReports = in.m_uNumCopyReports;
      for (uint32_t c = 0; c < in.m_uNumCopyReports; ++c) {
        out.m_pCopyReports[c] = in.m_pCopyReports[c];
        if (script != m_scripts.end()) ApplyScript(script->second, out.m_pCopyReports[c]);
      }
    }
  }

  int result = fail ? -1 : 0;
  if (!fail) {
    response.m_uNumEntries = n;
    response.m_pEntries = answer;
  }
  logged.result = result;
  m_reports.push_back(std::move(logged));
  m_calls.push_back(MMCall{kMMOpReportStatus, handlerJobId, result});
  return result;
}
