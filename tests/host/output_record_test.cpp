// A folder outside the work folder holds the output of one work folder: what
// a run of one work folder generated there (a source's chunk folders, a
// store) is never replaced by a run of another, which is refused before it
// writes; a run of the same work folder, however the folder is reached,
// replaces its own, and a run of another writes beside it. The record of who
// made what is the host's own file: one that is not what the host writes is
// refused, never read through.
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "tests/host/LoopDisks.h"
#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

const char kRecord[] = ".zr-ods-host-output";

std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class OutputRecordTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    m_w1 = m_base + "/w1";
    m_w2 = m_base + "/w2";
    fs::create_directories(m_base + "/scenarios");
  }
  // Runs `doc` in the work folder `work`.
  HostRun Run(const nlohmann::json& doc, const std::string& work) {
    const std::string path = m_base + "/scenarios/" + std::to_string(++m_scenarios) + ".json";
    std::ofstream(path) << doc.dump(2);
    return Host({"run", path, "--work", work, "--lib", kLib});
  }
  // An auxiliary copy whose source copy, with its generated data, is the
  // absolute folder `folder`; its streams read `readers`.
  static nlohmann::json Data(const std::string& folder, int reader1 = 1, int reader2 = 2) {
    return Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", Quoted(folder)},
                                            {"/streams/0/reader", std::to_string(reader1)},
                                            {"/streams/1/reader", std::to_string(reader2)}});
  }
  static nlohmann::json Store(const char* example, const std::string& folder, bool keep = true) {
    return Edited(Example(example),
                  {{"/copies/0/mountPath", Quoted(folder)}, {"/data/dedupStore/keep", keep ? "true" : "false"}});
  }
  // The lines of the record in `folder` that name a work folder.
  static std::vector<std::string> Makers(const std::string& folder) {
    std::vector<std::string> out;
    std::istringstream in(ReadText(folder + "/" + kRecord));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("work ", 0) == 0) out.push_back(line.substr(line.find(' ', 5) + 1));
    return out;
  }
  // `all` without the record itself.
  static std::map<std::string, std::string> WithoutRecord(std::map<std::string, std::string> all) {
    all.erase(kRecord);
    return all;
  }
  // W1's run of `doc` is refused, saying that `root`/`folder` holds `name`,
  // which the host did not write there; nothing under `root` changes.
  void ExpectRefusedForWhatItHolds(const nlohmann::json& doc, const std::string& root, const std::string& folder,
                                   const std::string& name) {
    const auto before = ListTree(root);
    const HostRun r = Run(doc, m_w1);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find(root + "/" + folder + " holds " + name + ", which the host did not write there"))
        << r.output;
    EXPECT_EQ("", Changes(before, ListTree(root)));
  }
  // W2's run of Data(p) over the record in `p` damaged to `bad`: refused
  // (2), nothing in `p` changed; its output, for what it says of the damage.
  // Then the record mended to `good`: W2's run is refused still, saying
  // `entries` (W1's entries are W1's still).
  std::string RefusedDamagedThenMended(const std::string& p, const std::string& bad, const std::string& good,
                                       const std::string& entries) {
    std::ofstream(p + "/" + kRecord, std::ios::trunc) << bad;
    const auto before = ListTree(p);
    const HostRun damaged = Run(Data(p), m_w2);
    EXPECT_EQ(2, damaged.exitCode) << damaged.output;
    EXPECT_EQ("", Changes(before, ListTree(p)));
    std::ofstream(p + "/" + kRecord, std::ios::trunc) << good;
    const HostRun mended = Run(Data(p), m_w2);
    EXPECT_EQ(2, mended.exitCode) << mended.output;
    EXPECT_NE(std::string::npos, mended.output.find(entries)) << mended.output;
    return damaged.output;
  }

  std::string m_w1, m_w2;
  int m_scenarios = 0;
};

