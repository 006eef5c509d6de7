// The job kinds with logs of their own: reconstruction and deduplication-database
// verification switch a log to the kind's file and keep at least 30 versions.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "service/ZRJobReplJobHandler.h"
#include "tests/platform/TempDir.h"

namespace {

TEST(ScalableLogTest, EachJobKindGetsItsOwnFileWithAtLeastThirtyVersions) {
  const TempDir logs;
  const std::string& dir = logs.path();
  setenv("ZR_LOG_DIR", dir.c_str(), 1);
  struct Case {
    void (*init)(EvDebugFileInstance&, EvDebug&);
    const char* file;
  } cases[] = {{&InitScalableDDBReconLogger, "log_695595968.log"}, {&InitScalableDataVerfLogger, "log_2104760046.log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EvDebug log;
    EvDebugFileInstance file;
    log.setMaxVersion(3);  // not initialised yet: no effect
    c.init(file, log);
    ASSERT_TRUE(log.IsInitialized());
    EXPECT_EQ(dir + "/" + c.file, log.fileName());
    EXPECT_EQ(log.fileName(), file.m_strPath);
    EXPECT_GE(log.getMaxVersion(), 30);
    log.setMaxVersion(45);
    EvDebug again;
    EvDebugFileInstance againFile;
    c.init(againFile, again);
    EXPECT_EQ(45, again.getMaxVersion()) << "a larger count stays";
  }
}

}  // namespace
