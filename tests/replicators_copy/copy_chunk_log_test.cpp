// What a copy worker logs when a chunk becomes current: the stream's
// parameters, the chunk, and each archive file with its target copies, line
// by line as operators read them.
#include <cinttypes>
#include <cstdarg>
#include <sstream>

#include "tests/replicators_copy/CopyHarness.h"

namespace copytest {
namespace {

// Text past 1023 characters is cut off, since vsnprintf writes no more than the buffer holds; the
// returned string is a copy that outlives the buffer.
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Lets a log line carry any prefix before the expected text. The size test has to come first: with
// a tail longer than the string, the unsigned subtraction would wrap.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(CopyTest, AChunkThatBecomesCurrentIsLoggedWithEveryParameter) {
  SampleDataOptions o;
  o.seed = 3;
  o.numChunks = 1;
  o.archFilesPerChunk = 2;
  o.tagsPerArchFile = 2;
  o.maxPayload = 500;
  Generate(o);
  // A single-instance source; copy 2 deduplicated, copy 3 needing the second
  // archive file from some way in.
  MMChunkList list = ListOf(chunks, {2, 3}, {}, 4);
  // Targets follow the order of the copies given to ListOf, so index 0 is copy 2 and index 1 is
  // copy 3.
  for (MMArchFile& af : list.chunks[0].archFiles) af.targets[0].flags = 1;
  list.chunks[0].archFiles[1].targets[1].physReadStart += 96;
  list.chunks[0].archFiles[1].targets[1].logicalReadStart = 40;
  // The edits come before queueing, so that the list handed out and the expected lines, built from
  // the same `list` below, agree.
  Queue(list);

  Run({2, 3});

  const MMChunk& c = list.chunks[0];
  // The order counts, as do spelling and spacing, because lines are later compared by position and
  // character by character.
  std::vector<std::string> expected = {
      "+++ JobReplicator Thread Params +++",
      Format(" Storage Policy      [%s] ID [%" PRIu64 "]", wrapper->getArchGroupName().c_str(),
             static_cast<uint64_t>(wrapper->getArchGroupId())),
      " Source Copy         [copy1] ID [1] Is Dedup Copy [1]",
      " Soruce Stream       [1] MediaGroup ID [0]",
      " Source DrivePool ID [7] Type [1]",
      " Target Copy         [copy2] ID [2] Is Dedup Copy [1]",
      " Target Stream       [1] MediaGroup ID [0]",
      " Target DrivePool ID [7] Type [1]",
      " Target RC ID        [102] Source RC ID [50]",
      " Target Copy         [copy3] ID [3] Is Dedup Copy [0]",
      " Target Stream       [1] MediaGroup ID [0]",
      " Target DrivePool ID [7] Type [1]",
      " Target RC ID        [103] Source RC ID [50]",
      "+++ Source Chunk Info +++",
      Format(" Source ChunkId      [%" PRIu64 "]", c.chunkId),
      " OstrCellId          [5]",
      Format(" Source VolumeId     [%" PRIu64 "]", c.volumeId),
      " File Marker Number  [0]",
      Format(" Chunk Physical Size [%" PRId64 "]", c.physSize),
      Format(" Chunk Logical Size  [%" PRId64 "]", c.logicalSize),
      " Number of ArchFiles [2]",
      " isSDM [0] ",
      "+++ Archive File Info +++",
  };
  // Each archive file adds six lines of its own and three per target, so two files with two
  // targets each add 24 lines to the 23 fixed ones.
  for (size_t i = 0; i < c.archFiles.size(); ++i) {
    const MMArchFile& af = c.archFiles[i];
    expected.push_back(Format("%zu. Archive File ID [%" PRIu64 "]", i + 1, af.archFileId));
    expected.push_back("   Backup JobId  [0] ClientId [0] iDATypeId [0] AppId [0]");
    expected.push_back(Format("   Logical  Size [%" PRId64 "] offset [%" PRId64 "]", af.logicalSize, af.logicalOffset));
    expected.push_back(Format("   Physical Size [%" PRId64 "] offset [%" PRId64 "]", af.physSize, af.physOffset));
    expected.push_back(Format("   Chunk Number  [%" PRIu64 "] Last Chunk Number [0]", af.chunkNumber));
    // Flags [4] is the last argument passed to ListOf above.
    expected.push_back("   Encrypted [0] SI [1] ZR SI [0] ZR SI WEB [0] Flags [4] Extra Flags [0]");
    for (size_t t = 0; t < af.targets.size(); ++t) {
      expected.push_back(Format("  %zu. Target Copy ID [%" PRIu64 "]", t + 1, af.targets[t].copyId));
      expected.push_back("     Encryption Type [0] Key Len [0]");
      expected.push_back(Format("     Physical ReadStartoffset [%" PRId64 "] Logical ReadStartoffset [%" PRId64 "]",
                                af.targets[t].physReadStart, af.targets[t].logicalReadStart));
    }
  }

  // The lines of the worker's thread (the fourth word of a line), from the
  // block's first line on.
  auto thread = [](const std::string& line) {
    std::istringstream words(line);
    std::string w;
    for (int i = 0; i < 4; ++i) words >> w;
    return w;
  };
  std::vector<std::string> lines;
  // Until the block's heading from Reader_1 is found, everything is skipped; after that, lines of
  // other threads that fall in between are left out. lines[0] is read only once it exists.
  for (const std::string& line : capture.lines())
    if (lines.empty() ? EndsWith(line, expected[0]) && line.find("[Reader_1]") != std::string::npos
                      : thread(line) == thread(lines[0]))
      lines.push_back(line);
  // Must stop the test, since the loop below indexes `lines` up to the expected size. More lines
  // are allowed because the thread goes on logging after the block.
  ASSERT_GE(lines.size(), expected.size());
  // A line missing or added inside the block shifts those after it, so the first mismatch reported
  // is the one to look at.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(EndsWith(lines[i], expected[i])) << "line " << i << ": [" << lines[i] << "] expected [" << expected[i]
                                                 << "]";
}

}  // namespace
}  // namespace copytest