// The reported case: a store generated on an absolute folder S from W1, then
// a run of W2 over S, keeping its store (W2 holds no database of it) or
// generating it afresh: refused, naming the key, S and W1, with S and W1 byte
// for byte as W1 left them and W2 not made. W1's own runs, reached through a
// link, keep the store and generate it afresh over its own.
TEST_F(OutputRecordTest, AStoreAnotherWorkFolderGeneratedIsNeitherKeptNorGeneratedOver) {
  const std::string s = m_base + "/S";
  const HostRun first = Run(Store("kept-store-1-reconstruction.json", s), m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string w1 = fs::canonical(m_w1).string();
  EXPECT_EQ(std::vector<std::string>{w1}, Makers(s));
  const auto store = ListTree(s);
  const auto work1 = ListTree(m_w1);
  struct Case {
    const char* name;
    nlohmann::json doc;
  };
  const std::vector<Case> cases = {
      {"kept", Store("kept-store-2-verification.json", s)},
      {"generated afresh", Store("kept-store-1-reconstruction.json", s, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun r = Run(c.doc, m_w2);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("data.dedupStore (copies[0].mountPath): " + s +
                                               " holds a store that a run in the work folder " + w1 + " generated"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("run this scenario in " + w1)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Store      :")) << r.output;
    EXPECT_EQ("", Changes(store, ListTree(s)));
    EXPECT_EQ("", Changes(work1, ListTree(m_w1)));
    EXPECT_FALSE(fs::exists(m_w2));
  }
  fs::create_directory_symlink(m_w1, m_base + "/link");
  const HostRun kept = Run(Store("kept-store-2-verification.json", s), m_base + "/link");
  EXPECT_EQ(0, kept.exitCode) << kept.output;
  EXPECT_NE(std::string::npos, kept.output.find("Store      : 5 kept as an earlier run left it")) << kept.output;
  const HostRun again = Run(Store("kept-store-1-reconstruction.json", s, false), m_base + "/link");
  EXPECT_EQ(0, again.exitCode) << again.output;
  EXPECT_NE(std::string::npos, again.output.find("Store      : 5 generated")) << again.output;
  EXPECT_EQ(std::vector<std::string>{w1}, Makers(s));
}

// data.generate into an absolute source: a person's folder there, which no
// record names, is refused to W1 and stays; moved out, W1 generates. W1's
// chunk folders are refused to W2 with the same readers, which changes
// nothing; W2 with other readers generates beside them; W1 again, renamed
// and named by a relative path, replaces its own and leaves W2's.
TEST_F(OutputRecordTest, GeneratedDataOfAnotherWorkFolderIsRefusedAndDataBesideItIsNot) {
  const std::string p = m_base + "/P";
  fs::create_directories(p + "/V_101/CHUNK_10001");
  std::ofstream(p + "/V_101/CHUNK_10001/notes.txt") << "a person's";
  const HostRun person = Run(Data(p), m_w1);
  EXPECT_EQ(2, person.exitCode) << person.output;
  EXPECT_NE(std::string::npos, person.output.find("data.generate (copies[0].mountPath) " + p +
                                                  ": V_101/CHUNK_10001 there is named by no record of zr-ods-host"))
      << person.output;
  EXPECT_NE(std::string::npos, person.output.find("remove or move " + p + "/V_101/CHUNK_10001")) << person.output;
  EXPECT_EQ("a person's", ReadText(p + "/V_101/CHUNK_10001/notes.txt"));
  fs::rename(p + "/V_101/CHUNK_10001", m_base + "/handed-over");
  const HostRun first = Run(Data(p), m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string w1 = fs::canonical(m_w1).string();
  const auto w1Data = WithoutRecord(ListTree(p));

  const HostRun same = Run(Data(p), m_w2);
  EXPECT_EQ(2, same.exitCode) << same.output;
  EXPECT_NE(std::string::npos, same.output.find("data.generate (copies[0].mountPath) " + p +
                                                ": 12 entries there (V_101/CHUNK_10001, V_101/CHUNK_10002, "
                                                "V_101/CHUNK_10003 and 9 more) are the output of a run in the work "
                                                "folder " + w1))
      << same.output;
  EXPECT_NE(std::string::npos, same.output.find("or remove them if they are no longer needed")) << same.output;
  EXPECT_EQ("", Changes(w1Data, WithoutRecord(ListTree(p))));
  EXPECT_EQ(std::vector<std::string>{w1}, Makers(p));
  EXPECT_FALSE(fs::exists(m_w2));

  const HostRun beside = Run(Data(p, 11, 12), m_w2);
  ASSERT_EQ(0, beside.exitCode) << beside.output;
  auto both = WithoutRecord(ListTree(p));
  for (const auto& e : w1Data) EXPECT_EQ(e.second, both[e.first]) << e.first;
  EXPECT_TRUE(fs::exists(p + "/V_111/CHUNK_110001/CHUNK_DATA"));
  EXPECT_EQ(Sorted({w1, fs::canonical(m_w2).string()}), Sorted(Makers(p))) << ReadText(p + "/" + kRecord);

  fs::rename(m_w1, m_base + "/w1-renamed");
  std::ofstream(m_base + "/again.json") << Data(p).dump(2);
  const HostRun again = RunHostArgs({"run", "again.json", "--work", "w1-renamed", "--lib", kLib}, {}, m_base);
  ASSERT_EQ(0, again.exitCode) << again.output;
  const auto now = WithoutRecord(ListTree(p));
  for (const auto& e : both) {
    if (e.first.rfind("V_111", 0) == 0 || e.first.rfind("V_112", 0) == 0) {
      EXPECT_EQ(e.second, now.at(e.first)) << e.first;
    }
  }
  EXPECT_EQ(Sorted({fs::canonical(m_base + "/w1-renamed").string(), fs::canonical(m_w2).string()}), Sorted(Makers(p)))
      << ReadText(p + "/" + kRecord);
}

// A copy of W1 (cp -a) keeps W1's id but is another work folder: a run in it
// generates neither over W1's chunk folders in an absolute source nor beside
// them (one record cannot tell the two apart), and is refused before it
// writes, naming W1; W1's own runs replace its own as before.
TEST_F(OutputRecordTest, ACopyOfAWorkFolderNeverGeneratesWhereTheRecordNamesTheOriginal) {
  const std::string p = m_base + "/P";
  const HostRun first = Run(Data(p), m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string w1 = fs::canonical(m_w1).string();
  const std::string copy = m_base + "/copy";
  ASSERT_EQ(0, std::system(("cp -a " + m_w1 + " " + copy).c_str()));
  nlohmann::json otherSeed = Data(p);
  otherSeed["data"]["generate"]["seed"] = 7;
  for (const nlohmann::json& doc : {otherSeed, Data(p, 11, 12)}) {
    const auto data = ListTree(p);
    const auto copied = ListTree(copy);
    const HostRun r = Run(doc, copy);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("copies[0].mountPath")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(p + ": ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("the work folder " + w1)) << r.output;
    EXPECT_EQ("", Changes(data, ListTree(p))) << r.output;
    EXPECT_EQ("", Changes(copied, ListTree(copy))) << r.output;
  }
  EXPECT_EQ(std::vector<std::string>{w1}, Makers(p));
  const HostRun again = Run(Data(p), m_w1);
  EXPECT_EQ(0, again.exitCode) << again.output;
  EXPECT_EQ(std::vector<std::string>{w1}, Makers(p));
}

// Something at the record's name that is not a record the host writes (a
// link to one, a FIFO, a folder, text it does not write) is refused before
// anything is written, naming the key, the folder and the record, and left
// as it is: never read through, never replaced.
TEST_F(OutputRecordTest, ARecordTheHostDidNotWriteIsRefusedAndLeft) {
  const std::string p = m_base + "/P";
  const std::string header =
      "Made by runs of zr-ods-host: each entry below is the output of the work folder named above it.\n";
  const std::string elsewhere = m_base + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to a record",
       [&](const std::string& at) {
         std::ofstream(elsewhere) << header << "work 1.2 /nowhere\nV_101/CHUNK_10001\n";
         fs::create_symlink(elsewhere, at);
       },
       "it is not a regular file"},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0644)); }, "it is not a regular file"},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }, "it is not a regular file"},
      {"other text", [](const std::string& at) { std::ofstream(at) << "notes\n"; }, "it is not a record zr-ods-host writes"},
      {"an entry before any work folder", [&](const std::string& at) { std::ofstream(at) << header << "V_1/CHUNK_1\n"; },
       "it is not a record zr-ods-host writes"},
      {"a name the host does not generate",
       [&](const std::string& at) { std::ofstream(at) << header << "work 1.2 /w\nV_1/../../etc\n"; },
       "it is not a record zr-ods-host writes"},
      {"an entry twice",
       [&](const std::string& at) { std::ofstream(at) << header << "work 1.2 /w\nV_1\nwork 3.4 /v\nV_1\n"; },
       "it is not a record zr-ods-host writes"},
      {"a line cut short", [&](const std::string& at) { std::ofstream(at) << header << "work 1.2 /w\nV_1"; },
       "it is not a record zr-ods-host writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::remove(elsewhere, ec);
    fs::create_directories(p);
    c.make(p + "/" + kRecord);
    const auto before = ListTree(m_base);
    const std::string target = ReadText(elsewhere);
    const HostRun r = Run(Data(p), m_w1);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("copies[0].mountPath " + p + ": " + p + "/" + kRecord +
                            " cannot be read as the record of which work folder made what (" + c.why))
        << r.output;
    auto after = ListTree(m_base);
    after.erase("scenarios/" + std::to_string(m_scenarios) + ".json");
    EXPECT_EQ("", Changes(before, after));
    EXPECT_EQ(target, ReadText(elsewhere));
  }
}

