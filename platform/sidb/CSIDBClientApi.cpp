#include "platform/sidb/CSIDBClientApi.h"

namespace {
const int kNotConnected = 53001;
}  // namespace

SIDBSimulator& SIDBSimulator::Instance() {
  static SIDBSimulator* instance = new SIDBSimulator();
  return *instance;
}

void SIDBSimulator::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_results.clear();
  m_progress.clear();
  m_calls.clear();
}

void SIDBSimulator::SetResult(int storeId, Step step, int code) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_results[{storeId, step}] = code;
}

void SIDBSimulator::SetCompactionProgress(int storeId, const Progress& progress) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_progress[storeId] = progress;
}

int SIDBSimulator::Calls(Step step) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_calls.find(step);
  return it == m_calls.end() ? 0 : it->second;
}

int SIDBSimulator::Answer(int storeId, Step step) {
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_calls[step];
  auto it = m_results.find({storeId, step});
  return it == m_results.end() ? 0 : it->second;
}

SIDBSimulator::Progress SIDBSimulator::CompactionProgress(int storeId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_progress.find(storeId);
  return it == m_progress.end() ? Progress() : it->second;
}

CSIDBClientApi::CSIDBClientApi(EvDebug*) : m_nStoreId(0), m_bInitialized(false), m_bConnected(false) {}

CSIDBClientApi::~CSIDBClientApi() {}

int CSIDBClientApi::InitializeByEngineId(int storeId) {
  m_nStoreId = storeId;
  int code = SIDBSimulator::Instance().Answer(storeId, SIDBSimulator::kInitialize);
  m_bInitialized = code == 0;
  return code;
}

int CSIDBClientApi::ConnectGroup(int) {
  if (!m_bInitialized) return kNotConnected;
  int code = SIDBSimulator::Instance().Answer(m_nStoreId, SIDBSimulator::kConnect);
  m_bConnected = code == 0;
  return code;
}

int CSIDBClientApi::GetCompactionProgress(uint64_t& compactable, uint64_t& compacted, uint64_t& dataGain) {
  if (!m_bConnected) return kNotConnected;
  SIDBSimulator& sim = SIDBSimulator::Instance();
  int code = sim.Answer(m_nStoreId, SIDBSimulator::kCompactionProgress);
  if (code != 0) return code;
  SIDBSimulator::Progress p = sim.CompactionProgress(m_nStoreId);
  compactable = p.compactable;
  compacted = p.compacted;
  dataGain = p.dataGain;
  return 0;
}

std::string CSIDBClientApi::GetErrorString(int code) const {
  if (code == 0) return "Success";
  if (code == 53001 || code == 53002) return "Cannot connect to the deduplication database";
  return "Deduplication database error " + std::to_string(code);
}
