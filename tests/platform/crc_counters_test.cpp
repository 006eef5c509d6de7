// CRC accumulators and timing counters.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/counters/ZrCounters.h"
#include "platform/crc/KaCRC.h"
#include "platform/time/ZrTime.h"

namespace {

// Feeds known input to the two CRC accumulators and checks that the result depends on the bytes
// alone, not on how they are cut into updates or on what came before a reset. The stop watch and
// the counters built on it are then run on sleeps in platform time, where lower bounds and exact
// means are asserted because real durations vary. Each timing test sets the process-wide time
// scale before it starts a watch.
const char kCheck[] = "123456789";

TEST(CRCTest, KnownVectors) {
  CKaCRC32 crc32;
  // The length 9 leaves out the terminating zero of the ten-byte array.
  crc32.UpdateCRC32(kCheck, 9);
  EXPECT_EQ(0xCBF43926u, crc32.GetCRC32());

  CKaCRC64 crc64;
  crc64.UpdateCRC64(kCheck, 9);
  EXPECT_EQ(0x995DC9BBDF1939FAull, crc64.GetCRC64());
}

TEST(CRCTest, NothingAddedGivesZeroAndResetStartsOver) {
  CKaCRC32 crc32;
  EXPECT_EQ(0u, crc32.GetCRC32());
  crc32.UpdateCRC32("junk", 4);
  crc32.Reset();
  crc32.UpdateCRC32(kCheck, 9);
  EXPECT_EQ(0xCBF43926u, crc32.GetCRC32());

  CKaCRC64 crc64;
  EXPECT_EQ(0ull, crc64.GetCRC64());
  crc64.UpdateCRC64("junk", 4);
  crc64.Reset();
  crc64.UpdateCRC64(kCheck, 9);
  EXPECT_EQ(0x995DC9BBDF1939FAull, crc64.GetCRC64());
}

TEST(CRCTest, SplitUpdatesEqualOneUpdate) {
  std::vector<unsigned char> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  CKaCRC32 whole32;
  CKaCRC64 whole64;
  whole32.UpdateCRC32(data.data(), data.size());
  whole64.UpdateCRC64(data.data(), data.size());
  // The splits 0 and 10000 make one of the two updates empty, which must leave the running CRC as
  // it was.
  for (size_t split : {size_t{0}, size_t{1}, size_t{63}, size_t{4096}, data.size()}) {
    CKaCRC32 parts32;
    CKaCRC64 parts64;
    parts32.UpdateCRC32(data.data(), split);
    parts32.UpdateCRC32(data.data() + split, data.size() - split);
    parts64.UpdateCRC64(data.data(), split);
    parts64.UpdateCRC64(data.data() + split, data.size() - split);
    EXPECT_EQ(whole32.GetCRC32(), parts32.GetCRC32()) << "split at " << split;
    EXPECT_EQ(whole64.GetCRC64(), parts64.GetCRC64()) << "split at " << split;
  }
}

TEST(StopWatchTest, MeanOfSamplesInPlatformMilliseconds) {
  ZrTime::SetScale(1000);
  CStopWatch watch;
  EXPECT_EQ(0.0, watch.Time());
  EXPECT_EQ(0u, watch.Stop());  // a stop without a start is no sample
  EXPECT_EQ(0u, watch.Samples());

  watch.Start();
  KASLEEP(2000);
  uint64_t first = watch.Stop();
  EXPECT_GE(first, 2000u);  // platform time passes at least as long as the sleep
  // This sample may be near zero but still counts: samples of 2000 and 0 would give a mean of
  // 1000.
  watch.Start();
  watch.Stop();
  EXPECT_EQ(2u, watch.Samples());
  EXPECT_DOUBLE_EQ(static_cast<double>(watch.TotalMs()) / 2.0, watch.Time());
  EXPECT_DOUBLE_EQ(watch.Time() / 1000.0, watch.TimeSeconds());

  watch.Reset();
  EXPECT_EQ(0.0, watch.Time());
  EXPECT_EQ(0u, watch.Samples());
}

TEST(CountersTest, AverageAndSpeedCountersForwardTheirStopWatch) {
  ZrTime::SetScale(1000);
  CAverageCounter average;
  average.Init("PL Alloc Times", 42);
  average.EnableLogging(CCounterBase::DefaultLog, 0);
  EXPECT_EQ("PL Alloc Times", average.Name());
  EXPECT_EQ(42, average.JobId());
  EXPECT_EQ(0.0, average.Time());
  EXPECT_EQ(0u, average.Samples());
  for (int i = 0; i < 3; ++i) {
    average.Start();
    KASLEEP(1000);
    average.Stop();
  }
  EXPECT_EQ(3u, average.Samples());
  EXPECT_GE(average.Time(), 1000.0);

  CMediaSpeedCounter speed;
  speed.Init("Media Read Speed", 42);
  EXPECT_EQ(0.0, speed.Time());
  speed.Start();
  speed.Add(1000);
  speed.Add(24);
  speed.Stop();
  EXPECT_EQ(1024u, speed.Size());
  // Nothing sleeps between start and stop, so zero is a valid time here.
  EXPECT_GE(speed.Time(), 0.0);
}

}  // namespace