// A record damaged in one line is refused, naming that line and how to mend
// it: removing only that line (a work line with its entries) keeps every
// other entry its work folder's, so another work folder's run that would
// replace W1's chunk folders is refused still, after the mend as before it.
TEST_F(OutputRecordTest, ADamagedRecordNamesTheLineToRemoveAndTheRestStaysProtected) {
  const std::string p = m_base + "/P";
  const HostRun first = Run(Data(p), m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string w1 = fs::canonical(m_w1).string();
  const std::string good = ReadText(p + "/" + kRecord);
  struct Case {
    const char* name;
    std::string bad;  // lines put in below W1's entries
    std::string says;
    bool withEntries;  // the advice removes the entries below it too
  };
  const std::vector<Case> cases = {
      {"an entry the host does not write", "V_101/../../etc\n", "(\"V_101/../../etc\") is not an entry it writes", false},
      {"an entry twice", "V_101/CHUNK_10001\n", "(\"V_101/CHUNK_10001\") names the entry that line 3 names", false},
      {"a work line cut", "work 1.2\nV_7\n", "(\"work 1.2\") does not name a work folder as it writes one", true},
  };
  const std::string entries = "12 entries there (V_101/CHUNK_10001, V_101/CHUNK_10002, V_101/CHUNK_10003 and 9 more) "
                              "are the output of a run in the work folder " + w1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t line = std::count(good.begin(), good.end(), '\n') + 1;
    // Mended as advised: W1's entries are W1's still.
    const std::string output = RefusedDamagedThenMended(p, good + c.bad, good, entries);
    EXPECT_NE(std::string::npos, output.find(p + "/" + kRecord + " cannot be read as the record of which work "
                                             "folder made what (it is not a record zr-ods-host writes: line " +
                                             std::to_string(line) + " " + c.says))
        << output;
    EXPECT_NE(std::string::npos,
              output.find(c.withEntries ? "); remove only that line and the entries below it up to the next "
                                          "\"work\" line (they are then nobody's): every other entry stays its "
                                          "work folder's"
                                        : "); remove only that line: every other entry stays its work folder's"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("look at it and remove it")) << output;
  }
}

// Damage that spans lines: the record ends its lines as another system does,
// or names W1 in two work lines. The advice mends the whole record, so that
// every entry of W1's stays W1's once the user follows it: W2's run is refused
// still, naming all of them.
TEST_F(OutputRecordTest, ADamagedRecordMendedAsAdvisedKeepsEveryEntry) {
  const std::string p = m_base + "/P";
  const HostRun first = Run(Data(p), m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string good = ReadText(p + "/" + kRecord);
  const size_t second = good.find('\n') + 1, third = good.find('\n', second) + 1;
  const std::string workLine = good.substr(second, third - second);
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // W1's work line again after its first five entries (lines 3 to 7).
  size_t cut = third;
  for (int i = 0; i < 5; ++i) cut = good.find('\n', cut) + 1;
  const std::string twice = good.substr(0, cut) + workLine + good.substr(cut);
  struct Case {
    const char* name;
    std::string bad;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"carriage returns", crlf,
       "line 1 ends with a carriage return); end each of its lines with a newline alone: every other entry stays "
       "its work folder's"},
      {"a work folder named twice", twice,
       "line 8 (\"" + workLine.substr(0, workLine.size() - 1) + "\") names the work folder that line 2 names); "
       "remove only that line and move the entries below it, up to the next \"work\" line, to below line 2: every "
       "other entry stays its work folder's"},
  };
  const std::string entries = "12 entries there (V_101/CHUNK_10001, V_101/CHUNK_10002, V_101/CHUNK_10003 and 9 more) "
                              "are the output of a run in the work folder " + fs::canonical(m_w1).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mended as advised, the record is the one W1 wrote.
    const std::string output = RefusedDamagedThenMended(p, c.bad, good, entries);
    EXPECT_NE(std::string::npos, output.find("(it is not a record zr-ods-host writes: " + c.says)) << output;
  }
}

