// A reader's chunk status report and the pending causes the media manager's
// answer raises: the second chunk id of a failed offline-medium chunk comes
// from the data reader's current chunk.
#include <gtest/gtest.h>

#include <string>

#include "platform/datamover/DataMoverBase.h"
#include "platform/jm/JMSimulator.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/MMSimulator.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {

constexpr int64_t kJob = 8100;

// A data reader positioned on a chunk.
class ReaderOnChunk : public DataMoverBase {
 public:
  explicit ReaderOnChunk(unsigned long long chunkId) : DataMoverBase("reader-on-chunk") { SetCurrentChunkId(chunkId); }
};

struct SecondChunkRow {
  const char* name;
  uint64_t sourceType;   // the source copy's drive-pool type
  bool reader;           // a data reader exists
  uint64_t readerChunk;  // the chunk it is on
  int code;              // pending cause raised for the source's report
  const char* text;      // the arguments that travel with it
};

TEST(ReportStatusTest, FailedOfflineChunkNamesTheDataReadersOtherChunk) {
  const SecondChunkRow rows[] = {
      {"offline, reader on a later chunk", 10001, true, 12, 0xD0000CA, "11|12|||||||. read failed"},
      {"offline, reader on the same chunk", 10001, true, 11, 0xD00008A, "11|||||||. read failed"},
      {"offline, no reader", 10001, false, 0, 0xD00008A, "11|||||||. read failed"},
      {"disk, reader on a later chunk", 0, true, 12, 0xD00008B, "11||||||. read failed"},
  };
  for (const SecondChunkRow& r : rows) {
    SCOPED_TRACE(r.name);
    JMSimulator::Instance().Reset();
    MMSimulator::Instance().Reset();
    EvEventRecorder::Clear();
    CZRRepJobCtrlWrapper wrapper;
    wrapper.setJobId(CKaString(std::to_string(kJob).c_str()));
    wrapper.setJobToken((std::to_string(kJob) + ":1:1").c_str());
    wrapper.setJobType(104);
    ASSERT_TRUE(wrapper.init("xs"));
    {
      JobReplThreadArgs args;
      args.m_ullJobId = kJob;
      args.m_ullJobType = 104;
      args.m_ullReaderId = 1;
      args.m_pJobMgr = &wrapper;
      args.m_zrmmChunkHandler = new ZRMMChunkHandler(1, kJob);
      args.m_SrcStream.m_ullCopyId = 1;
      args.m_SrcStream.m_ullDrivePoolType = r.sourceType;
      if (r.reader) args.m_pDataReader = new ReaderOnChunk(r.readerChunk);
      ASSERT_TRUE(args.InsertToReportStatusChunksList(11, 0));
      ASSERT_TRUE(args.SetError(17, 44147, "read failed"));
      EXPECT_TRUE(args.ReportStatus());
    }
    auto calls = JMSimulator::Instance().Calls(kJob, "setPendingCause");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(r.code, calls[0].args[0]);
    EXPECT_EQ(r.text, calls[0].text);
  }
}

}  // namespace
