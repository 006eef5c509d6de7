// DDBReconController: the controller of a deduplication-database
// reconstruction job (job type 131) on one media server. Everything the base
// controller does stays; this one
//  - at initialisation reads the store's corrupted sub-stores from the media
//    manager, the status-report interval, and whether chunk metadata is read
//    with media CRC checks (host attribute 0x200);
//  - on each idle tick fetches a volume list (not a chunk list) for every
//    worker that wants more work and queues it on the worker;
//  - buffers, per reader and per volume, the status of every chunk its
//    workers finished (UpdateReportStatusList), and sends them to the media
//    manager in one volume report at an interval or when forced, then
//    forgets them (also when the send failed).
//
// Threads: the job handler's thread runs the idle tick (feeding, reports,
// reaping); worker threads hand over chunk statuses and force reports. The
// report lock guards the buffered statuses and is released before the media
// manager is called; every chunk-handler call and the handler's replacement
// run under the base chunk-handler lock. A worker's hand-off semaphore is
// held around each post of a volume list.
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <vector>

#include "coordination/ZRJobReplController.h"
#include "platform/mm/MMReconSimulator.h"
#include "replicators/DDBReconRecords.h"

class DDBReconController : public CZRJobReplicatorController {
 public:
  static constexpr int kDefaultReportInterval = 900;

  DDBReconController();
  ~DDBReconController() override;

  bool GetNextMsgsForWorkers() override;
  bool ReportStatus(bool force) override;
  bool ReportStatusForReader(unsigned long readerId) override;
  using CZRJobReplicatorController::ReportStatus;

  // 0, 103 for an empty list, else the media manager's code.
  int GetCorruptSubStoreList();
  // 0 with the flag, or -1.
  int ShouldDoMediaCRC(bool& mediaCrc);
  // Called by a worker's thread for each finished chunk; always true.
  bool UpdateReportStatusList(VolReportPerReaderStatus& reader, AM_ChunkHandler_VolMsg* volume, unsigned int index);

  // Read by the workers at their initialisation.
  const std::vector<MMIdxRIZISubStoreInfo>& GetCorruptSubStores() const { return m_CorruptSubStores; }
  bool GetMediaCRC() const { return m_bMediaCRC; }
  int GetReportInterval() const { return m_nStatusReportInterval; }
  // Readers with buffered statuses (for tests and logs).
  size_t BufferedReaders();

 protected:
  bool InitSpecific(CZRRepJobCtrlWrapper* wrapper, const char* jobToken) override;

 private:
  std::vector<MMIdxRIZISubStoreInfo> m_CorruptSubStores;
  bool m_bMediaCRC;
  std::map<unsigned long, VolReportPerReaderStatus> m_ReaderReports;
  ZrCriticalSection m_csReport;
  // Read by the idle tick and by workers forcing reports.
  std::atomic<time_t> m_tLastReportTime;
  int m_nStatusReportInterval;
};