// A person's file in a chunk folder of a store that W1 generated earlier on
// the absolute folder S would go with the folder when W1's next run generates
// the store afresh: the run is refused, naming the file, and S stays byte for
// byte. Moved out, the run generates the store.
TEST_F(OutputRecordTest, APersonsFileInAChunkFolderOfItsOwnStoreIsRefused) {
  const std::string s = m_base + "/S";
  const nlohmann::json store = Store("kept-store-1-reconstruction.json", s, false);
  const HostRun first = Run(store, m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string notes = s + "/V_11/CHUNK_1/notes.txt";
  std::ofstream(notes) << "a person's notes";
  const auto before = ListTree(s);
  HostRun r = Run(store, m_w1);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("data.dedupStore (copies[0].mountPath): " + s +
                                             "/V_11/CHUNK_1 holds notes.txt, which the host did not write there"))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("SubmitJob")) << r.output;
  EXPECT_EQ("", Changes(before, ListTree(s)));
  fs::remove(notes);
  r = Run(store, m_w1);
  EXPECT_EQ(0, r.exitCode) << r.output;
}

// A name is the host's only where the host writes exactly that name in that
// chunk folder: a copy kept beside a file of the chunk, a container past the
// number the store was generated with, another chunk's metadata file or a
// name that merely begins as the host's are a person's. W1's second run over
// its own store on S, and over its own source on P, is refused naming each,
// and both folders stay byte for byte. What the host itself leaves there (a
// whole-file write stopped part-way, a compaction's lock and new container)
// is replaced as before; in a source's chunk folder, which only the
// generation before the job writes, a file of a whole-file write's new name
// is a person's, as a killed run's recovery removes its own.
TEST_F(OutputRecordTest, APersonsFileIsRefusedWhateverItsNameAndTheHostsOwnNamesAreReplaced) {
  const std::string s = m_base + "/S", p = m_base + "/P";
  // containersPerChunk 2: SFILE_CONTAINER_001 and _002 are the store's.
  const nlohmann::json store = Store("kept-store-1-reconstruction.json", s, false);
  const nlohmann::json source = Data(p);
  ASSERT_EQ(0, Run(store, m_w1).exitCode);
  ASSERT_EQ(0, Run(source, m_w1).exitCode);
  struct Case {
    const nlohmann::json* doc;
    std::string root, folder, name;
  };
  const std::string storeChunk = "V_11/CHUNK_1", sourceChunk = "V_101/CHUNK_10001";
  const std::vector<Case> persons = {
      {&store, s, storeChunk, "SFILE_CONTAINER.idx.bak"},
      {&store, s, storeChunk, "SFILE_CONTAINER_999"},
      {&store, s, storeChunk, "SFILE_CONTAINER_003"},
      {&store, s, storeChunk, "SFILE_CONTAINER_1"},
      {&store, s, storeChunk, "SFILE_CONTAINER_001.bak"},
      {&store, s, storeChunk, "SFILE_CONTAINER_003.compact2"},
      {&store, s, storeChunk, "CHUNK_META_DATA_1.idx"},
      {&store, s, storeChunk, "CHUNK_META_DATA_2"},
      {&store, s, storeChunk, "CHUNK_notes.txt"},
      {&store, s, storeChunk, "CHUNK_DATA"},
      {&store, s, storeChunk, "COMPACT.lock.old"},
      {&source, p, sourceChunk, "CHUNK_DATA.bak"},
      {&source, p, sourceChunk, "CHUNK_notes.txt"},
      {&source, p, sourceChunk, "CHUNK_DATA.zr-new-x"},
      // Generated before the job, under the recovery's eye: a killed run's is
      // gone by the plan.
      {&source, p, sourceChunk, "CHUNK_DATA.zr-new-4242-7"},
      {&source, p, sourceChunk, "SFILE_CONTAINER_001"},
  };
  for (const Case& c : persons) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    const std::string file = c.root + "/" + c.folder + "/" + c.name;
    std::ofstream(file) << "a person's copy";
    ExpectRefusedForWhatItHolds(*c.doc, c.root, c.folder, c.name);
    fs::remove(file);
  }
  // The host's own names: a rerun replaces the chunk folder with them.
  const std::vector<Case> own = {
      {&store, s, storeChunk, "SFILE_CONTAINER_001.zr-new-4242-7"},
      {&store, s, storeChunk, "SFILE_CONTAINER.idx.compact2"},
      {&store, s, storeChunk, "SFILE_CONTAINER.idx.change"},
      {&store, s, storeChunk, "SFILE_CONTAINER.idx.change.tmp"},
      {&store, s, storeChunk, "SFILE_CONTAINER_002.compact2"},
      {&store, s, storeChunk, "COMPACT.lock"},
      {&store, s, storeChunk, "CHUNK_META_DATA_1"},
  };
  for (const Case& c : own) std::ofstream(c.root + "/" + c.folder + "/" + c.name) << "left by the host";
  for (const nlohmann::json* doc : {&store, &source}) {
    const HostRun r = Run(*doc, m_w1);
    EXPECT_EQ(0, r.exitCode) << r.output;
  }
  for (const Case& c : own) {
    const std::string file = c.root + "/" + c.folder + "/" + c.name;
    if (c.name == "CHUNK_META_DATA_1") {
      EXPECT_NE("left by the host", ReadText(file)) << file;  // written afresh by the reconstruction
    } else {
      EXPECT_FALSE(fs::exists(file)) << file;
    }
  }
}

// A store generated again with fewer chunks and containers leaves the chunk
// folders of the store before it that it does not make again, with their
// containers past its count: they are still the host's, as their own index
// names them. A later run that generates those chunks again replaces them,
// while a container that no index names stays a person's.
TEST_F(OutputRecordTest, AnEarlierStoresContainersBesideALaterStoreAreTheHosts) {
  const std::string s = m_base + "/S", chunk = s + "/V_11/CHUNK_3";
  const nlohmann::json store = Store("kept-store-1-reconstruction.json", s, false);
  const auto sized = [&](const char* containers, const char* chunks) {
    return Edited(store, {{"/data/dedupStore/containersPerChunk", containers},
                          {"/data/dedupStore/chunksPerVolume", chunks}});
  };
  ASSERT_EQ(0, Run(sized("3", "3"), m_w1).exitCode);
  ASSERT_EQ(0, Run(sized("2", "2"), m_w1).exitCode);
  ASSERT_TRUE(fs::exists(chunk + "/SFILE_CONTAINER_003")) << "the first store's chunk stands beside the second";

  HostRun r = Run(sized("2", "3"), m_w1);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_FALSE(fs::exists(chunk + "/SFILE_CONTAINER_003"));

  std::ofstream(chunk + "/SFILE_CONTAINER_003") << "a person's copy";
  const auto before = ListTree(s);
  r = Run(sized("2", "3"), m_w1);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(chunk + " holds SFILE_CONTAINER_003, which the host did not write there"))
      << r.output;
  EXPECT_EQ("", Changes(before, ListTree(s)));
}

// The host writes only regular files in a chunk folder: a person's link,
// FIFO or folder under one of the host's names (a lock or new container a
// compaction leaves, a whole-file write's temporary name) is a person's all
// the same. W1's rerun is refused naming it, and the folder stays as it was.
TEST_F(OutputRecordTest, APersonsLinkOrFifoUnderAHostsNameInAChunkFolderIsRefused) {
  const std::string s = m_base + "/S", p = m_base + "/P", target = m_base + "/kept.txt";
  const nlohmann::json store = Store("kept-store-1-reconstruction.json", s, false);
  const nlohmann::json source = Data(p);
  ASSERT_EQ(0, Run(store, m_w1).exitCode);
  ASSERT_EQ(0, Run(source, m_w1).exitCode);
  std::ofstream(target) << "a person's file";
  enum Kind { kLink, kFifo, kFolder };
  struct Case {
    const nlohmann::json* doc;
    std::string root, folder, name;
    Kind kind;
  };
  const std::string storeChunk = "V_11/CHUNK_1", sourceChunk = "V_101/CHUNK_10001";
  const std::vector<Case> cases = {
      {&store, s, storeChunk, "COMPACT.lock", kLink},
      {&store, s, storeChunk, "SFILE_CONTAINER_002.compact2", kFifo},
      {&store, s, storeChunk, "SFILE_CONTAINER.idx.compact2", kFolder},
      {&source, p, sourceChunk, "CHUNK_DATA.zr-new-4242-7", kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    const std::string entry = c.root + "/" + c.folder + "/" + c.name;
    if (c.kind == kLink) {
      ASSERT_EQ(0, ::symlink(target.c_str(), entry.c_str()));
    } else if (c.kind == kFifo) {
      ASSERT_EQ(0, ::mkfifo(entry.c_str(), 0644));
    } else {
      ASSERT_TRUE(fs::create_directory(entry));
    }
    ExpectRefusedForWhatItHolds(*c.doc, c.root, c.folder, c.name);
    fs::remove(entry);
  }
  EXPECT_EQ("a person's file", ReadText(target));
}

// A run that would replace many of another work folder's chunk folders is
// refused once, saying how many and naming a few: a user clearing them is
// not refused for each in turn. And the advice stays true when that work
// folder was deleted (the refusal says what stands at its path now: nothing,
// a folder or another work folder): running the scenario in a folder made anew at its path
// is a run of another work folder, refused in turn, so the message does not
// advise it; removing the entries, as it says, lets the run go on.
TEST_F(OutputRecordTest, ARefusalNamesHowManyEntriesAndAdvisesOnlyWhatWorks) {
  const std::string p = m_base + "/P";
  nlohmann::json twelve = Data(p);
  twelve["data"]["generate"]["chunksPerStream"] = 6;
  const HostRun first = Run(twelve, m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string w1 = fs::canonical(m_w1).string();

  const HostRun many = Run(twelve, m_w2);
  EXPECT_EQ(2, many.exitCode) << many.output;
  EXPECT_NE(std::string::npos,
            many.output.find("data.generate (copies[0].mountPath) " + p +
                             ": 12 entries there (V_101/CHUNK_10001, V_101/CHUNK_10002, V_101/CHUNK_10003 and 9 more) "
                             "are the output of a run in the work folder " + w1))
      << many.output;
  EXPECT_NE(std::string::npos, many.output.find("run this scenario in " + w1 + ", name another folder, or remove them "
                                                "if they are no longer needed"))
      << many.output;

  // What stands at W1's path once it is deleted is told as it is.
  const std::vector<std::pair<std::function<void()>, std::string>> now = {
      {[&] { fs::remove_all(m_w1); }, " (no longer there)"},
      {[&] { fs::create_directory(m_w1); }, " (no longer there: what stands at that path now is not a work folder)"},
      {[&] { std::ofstream(m_w1 + "/.zr-ods-host-id") << "zr-ods-host work folder id w" + std::string(32, '0') + "\n"; },
       " (no longer there: the work folder at that path now is another one)"},
  };
  for (const auto& n : now) {
    SCOPED_TRACE(n.second);
    n.first();
    const HostRun gone = Run(twelve, m_w2);
    EXPECT_EQ(2, gone.exitCode) << gone.output;
    EXPECT_NE(std::string::npos, gone.output.find("are the output of a run in the work folder " + w1 + n.second + " ("))
        << gone.output;
    EXPECT_EQ(std::string::npos, gone.output.find("run this scenario in")) << gone.output;
  }
  fs::remove_all(m_w1);
  // What the message once advised: a work folder made anew at W1's path is another.
  const HostRun anew = Run(twelve, m_w1);
  EXPECT_EQ(2, anew.exitCode) << anew.output;
  EXPECT_NE(std::string::npos, anew.output.find(w1 + " (no longer there: the work folder at that path now is another one)"))
      << anew.output;
  EXPECT_EQ(std::string::npos, anew.output.find("run this scenario in")) << anew.output;
  for (const char* v : {"/V_101", "/V_102"}) fs::remove_all(p + v);
  const HostRun cleared = Run(twelve, m_w2);
  EXPECT_EQ(0, cleared.exitCode) << cleared.output;
  const std::string w2 = fs::canonical(m_w2).string();
  EXPECT_EQ(std::vector<std::string>{w2}, Makers(p)) << ReadText(p + "/" + kRecord);
  // One entry is named whole, with the one folder to remove.
  nlohmann::json one = twelve;
  one["streams"].erase(1);
  one["data"]["generate"]["chunksPerStream"] = 1;
  const HostRun single = Run(one, m_w1);
  EXPECT_EQ(2, single.exitCode) << single.output;
  EXPECT_NE(std::string::npos, single.output.find("data.generate (copies[0].mountPath) " + p +
                                                  ": V_101/CHUNK_10001 there is the output of a run in the work "
                                                  "folder " + w2 + " (" + p + "/" + kRecord + "), which a run of "
                                                  "another work folder does not replace; run this scenario in " + w2 +
                                                  ", name another folder, or remove " + p +
                                                  "/V_101/CHUNK_10001 if it is no longer needed"))
      << single.output;
}

// A record written before work folders kept ids names them by inode and
// birth time. To another work folder's run the entries it gives to W1's id
// of that form are W1's, which still stands there; to W1's run, which gives
// W1 an id of its own now, they are its own, replaced, and the record it
// writes names them by W1's kept id.
TEST_F(OutputRecordTest, ARecordOfTheOldFormIsReadAsItsWorkFoldersAndWrittenWithTheKeptId) {
  const std::string p = m_base + "/P";
  const HostRun first = Run(Data(p), m_w1);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string w1 = fs::canonical(m_w1).string();
  const std::string id = KeptId(m_w1);
  ASSERT_FALSE(id.empty());
  // As a host before ids left them: W1 keeps no id, the record names its inode.
  std::string record = ReadText(p + "/" + kRecord);
  const std::string line = "work " + id + " " + w1 + "\n";
  ASSERT_NE(std::string::npos, record.find(line)) << record;
  record.replace(record.find(line), line.size(), "work " + OldFormId(m_w1) + " " + w1 + "\n");
  std::ofstream(p + "/" + kRecord, std::ios::trunc) << record;
  fs::remove(m_w1 + "/.zr-ods-host-id");
  const auto data = WithoutRecord(ListTree(p));

  const HostRun other = Run(Data(p), m_w2);
  EXPECT_EQ(2, other.exitCode) << other.output;
  EXPECT_NE(std::string::npos, other.output.find("are the output of a run in the work folder " + w1 + " (")) << other.output;
  EXPECT_NE(std::string::npos, other.output.find("run this scenario in " + w1 + ", ")) << other.output;
  EXPECT_EQ("", Changes(data, WithoutRecord(ListTree(p))));
  EXPECT_FALSE(fs::exists(m_w2));

  const HostRun again = Run(Data(p), m_w1);
  ASSERT_EQ(0, again.exitCode) << again.output;
  const std::string kept = KeptId(m_w1);
  ASSERT_FALSE(kept.empty());
  const std::string written = ReadText(p + "/" + kRecord);
  EXPECT_NE(std::string::npos, written.find("work " + kept + " " + w1 + "\n")) << written;
  EXPECT_EQ(std::vector<std::string>{w1}, Makers(p)) << written;
}

// A work folder on a file system that keeps no birth times (ext4 with
// 128-byte inodes, in an image mounted through a loop device, in the test's
// own mount namespace), whose runs generate into an absolute folder T/S off
// that file system. Everything the test made, mounts and images included,
// goes after it, also when it fails.
class NoBirthTimeTest : public OutputRecordTest {
 protected:
  void SetUp() override {
    OutputRecordTest::SetUp();
    m_mount = m_base + "/M";
    m_source = m_base + "/T/S";
    fs::create_directories(m_mount);
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
  }
  void TearDown() override {
    m_disks.Clear();
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }

  // A fresh image of such a file system; its path, or empty.
  std::string MakeImage(const std::string& name) { return LoopDisks::MakeImage(m_base + "/" + name); }
  int Attach(const std::string& image, int preferred = -1) { return m_disks.Attach(image, preferred); }
  // Mounts the attached device `n` at M.
  bool Mount(int n) { return m_disks.Mount(n, m_mount); }
  void Unmount() { m_disks.Unmount(m_mount); }
  void Release(int n) { m_disks.Release(n); }
  // Attaches and mounts `image` at M; the device's number, or -1.
  int MountImage(const std::string& image, int preferred = -1) { return m_disks.MountImage(image, m_mount, preferred); }

  std::string m_mount, m_source;
  LoopDisks m_disks;
};

// The reported case: a run of M/W, then the same image mounted through
// another loop device: the earlier run's output is W's own, replaced as its
// own. Then another image, whose W has the same inode, mounted at M through
// the device that image was last mounted by: its run is another work
// folder's, refused, and W's chunk folders in T/S stand byte for byte.
TEST_F(NoBirthTimeTest, AWorkFolderIsItsOwnAcrossARemountAndAnotherImagesIsNot) {
  const std::string image = MakeImage("a.img");
  if (image.empty()) GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4)";
  const int first = MountImage(image);
  if (first < 0) GTEST_SKIP() << "cannot mount an image through a loop device: " << std::strerror(errno);
  const std::string work = m_mount + "/W";
  const HostRun made = Run(Data(m_source), work);
  ASSERT_EQ(0, made.exitCode) << made.output;
  struct statx sx;
  ASSERT_EQ(0, ::statx(AT_FDCWD, work.c_str(), 0, STATX_INO | STATX_BTIME, &sx));
  ASSERT_EQ(0u, sx.stx_mask & STATX_BTIME) << "the file system keeps birth times";
  const uint64_t inode = sx.stx_ino;

  // The same image again, through another loop device (attached while the first still is).
  const int second = Attach(image);
  ASSERT_GE(second, 0) << std::strerror(errno);
  ASSERT_NE(first, second);
  Unmount();
  ASSERT_TRUE(Mount(second)) << std::strerror(errno);
  Release(second);
  const HostRun again = Run(Data(m_source), work);
  EXPECT_EQ(0, again.exitCode) << again.output;
  const std::string id = KeptId(work);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(std::vector<std::string>{work}, Makers(m_source)) << ReadText(m_source + "/" + kRecord);
  EXPECT_NE(std::string::npos, ReadText(m_source + "/" + kRecord).find("work " + id + " " + work + "\n"));
  const auto data = ListTree(m_source);

  // Another image, its W made first (so the same inode), mounted through that device.
  Unmount();
  const std::string other = MakeImage("b.img");
  ASSERT_FALSE(other.empty());
  const int third = MountImage(other, second);
  ASSERT_GE(third, 0) << std::strerror(errno);
  ASSERT_EQ(0, ::mkdir(work.c_str(), 0777));
  ASSERT_EQ(0, ::statx(AT_FDCWD, work.c_str(), 0, STATX_INO, &sx));
  ASSERT_EQ(inode, sx.stx_ino);
  const HostRun refused = Run(Data(m_source), work);
  EXPECT_EQ(2, refused.exitCode) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("data.generate (copies[0].mountPath) " + m_source +
                                                   ": 12 entries there (V_101/CHUNK_10001, V_101/CHUNK_10002, "
                                                   "V_101/CHUNK_10003 and 9 more) are the output of a run in the work "
                                                   "folder " + work + " (no longer there: the work folder at that "
                                                   "path now is another one)"))
      << refused.output;
  EXPECT_EQ("", Changes(data, ListTree(m_source)));
  EXPECT_TRUE(fs::is_empty(work));
}

// A folder with the sticky bit (as /tmp has) that two users name as an
// absolute source: only the owner of an entry there may rename it, so the
// second user's run, which would set the first one's record aside, is
// refused in its plan, naming the record's owner and what to do, and changes
// nothing. Root may, and goes on.
TEST_F(OutputRecordTest, InAStickyFolderAnotherUsersRecordIsRefusedInThePlan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(0, ::chmod(m_base.c_str(), 0755));
  ASSERT_EQ(0, ::chmod((m_base + "/scenarios").c_str(), 0755));
  const std::string s = m_base + "/S";
  fs::create_directories(s);
  ASSERT_EQ(0, ::chmod(s.c_str(), 01777));
  const uid_t kOther = 65534;
  auto home = [&](uid_t uid) {
    const std::string h = m_base + "/u" + std::to_string(uid);
    fs::create_directories(h);
    EXPECT_EQ(0, ::chown(h.c_str(), uid, uid));
    return h;
  };
  auto write = [&](const nlohmann::json& doc) {
    const std::string path = m_base + "/scenarios/" + std::to_string(++m_scenarios) + ".json";
    std::ofstream(path) << doc.dump(2);
    return path;
  };
  auto runAs = [&](uid_t uid, const std::string& path) {
    Start as;
    as.uid = uid;
    return Host({"run", path, "--work", home(uid) + "/w", "--lib", kLib}, as);
  };
  struct Case {
    uid_t first, second;
  };
  for (const Case& c : {Case{0, kOther}, Case{kOther, 0}}) {
    SCOPED_TRACE("uid " + std::to_string(c.first) + " then uid " + std::to_string(c.second));
    for (const auto& e : fs::directory_iterator(s)) fs::remove_all(e.path());
    const HostRun first = runAs(c.first, write(Data(s)));
    ASSERT_EQ(0, first.exitCode) << first.output;
    home(c.second);
    const std::string other = write(Data(s, 3, 4));
    const auto before = ListTree(m_base);
    const HostRun second = runAs(c.second, other);
    if (c.second == 0) {
      EXPECT_EQ(0, second.exitCode) << second.output;
      continue;
    }
    EXPECT_EQ(2, second.exitCode) << second.output;
    EXPECT_NE(std::string::npos, second.output.find("copies[0].mountPath " + s + ": " + s + "/" + kRecord +
                                                    " belongs to the user root (uid 0) in " + s +
                                                    ", which has the sticky bit"))
        << second.output;
    EXPECT_NE(std::string::npos, second.output.find("; run as root (uid 0), or name a folder of your own"))
        << second.output;
    EXPECT_EQ(std::string::npos, second.output.find("SubmitJob")) << second.output;
    EXPECT_EQ("", Changes(before, ListTree(m_base))) << second.output;
  }
}

}  // namespace
}  // namespace earlier_run
