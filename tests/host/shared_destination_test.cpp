// Destination copies on absolute mount paths keep what earlier runs stored
// there, as a disk library does: a run of another work folder, and a later
// run of the same one, add their chunks beside those the folders hold, under
// ids above every id either destination holds, and leave the earlier chunk
// files byte for byte as they were. Each summary counts the run's own chunks
// and names those the destination held before apart; a verification over the
// destination afterwards finds every chunk of every run sound.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/host/ChunkFolders.h"
#include "tests/host/StartedHost.h"

namespace {

using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::ListTree;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Chunks(size_t n) { return std::to_string(n) + (n == 1 ? " chunk" : " chunks"); }

class SharedDestinationTest : public earlier_run::ScratchTest {
 protected:
  std::string Dest(int copy) const { return m_base + "/dest" + std::to_string(copy); }
  // The chunk ids in copy `copy`'s volume folder.
  std::set<uint64_t> ChunkIds(int copy) const {
    std::set<uint64_t> ids;
    std::error_code ec;
    for (const auto& e : earlier_run::fs::directory_iterator(Dest(copy) + "/V_1000" + std::to_string(copy), ec))
      ids.insert(std::stoull(e.path().filename().string().substr(6)));
    return ids;
  }
  // `count` chunk folders as a stopped run leaves them in copy `copy`'s
  // volume folder (every other one with its part file), recorded as this
  // work folder's: CHUNK_800000 and on.
  void PlantPartMade(int copy, size_t count) const {
    const std::string volume = "V_1000" + std::to_string(copy);
    std::ofstream record(Dest(copy) + "/.zr-ods-host-output", std::ios::app);
    for (size_t i = 0; i < count; ++i) {
      const std::string chunk = volume + "/CHUNK_" + std::to_string(800000 + i);
      earlier_run::fs::create_directories(Dest(copy) + "/" + chunk);
      if (i % 2 == 0) std::ofstream(Dest(copy) + "/" + chunk + "/CHUNK_DATA.part") << "the tags written so far";
      record << chunk << "\n";
    }
  }
  // examples/auxcopy.json with copies 2 and 3 on the absolute folders
  // Dest(2) and Dest(3), and `edits`.
  std::string Scenario(const std::string& name, std::vector<earlier_run::Edit> edits) {
    edits.push_back({"/copies/1/mountPath", "\"" + Dest(2) + "\""});
    edits.push_back({"/copies/2/mountPath", "\"" + Dest(3) + "\""});
    const std::string path = m_base + "/" + name;
    std::ofstream(path) << Edited(Example("auxcopy.json"), edits).dump(2);
    return path;
  }
  // One run; the listing of both destinations after it.
  std::map<std::string, std::string> Run(const std::string& scenario, const std::string& work, HostRun* r) {
    *r = RunHost(scenario, m_base + "/" + work, 120);
    EXPECT_EQ(0, r->exitCode) << r->output;
    EXPECT_FALSE(Has(r->output, "Sanitizer")) << r->output;
    std::map<std::string, std::string> both;
    for (int copy : {2, 3}) {
      for (const auto& e : ListTree(Dest(copy))) both["dest" + std::to_string(copy) + "/" + e.first] = e.second;
      // Each run adds its chunk folders to the record of who made what.
      both.erase("dest" + std::to_string(copy) + "/.zr-ods-host-output");
    }
    return both;
  }
  // Every entry of `before` stands in `after` as it was.
  static void Unchanged(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    for (const auto& b : before) {
      auto a = after.find(b.first);
      ASSERT_TRUE(a != after.end()) << "removed " << b.first;
      EXPECT_EQ(b.second, a->second) << b.first;
    }
  }
  // The ids the destinations gained over `before`, per copy: each above
  // every id of either destination before.
  std::map<int, std::set<uint64_t>> NewIds(const std::map<int, std::set<uint64_t>>& before) const {
    uint64_t highest = 0;
    for (const auto& b : before)
      if (!b.second.empty()) highest = std::max(highest, *b.second.rbegin());
    std::map<int, std::set<uint64_t>> added;
    for (int copy : {2, 3})
      for (uint64_t id : ChunkIds(copy))
        if (before.at(copy).count(id) == 0) {
          EXPECT_GT(id, highest) << "copy " << copy;
          added[copy].insert(id);
        }
    return added;
  }
  std::map<int, std::set<uint64_t>> Ids() const { return {{2, ChunkIds(2)}, {3, ChunkIds(3)}}; }
  // The entries of copy `copy`'s record, each as "<work folder path>: <entry>".
  std::set<std::string> Recorded(int copy) const {
    std::set<std::string> recorded;
    std::istringstream in(ReadText(Dest(copy) + "/.zr-ods-host-output"));
    std::string line, maker;
    while (std::getline(in, line)) {
      if (line.rfind("work ", 0) == 0)
        maker = line.substr(line.find(' ', 5) + 1);
      else if (!maker.empty())
        recorded.insert(maker + ": " + line);
    }
    return recorded;
  }
  // Each chunk folder of copy `copy`'s volume folder among `ids`, as
  // Recorded gives it to the work folder `work`.
  static std::set<std::string> GivenTo(const std::string& work, int copy, const std::set<uint64_t>& ids) {
    std::set<std::string> given;
    for (uint64_t id : ids) given.insert(work + ": V_1000" + std::to_string(copy) + "/CHUNK_" + std::to_string(id));
    return given;
  }
  // ddbverf-phase1.json with its store on copy `copy`'s folder, whose
  // orphanChunkFolder damage changes the chunk folder `chunk` there.
  std::string DamageOver(int copy, uint64_t chunk) const {
    const std::string path = m_base + "/store.json";
    const std::string volume = "1000" + std::to_string(copy);
    std::ofstream(path) << Edited(Example("ddbverf-phase1.json"),
                                  {{"/copies/0/mountPath", nlohmann::json(Dest(copy)).dump()},
                                   {"/data/dedupStore/volumes", "[" + volume + ", 2]"},
                                   {"/data/dedupStore/damage", R"([{"kind": "orphanChunkFolder", "chunk": )" +
                                                                   std::to_string(chunk) + R"(, "volume": )" + volume +
                                                                   "}]"}})
                               .dump(2);
    return path;
  }
};

TEST_F(SharedDestinationTest, RunsOfTwoWorkFoldersAndAgainOfTheFirstAddTheirChunksBesideTheEarlierOnes) {
  const std::string first = Scenario("first.json", {});
  const std::string second =
      Scenario("second.json", {{"/data/generate/seed", "7"}, {"/data/generate/chunksPerStream", "2"}});
  const char* names[] = {"", "", "Secondary", "Offsite"};
  auto line = [&](int copy, int sourceChunks) {
    return "Copy " + std::to_string(copy) + "     : " + names[copy] + " holds " + std::to_string(sourceChunks) +
           " of " + std::to_string(sourceChunks) + " source chunks copied whole, ";
  };

  HostRun r;
  const std::map<std::string, std::string> afterW1 = Run(first, "W1", &r);
  const std::map<int, std::set<uint64_t>> w1 = Ids();
  for (int copy : {2, 3}) {
    ASSERT_FALSE(w1.at(copy).empty());
    EXPECT_TRUE(Has(r.output, line(copy, 12))) << r.output;
    EXPECT_TRUE(Has(r.output, " of source data, in " + Chunks(w1.at(copy).size()) + " of its own\n")) << r.output;
  }
  EXPECT_FALSE(Has(r.output, "held before")) << r.output;

  // Another work folder's run: W1's chunks stay as they were; W2's lie beside.
  const std::map<std::string, std::string> afterW2 = Run(second, "W2", &r);
  Unchanged(afterW1, afterW2);
  const std::map<int, std::set<uint64_t>> w2 = NewIds(w1);
  for (int copy : {2, 3}) {
    ASSERT_FALSE(w2.count(copy) == 0 || w2.at(copy).empty()) << "copy " << copy;
    EXPECT_TRUE(Has(r.output, line(copy, 4))) << r.output;
    const std::string own = " of source data, in " + Chunks(w2.at(copy).size()) + " of its own, beside " +
                            Chunks(w1.at(copy).size()) + " it held before the run\n";
    EXPECT_TRUE(Has(r.output, own)) << own << "\n" << r.output;
  }

  // W1 again: both earlier runs' chunks stay; the third run's go beside them.
  const std::map<int, std::set<uint64_t>> held = Ids();
  const std::map<std::string, std::string> afterW1Again = Run(first, "W1", &r);
  Unchanged(afterW2, afterW1Again);
  const std::map<int, std::set<uint64_t>> again = NewIds(held);
  for (int copy : {2, 3}) {
    ASSERT_FALSE(again.count(copy) == 0 || again.at(copy).empty()) << "copy " << copy;
    EXPECT_TRUE(Has(r.output, line(copy, 12))) << r.output;
    const std::string own = " of source data, in " + Chunks(again.at(copy).size()) + " of its own, beside " +
                            Chunks(held.at(copy).size()) + " it held before the run\n";
    EXPECT_TRUE(Has(r.output, own)) << own << "\n" << r.output;
  }

  // A verification over the destination reads every run's chunks sound.
  const size_t all = ChunkIds(2).size();
  const std::string verification = m_base + "/verify.json";
  std::ofstream(verification) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 2, "mountPath": ")" << Dest(2) << R"("}], "job": {"id": 9, "type": 106},
    "streams": [{"reader": 1, "source": 2}], "data": {"existing": {}}})";
  const HostRun v = RunHost(verification, m_base + "/W3", 120);
  EXPECT_EQ(0, v.exitCode) << v.output;
  EXPECT_TRUE(Has(v.output, "Verified   : stream 1: " + std::to_string(all) + " of " + Chunks(all) +
                                " checked, 0 found bad"))
      << v.output;
}

// The chunk folders a copy stores in an absolute destination are its work
// folder's output, recorded once the job has ended, however it ended (here
// copy 3 fails part way): the record of each destination gives every chunk
// folder there to W1. A later run of another work folder whose store would
// write an orphan folder over one of them is refused in its plan, naming W1,
// and the destination stays byte for byte.
TEST_F(SharedDestinationTest, TheChunkFoldersACopyStoredAreItsWorkFoldersAlsoWhenItsJobFails) {
  const std::string failing =
      Scenario("failing.json", {{"/faults", R"([{"area": "pipeline", "op": "writeRawBuffer", "copy": 3, "call": 3}])"}});
  const HostRun r = RunHost(failing, m_base + "/W1", 120);
  ASSERT_EQ(1, r.exitCode) << r.output;
  const std::string w1 = earlier_run::fs::canonical(m_base + "/W1").string();
  for (int copy : {2, 3}) {
    SCOPED_TRACE("copy " + std::to_string(copy));
    const std::set<uint64_t> ids = ChunkIds(copy);
    ASSERT_FALSE(ids.empty());
    // The record's entries under W1's line, and nothing else's.
    EXPECT_EQ(GivenTo(w1, copy, ids), Recorded(copy));
  }

  const std::string dest = Dest(3);
  const uint64_t first = *ChunkIds(3).begin();
  const std::string store = DamageOver(3, first);
  const auto before = ListTree(dest);
  const HostRun refused = RunHost(store, m_base + "/W2", 120);
  EXPECT_EQ(2, refused.exitCode) << refused.output;
  EXPECT_TRUE(Has(refused.output, "data.dedupStore.damage[0]: orphanChunkFolder changes " + dest + "/V_10003/CHUNK_" +
                                      std::to_string(first) + ", which is the output of a run in the work folder " +
                                      w1))
      << refused.output;
  EXPECT_EQ("", earlier_run::Changes(before, ListTree(dest))) << refused.output;
}

// A run killed while its copies write (by the file-size limit, which the
// first chunk data it writes passes, after its job was submitted) leaves
// every chunk folder it made in each destination recorded as its work
// folder's at once (but one another stream's writer had just made, empty),
// and a person's chunk folder there as nobody's. A run of
// W2 that would place damage over one the killed run made is refused, naming
// W1, and the destination stays byte for byte. The next run in W1 removes
// them (the limit stopped each writer before it closed its chunk: every one
// is part-made) and records its own; the person's folder stays nobody's.
TEST_F(SharedDestinationTest, TheChunkFoldersOfARunKilledWhileItsCopiesWriteAreItsWorkFolders) {
  const auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  // The source data, generated by W0 into a folder outside it.
  const std::string source = m_base + "/source";
  const std::string generating = m_base + "/generate.json";
  std::ofstream(generating) << Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", quoted(source)}}).dump(2);
  HostRun r = RunHost(generating, m_base + "/W0", 120);
  ASSERT_EQ(0, r.exitCode) << r.output;
  const std::string copying =
      Scenario("copy.json", {{"/copies/0/mountPath", quoted(source)}, {"/data", R"({"existing": {}})"}});
  const uint64_t persons = 5;
  const std::string person = Dest(2) + "/V_10002/CHUNK_" + std::to_string(persons);
  earlier_run::fs::create_directories(person);
  std::ofstream(person + "/notes.txt") << "mine\n";

  const std::set<std::string> idle = earlier_run::IdleSignalNames();
  earlier_run::Start how;
  how.fileSizeLimit = earlier_run::kLimit;
  how.killedByLimit = true;
  earlier_run::Started killed =
      earlier_run::StartHost({"run", copying, "--work", m_base + "/W1", "--lib", earlier_run::kLib}, how);
  const int code = killed.Finish();
  ASSERT_EQ(128 + SIGXFSZ, code) << killed.output;
  ASSERT_TRUE(Has(killed.output, "SubmitJob  : job 1001 type 104 accepted")) << killed.output;
  const std::string w1 = earlier_run::fs::canonical(m_base + "/W1").string();
  // The chunk folders the killed run made, each given to W1 already.
  std::map<int, std::set<uint64_t>> made = Ids();
  made[2].erase(persons);
  // A writer of another stream stopped between making its chunk folder and
  // recording it leaves that folder empty and nobody's: it stays as it is.
  std::map<int, std::set<uint64_t>> unrecorded;
  for (int copy : {2, 3})
    for (uint64_t id : made[copy]) {
      const std::set<std::string> one = GivenTo(w1, copy, {id});
      if (Recorded(copy).count(*one.begin()) != 0) continue;
      EXPECT_TRUE(earlier_run::fs::is_empty(Dest(copy) + "/V_1000" + std::to_string(copy) + "/CHUNK_" +
                                            std::to_string(id)))
          << "copy " << copy << ": " << id;
      unrecorded[copy].insert(id);
    }
  for (const auto& u : unrecorded)
    for (uint64_t id : u.second) made[u.first].erase(id);
  ASSERT_FALSE(made[2].empty() && made[3].empty()) << killed.output;
  for (int copy : {2, 3}) EXPECT_EQ(GivenTo(w1, copy, made[copy]), Recorded(copy)) << "copy " << copy;

  const int copy = made[2].empty() ? 3 : 2;
  const uint64_t chunk = *made[copy].begin();
  const std::string dest = Dest(copy);
  const auto before = ListTree(dest);
  const HostRun refused = RunHost(DamageOver(copy, chunk), m_base + "/W2", 120);
  EXPECT_EQ(2, refused.exitCode) << refused.output;
  EXPECT_TRUE(Has(refused.output, "data.dedupStore.damage[0]: orphanChunkFolder changes " + dest + "/V_1000" +
                                      std::to_string(copy) + "/CHUNK_" + std::to_string(chunk) +
                                      ", which is the output of a run in the work folder " + w1))
      << refused.output;
  EXPECT_EQ("", earlier_run::Changes(before, ListTree(dest))) << refused.output;

  r = RunHost(copying, m_base + "/W1", 120);
  ASSERT_EQ(0, r.exitCode) << r.output;
  for (const std::string& name : earlier_run::IdleSignalNames())
    if (idle.count(name) == 0) earlier_run::RemoveIdleSignalIfStale(name);
  for (int copy : {2, 3}) {
    std::set<uint64_t> all = ChunkIds(copy);
    all.erase(persons);
    for (uint64_t id : unrecorded[copy]) EXPECT_EQ(1u, all.erase(id)) << "copy " << copy << ": " << id;
    for (uint64_t id : made[copy]) EXPECT_EQ(0u, all.count(id)) << "copy " << copy << ": " << id;
    EXPECT_FALSE(all.empty()) << "copy " << copy;
    EXPECT_EQ(GivenTo(w1, copy, all), Recorded(copy)) << "copy " << copy;
  }
  EXPECT_EQ("mine\n", ReadText(person + "/notes.txt"));
}

// A run stopped while its copies write (Ctrl-C) leaves each chunk being
// written part-made: its folder holds the part file, or nothing, never a
// CHUNK_DATA. The next run in that work folder removes them before its job,
// saying how many and where, and its record names them no more; the whole
// chunks, a person's file and a part file in a folder no record names stay
// byte for byte, and "beside N chunks" counts the whole ones alone. A
// relative destination is emptied whole, as every run empties it: the line
// counts its chunk folders holding a part file, and no empty one, which
// nothing the stopped run wrote names there; one where a person put entries
// the host does not write (a note, a link under a part file's name) is
// refused, naming one, and stays as it is.
// Placed as a stopped writer leaves them, on an absolute and a relative
// destination, and left by a real Ctrl-C, twice, wherever it landed.
TEST_F(SharedDestinationTest, ARunAfterOneStoppedWhileItsCopiesWriteRemovesTheChunksItLeftPartMade) {
  struct Case {
    const char* name;
    bool absolute;
    bool interrupted;
    bool persons;  // a person's note beside a part file, a link named as one
  };
  for (const Case& c : {Case{"absolute", true, false, false}, Case{"relative", false, false, false},
                        Case{"relative-persons", false, false, true}, Case{"sigint", true, true, false}}) {
    SCOPED_TRACE(c.name);
    for (int copy : {2, 3}) earlier_run::fs::remove_all(Dest(copy));
    const std::string work = m_base + "/" + c.name;
    const auto dest = [&](int copy) {
      return c.absolute ? Dest(copy) : work + (copy == 2 ? "/mp-secondary" : "/mp-offsite");
    };
    const std::string scenario = c.absolute ? Scenario(std::string(c.name) + ".json", {})
                                            : m_base + "/" + c.name + ".json";
    if (!c.absolute) std::ofstream(scenario) << Example("auxcopy.json").dump(2);
    std::string longer = m_base + "/" + c.name + "-60.json";
    std::ofstream(longer) << Edited(nlohmann::json::parse(ReadText(scenario)),
                                    {{"/data/generate/chunksPerStream", "60"}}).dump(2);
    // The chunk folders each destination holds: those without a CHUNK_DATA
    // are part-made.
    const auto chunks = [&](int copy, bool whole) {
      std::set<std::string> found;
      const std::string volume = dest(copy) + "/V_1000" + std::to_string(copy);
      std::error_code ec;
      for (const auto& e : earlier_run::fs::directory_iterator(volume, ec))
        if (e.path().filename() != "CHUNK_7" &&
            earlier_run::fs::exists(e.path() / "CHUNK_DATA") == whole)
          found.insert(e.path().string());
      return found;
    };
    if (c.interrupted) {
      earlier_run::Started stopped =
          earlier_run::StartHost({"run", longer, "--work", work, "--lib", earlier_run::kLib});
      ASSERT_TRUE(stopped.WaitFor("SubmitJob  :")) << stopped.output;
      // Bounded generously on the real clock; wherever the stop lands, the
      // assertions below hold.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (chunks(2, false).empty() && chunks(2, true).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Ctrl-C twice: the first stops the job, the second ends the host at
      // once, as a kill would.
      ::kill(stopped.pid, SIGINT);
      if (stopped.WaitFor("Signal     : SIGINT: ")) ::kill(stopped.pid, SIGINT);
      const int code = stopped.Finish();
      EXPECT_TRUE(code == 128 + SIGINT || code == 0) << stopped.output;
    } else {
      HostRun first;
      Run(scenario, c.name, &first);
      ASSERT_EQ(0, first.exitCode);
      // Two chunks as a stopped writer leaves them, above the whole ones,
      // recorded as this work folder's as the writer made them.
      const std::string volume = dest(2) + "/V_10002";
      uint64_t next = 0;
      for (const std::string& f : chunks(2, true))
        next = std::max<uint64_t>(next, std::stoull(earlier_run::fs::path(f).filename().string().substr(6)) + 1);
      std::ofstream record(dest(2) + "/.zr-ods-host-output", std::ios::app);
      for (uint64_t id : {next, next + 1}) {
        earlier_run::fs::create_directories(volume + "/CHUNK_" + std::to_string(id));
        record << "V_10002/CHUNK_" << id << "\n";
      }
      std::ofstream(volume + "/CHUNK_" + std::to_string(next) + "/CHUNK_DATA.part") << "the tags written so far";
      if (c.persons) {
        std::ofstream(volume + "/CHUNK_" + std::to_string(next) + "/notes.txt") << "mine\n";
        const std::string linked = volume + "/CHUNK_" + std::to_string(next + 2);
        earlier_run::fs::create_directories(linked);
        earlier_run::fs::create_symlink("/etc/hostname", linked + "/CHUNK_DATA.part");
      }
    }
    if (c.absolute) {
      // A person's, and one no record names: nobody's.
      std::ofstream(Dest(2) + "/notes.txt") << "mine\n";
      earlier_run::fs::create_directories(Dest(2) + "/V_10002/CHUNK_7");
      std::ofstream(Dest(2) + "/V_10002/CHUNK_7/CHUNK_DATA.part") << "whose?";
    }
    std::map<int, std::set<std::string>> partMade, whole, unrecorded;
    std::map<std::string, std::string> kept;
    for (int copy : {2, 3}) {
      partMade[copy] = chunks(copy, false);
      whole[copy] = chunks(copy, true);
      // On a relative destination only a part file tells a stopped writer's
      // chunk; the others go with the emptying, uncounted.
      for (auto f = partMade[copy].begin(); !c.absolute && f != partMade[copy].end();)
        f = earlier_run::fs::is_regular_file(earlier_run::fs::symlink_status(*f + "/CHUNK_DATA.part"))
                ? std::next(f)
                : partMade[copy].erase(f);
      // A stop between the making of a chunk folder and its record line
      // leaves an empty folder no record names: nobody's, so it stays.
      const std::string record = c.absolute ? ReadText(dest(copy) + "/.zr-ods-host-output") : "";
      for (auto f = partMade[copy].begin(); c.absolute && f != partMade[copy].end();) {
        const earlier_run::fs::path p(*f);
        if (Has(record, "\n" + (p.parent_path().filename() / p.filename()).string() + "\n")) {
          ++f;
          continue;
        }
        EXPECT_TRUE(c.interrupted && earlier_run::fs::is_empty(p)) << *f;
        unrecorded[copy].insert(*f);
        f = partMade[copy].erase(f);
      }
      for (const std::string& f : partMade[copy])
        for (const auto& e : earlier_run::fs::directory_iterator(f))
          if (!c.persons || e.path().filename() != "notes.txt") {
            EXPECT_EQ("CHUNK_DATA.part", e.path().filename().string()) << f;
          }
      for (const auto& e : ListTree(dest(copy))) kept[dest(copy) + "/" + e.first] = e.second;
    }
    if (!c.interrupted) {
      ASSERT_EQ(c.absolute ? 2u : 1u, partMade[2].size());
    }
    for (auto it = kept.begin(); it != kept.end();) {
      bool gone = it->first.find("/.zr-ods-host-output") != std::string::npos;
      for (int copy : {2, 3})
        for (const std::string& f : partMade[copy]) gone = gone || it->first.rfind(f, 0) == 0;
      it = gone ? kept.erase(it) : std::next(it);
    }

    if (c.persons && !c.absolute) {
      // Emptying would remove a person's entries with the rest: the run is
      // refused, naming the first, and changes nothing.
      const auto before = ListTree(dest(2));
      const HostRun refused = RunHost(scenario, work, 120);
      EXPECT_EQ(2, refused.exitCode) << refused.output;
      EXPECT_TRUE(Has(refused.output, dest(2) + " holds files that zr-ods-host did not make (the first: V_10002/CHUNK_"))
          << refused.output;
      EXPECT_EQ("", earlier_run::Changes(before, ListTree(dest(2))));
      continue;
    }
    const HostRun next = RunHost(scenario, work, 120);
    ASSERT_EQ(0, next.exitCode) << next.output;
    EXPECT_FALSE(Has(next.output, "Sanitizer")) << next.output;
    for (int copy : {2, 3}) {
      SCOPED_TRACE("copy " + std::to_string(copy));
      const std::string line = "Removed    : " + Chunks(partMade[copy].size()) +
                               " the earlier run left part-made in " + dest(copy) + "\n";
      EXPECT_EQ(!partMade[copy].empty(), Has(next.output, line)) << next.output;
      EXPECT_EQ(unrecorded[copy], chunks(copy, false));
      // A relative destination, emptied, hands out its ids afresh.
      if (!c.absolute) {
        // The person's entries went with it.
        for (const auto& e : ListTree(dest(copy))) {
          EXPECT_FALSE(Has(e.first, "notes.txt")) << e.first;
          EXPECT_FALSE(Has(e.second, "link")) << e.first;
        }
        continue;
      }
      for (const std::string& f : partMade[copy]) EXPECT_FALSE(earlier_run::fs::exists(f)) << f;
      std::map<std::string, std::string> after;
      for (const auto& e : ListTree(dest(copy))) after[dest(copy) + "/" + e.first] = e.second;
      std::map<std::string, std::string> mine;
      for (const auto& k : kept)
        if (k.first.rfind(dest(copy) + "/", 0) == 0) mine.insert(k);
      Unchanged(mine, after);
      const std::string record = ReadText(dest(copy) + "/.zr-ods-host-output");
      for (const std::string& f : partMade[copy]) {
        const earlier_run::fs::path p(f);
        EXPECT_FALSE(Has(record, "\n" + (p.parent_path().filename() / p.filename()).string() + "\n")) << record;
      }
      if (!whole[copy].empty()) {
        EXPECT_TRUE(Has(next.output, ", beside " + Chunks(whole[copy].size()) + " it held before the run"))
            << next.output;
      }
    }
  }
}

// A chunk folder a stopped run left part-made on an absolute destination
// that holds anything the host does not write there beside its part file is
// refused, naming it: removing the chunk would remove it. The destination
// stays byte for byte.
TEST_F(SharedDestinationTest, APartMadeChunkHoldingAPersonsEntryIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& chunk)> place;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"notes", [](const std::string& chunk) { std::ofstream(chunk + "/notes.txt") << "mine\n"; }, "notes.txt"},
      {"link", [](const std::string& chunk) {
         earlier_run::fs::remove(chunk + "/CHUNK_DATA.part");
         earlier_run::fs::create_symlink("/etc/hostname", chunk + "/CHUNK_DATA.part");
       },
       "CHUNK_DATA.part"},
  };
  const std::string scenario = Scenario("plain.json", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int copy : {2, 3}) earlier_run::fs::remove_all(Dest(copy));
    const std::string work = m_base + "/" + c.name;
    HostRun first;
    Run(scenario, c.name, &first);
    ASSERT_EQ(0, first.exitCode);
    const std::string chunk = Dest(2) + "/V_10002/CHUNK_990000";
    earlier_run::fs::create_directories(chunk);
    std::ofstream(chunk + "/CHUNK_DATA.part") << "the tags written so far";
    std::ofstream(Dest(2) + "/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_990000\n";
    c.place(chunk);
    const auto before = ListTree(Dest(2));
    const HostRun r = RunHost(scenario, work, 120);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, "copies[1].mountPath: " + chunk + " holds " + c.entry + ", which the host did not "
                              "write there"))
        << r.output;
    EXPECT_EQ("", earlier_run::Changes(before, ListTree(Dest(2)))) << r.output;
  }
}

// A part-made chunk the run cannot remove once its job is submitted (a file
// mounted on its part file) is not told removed: the run names what stays
// and where. Needs root for the mount.
TEST_F(SharedDestinationTest, APartMadeChunkThatCannotBeRemovedIsNotToldRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const std::string scenario = Scenario("plain.json", {});
  HostRun first;
  Run(scenario, "work", &first);
  ASSERT_EQ(0, first.exitCode);
  const std::string chunk = Dest(2) + "/V_10002/CHUNK_990000";
  earlier_run::fs::create_directories(chunk);
  std::ofstream(chunk + "/CHUNK_DATA.part") << "the tags written so far";
  std::ofstream(Dest(2) + "/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_990000\n";
  const std::string other = m_base + "/mounted.txt";
  std::ofstream(other) << "another file system's\n";
  if (::mount(other.c_str(), (chunk + "/CHUNK_DATA.part").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount a file";
  const HostRun r = RunHost(scenario, m_base + "/work", 120);
  // Wherever the set-aside moved the chunk folder to, its mount goes.
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
    if (point.rfind(m_base, 0) == 0 && point.find("/CHUNK_DATA.part") != std::string::npos)
      ::umount2(point.c_str(), MNT_DETACH);
  EXPECT_FALSE(Has(r.output, "Removed    : 1 chunk the earlier run left part-made in " + Dest(2)))
      << r.output;
  EXPECT_TRUE(Has(r.output, "zr-ods-host: what the run set aside cannot be removed yet: cannot remove ")) << r.output;
  EXPECT_TRUE(Has(r.output, "/CHUNK_DATA.part: Device or resource busy; it stays in " + m_base +
                                "/work/.zr-ods-host-aside\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A destination inside the work folder that the run does not empty: given as
// an absolute path there, it keeps its record as one outside does; a relative
// one that is also a source of existing data is the work folder's alone and
// keeps none. What a stopped run left part-made there (recorded as its work
// folder's where a record is kept) is removed by the next run and told all
// the same, and one such chunk folder holding a person's note beside its part
// file is refused, naming it, with the folder left byte for byte. A chunk
// folder holding no part file (empty: it only takes an id) stays.
TEST_F(SharedDestinationTest, PartMadeChunksInAKeptDestinationInsideTheWorkFolderAreRemovedOrRefused) {
  struct Case {
    const char* name;
    bool note;
    bool source;  // relative, and the source of a second stream of existing data
  };
  for (const Case& c : {Case{"removed", false, false}, Case{"refused", true, false}, Case{"source", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string work = m_base + "/inside-" + c.name;
    const std::string dest = work + (c.source ? "/mp-secondary" : "/dest2");
    const std::string scenario = m_base + "/inside-" + c.name + ".json";
    const std::vector<earlier_run::Edit> edits =
        c.source ? std::vector<earlier_run::Edit>{} : std::vector<earlier_run::Edit>{{"/copies/1/mountPath",
                                                                                      "\"" + dest + "\""}};
    std::ofstream(scenario) << Edited(Example("auxcopy.json"), edits).dump(2);
    std::string again = scenario;
    if (c.source) {
      again = m_base + "/inside-" + c.name + "-existing.json";
      nlohmann::json existing = Edited(Example("auxcopy.json"),
                                       {{"/streams/1/source", "2"}, {"/streams/0/destinations", "[2]"},
                                        {"/streams/1/destinations", "[3]"}});
      existing["data"] = {{"existing", nlohmann::json::object()}};
      std::ofstream(again) << existing.dump(2);
    }
    HostRun first;
    first = RunHost(scenario, work, 120);
    ASSERT_EQ(0, first.exitCode) << first.output;
    // As a stopped writer leaves them: one with its part file, one empty
    // (which a source lists as a chunk whose data is gone).
    const std::string part = dest + "/V_10002/CHUNK_990000";
    const std::string empty = dest + "/V_10002/CHUNK_990001";
    earlier_run::fs::create_directories(part);
    if (!c.source) earlier_run::fs::create_directories(empty);
    std::ofstream(part + "/CHUNK_DATA.part") << "the tags written so far";
    if (!c.source) std::ofstream(dest + "/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_990000\n";
    if (c.note) std::ofstream(part + "/notes.txt") << "mine\n";
    const auto before = ListTree(dest);
    const HostRun next = RunHost(again, work, 120);
    EXPECT_FALSE(Has(next.output, "Sanitizer")) << next.output;
    if (c.note) {
      EXPECT_EQ(2, next.exitCode) << next.output;
      EXPECT_TRUE(Has(next.output, "copies[1].mountPath: " + part + " holds notes.txt, which the host did not "
                                   "write there"))
          << next.output;
      EXPECT_EQ("", earlier_run::Changes(before, ListTree(dest))) << next.output;
      continue;
    }
    EXPECT_EQ(0, next.exitCode) << next.output;
    EXPECT_TRUE(Has(next.output, "Removed    : 1 chunk the earlier run left part-made in " + dest + "\n"))
        << next.output;
    EXPECT_FALSE(earlier_run::fs::exists(part));
    if (!c.source) {
      EXPECT_TRUE(earlier_run::fs::is_directory(empty));
    }
    // Every whole chunk of the earlier run stays as it was (the record gets
    // this run's chunks).
    std::map<std::string, std::string> whole;
    for (const auto& e : before)
      if (e.first.rfind("V_10002/CHUNK_99", 0) != 0 && e.first != ".zr-ods-host-output") whole.insert(e);
    Unchanged(whole, ListTree(dest));
  }
}

// A copy run under a shell's `ulimit -f` meets the limit in a destination's
// chunk: the write fails with EFBIG (the host does not die of SIGXFSZ), is
// told as a write that failed, and the run exits 1. Its Result line names as
// "behind" a failed chunk only chunks its stream came to after it (a
// generated stream's chunk ids rise in its order), not one before it that
// the failed destination chunk held.
TEST_F(SharedDestinationTest, ACopyPastTheFileSizeLimitToldAsAFailedWrite) {
  const auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  const std::string source = m_base + "/source";
  const std::string generating = m_base + "/generate.json";
  std::ofstream(generating) << Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", quoted(source)}}).dump(2);
  const HostRun generated = RunHost(generating, m_base + "/W0", 120);
  ASSERT_EQ(0, generated.exitCode) << generated.output;
  const std::string copying =
      Scenario("copy.json", {{"/copies/0/mountPath", quoted(source)}, {"/data", R"({"existing": {}})"}});
  // Past each stream's first chunk and short of its second: a destination
  // chunk holds one source chunk whole when the limit fails it.
  earlier_run::Start how;
  how.fileSizeLimit = 1 << 20;
  how.limitAsAShellSetsIt = true;
  earlier_run::Started run =
      earlier_run::StartHost({"run", copying, "--work", m_base + "/W1", "--lib", earlier_run::kLib}, how);
  ASSERT_EQ(1, run.Finish()) << run.output;
  EXPECT_FALSE(Has(run.output, "Sanitizer")) << run.output;
  EXPECT_TRUE(Has(run.output, "File too large")) << run.output;
  // Each stream's failed chunks, from the summary's lines under it.
  std::vector<std::set<uint64_t>> failedOf;
  std::string result;
  const std::regex failedLine("     chunk (\\d+) failed: .*");
  for (const std::string& line : earlier_run::LinesOf(run.output)) {
    std::smatch m;
    if (line.rfind("Stream     : ", 0) == 0) failedOf.emplace_back();
    else if (!failedOf.empty() && std::regex_match(line, m, failedLine)) failedOf.back().insert(std::stoull(m[1].str()));
    if (line.rfind("Result     : ", 0) == 0) result = line;
  }
  ASSERT_FALSE(failedOf.empty()) << run.output;
  EXPECT_TRUE(Has(result, " failed (")) << run.output;
  const std::regex behind("not copied to cop(?:y|ies) [\\d, and]+ behind (?:it|them) \\(([\\d ]+)\\)");
  for (std::sregex_iterator it(result.begin(), result.end(), behind), end; it != end; ++it) {
    std::istringstream ids((*it)[1].str());
    for (uint64_t id; ids >> id;) {
      SCOPED_TRACE(id);
      // The stream of the chunk: the one whose failed chunks share its
      // thousands (10001, 10002 ... of stream 1; 20001 ... of stream 2).
      bool afterAFailure = false;
      for (const std::set<uint64_t>& failed : failedOf)
        for (uint64_t f : failed) afterAFailure = afterAFailure || (f / 10000 == id / 10000 && f < id);
      EXPECT_TRUE(afterAFailure) << result << "\n" << run.output;
    }
  }
}

// A job that writes chunks and does not end within its time-out is asked to
// quit while its writers hold chunks they have not finished: those keep
// their part name, and a CHUNK_DATA stands only where a chunk is whole, its
// tags reading to the end of the file and the chunk recorded. A call of the
// job is held until a file appears (faults[].holdUntil), so that a chunk is
// written part-way when the time-out comes, however quick the machine; the
// file is made once the host says it is stopping. Once the job's threads
// have ended the last lines say what each destination then holds, naming the
// chunk folders as the disk has them; the next run removes the part-made
// ones as part-made and counts only the whole ones as held before it.
TEST_F(SharedDestinationTest, AChunkTheJobDidNotFinishKeepsItsPartNameAndTheNextRunRemovesIt) {
  struct Case {
    const char* name;
    const char* example;
    std::vector<int> destinations;
    const char* fault;  // the held call; "%s": the file it waits for
  };
  const Case cases[] = {
      // Small tags in a small raw buffer: the held read comes after the
      // stream's first buffers reached its destination chunks.
      {"copy", "auxcopy.json", {2, 3}, R"({"area": "datamover", "op": "Read", "call": 30, "holdUntil": "%s"})"},
      {"synthetic full", "synthfull.json", {2}, R"({"area": "restore", "op": "restoreFile", "call": 20, "holdUntil": "%s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = m_base + "/" + std::string(c.name).substr(0, 4);
    earlier_run::fs::create_directories(base);
    const std::string release = base + "/release";
    std::vector<earlier_run::Edit> edits;
    std::map<int, std::string> dest;
    for (size_t i = 0; i < c.destinations.size(); ++i) {
      const int copy = c.destinations[i];
      dest[copy] = base + "/dest" + std::to_string(copy);
      edits.push_back({"/copies/" + std::to_string(copy - 1) + "/mountPath", nlohmann::json(dest[copy]).dump()});
    }
    const auto write = [&](const std::string& name, std::vector<earlier_run::Edit> more) {
      more.insert(more.end(), edits.begin(), edits.end());
      const std::string path = base + "/" + name;
      std::ofstream(path) << Edited(Example(c.example), more).dump(2);
      return path;
    };
    char fault[512];
    std::snprintf(fault, sizeof(fault), c.fault, release.c_str());
    // At time scale 4 the service looks at the stopped job's threads every 30 s.
    std::vector<earlier_run::Edit> stopped = {
        {"/timeoutSeconds", "2"}, {"/timeScale", "4"}, {"/faults", std::string("[") + fault + "]"}};
    if (std::string(c.example) == "auxcopy.json") {
      stopped.push_back({"/rawBufferSize", "8192"});
      stopped.push_back({"/data/generate/maxPayload", "4096"});
    }
    earlier_run::Started run = earlier_run::StartHost({"run", write("stopped.json", stopped), "--work", base + "/work",
                                                       "--lib", earlier_run::kLib});
    ASSERT_TRUE(run.WaitFor("\nStopping   : ")) << run.output;
    std::ofstream(release) << "go on\n";
    ASSERT_EQ(3, run.Finish()) << run.output;
    EXPECT_FALSE(Has(run.output, "Sanitizer")) << run.output;
    const std::vector<std::string> lines = earlier_run::LinesOf(run.output);
    size_t lastStopping = 0;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("Stopping   : ", 0) == 0) lastStopping = i;
    ASSERT_NE(0u, lastStopping) << run.output;
    // The summary tells each destination as of the time-out, with what its
    // folder then held, and no line per archive file of a job that goes on.
    for (int copy : c.destinations) {
      SCOPED_TRACE(copy);
      const std::string head = "Copy " + std::to_string(copy) + " ";
      const auto line = std::find_if(lines.begin(), lines.end(), [&head](const std::string& l) {
        return l.rfind(head, 0) == 0;
      });
      ASSERT_TRUE(line != lines.end() && line + 1 != lines.end()) << run.output;
      EXPECT_TRUE(line->size() > 20 && line->compare(line->size() - 20, 20, ", as of the time-out") == 0) << *line;
      EXPECT_EQ(0u, (line + 1)->find("  on disk as of the time-out: ")) << run.output;
    }
    EXPECT_FALSE(Has(run.output, "\nRestored   : ")) << run.output;
    const std::regex form(
        "On disk    : copy (\\d) \\((\\w+)\\) once stopped: (\\d+) chunk folders? this run wrote, .+ of CHUNK_DATA: "
        "(\\d+) whole(?: \\(([\\d ]+)\\))?, (\\d+) part-way(?: \\(([\\d ]+)\\))?");
    const auto ids = [](const std::string& list) {
      std::set<uint64_t> out;
      std::istringstream in(list);
      for (uint64_t id; in >> id;) out.insert(id);
      return out;
    };
    std::map<int, std::set<uint64_t>> whole, partWay;
    size_t at = lastStopping + 1;
    for (int copy : c.destinations) {
      SCOPED_TRACE(copy);
      ASSERT_LT(at, lines.size()) << run.output;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[at], m, form)) << lines[at] << "\n" << run.output;
      EXPECT_EQ(std::to_string(copy), m[1].str());
      whole[copy] = ids(m[5].str());
      partWay[copy] = ids(m[7].str());
      EXPECT_EQ(std::stoul(m[4].str()), whole[copy].size());
      EXPECT_EQ(std::stoul(m[6].str()), partWay[copy].size());
      EXPECT_EQ(std::stoul(m[3].str()), whole[copy].size() + partWay[copy].size());
      ++at;
    }
    ASSERT_LT(at, lines.size());
    EXPECT_EQ("Result     : job did not end", lines[at]) << run.output;
    // The held call cut a chunk short: a destination holds it part-made.
    bool anyPartWay = false;
    for (int copy : c.destinations) anyPartWay = anyPartWay || !partWay[copy].empty();
    EXPECT_TRUE(anyPartWay) << run.output;
    // Each chunk folder's name matches its bytes and the last lines: a
    // CHUNK_DATA reads whole, tag after tag to the end of the file.
    for (int copy : c.destinations) {
      SCOPED_TRACE(copy);
      const earlier_run::ChunkFolders folders =
          earlier_run::ReadChunkFolders(dest[copy] + "/V_1000" + std::to_string(copy));
      EXPECT_EQ(whole[copy], folders.whole);
      EXPECT_EQ(partWay[copy], folders.partMade);
    }

    // The next run removes the part-made chunks and keeps the whole ones.
    std::map<int, std::map<std::string, std::string>> before;
    for (int copy : c.destinations) before[copy] = ListTree(dest[copy]);
    const HostRun next = RunHost(write("next.json", {{"/timeScale", "100"}}), base + "/work", 120);
    EXPECT_EQ(0, next.exitCode) << next.output;
    for (int copy : c.destinations) {
      SCOPED_TRACE(copy);
      if (!partWay[copy].empty()) {
        EXPECT_TRUE(Has(next.output, "Removed    : " + Chunks(partWay[copy].size()) +
                                         " the earlier run left part-made in " + dest[copy] + "\n"))
            << next.output;
      }
      const std::string volume = dest[copy] + "/V_1000" + std::to_string(copy);
      for (uint64_t id : partWay[copy]) EXPECT_FALSE(earlier_run::fs::exists(volume + "/CHUNK_" + std::to_string(id)));
      for (uint64_t id : whole[copy]) EXPECT_TRUE(earlier_run::fs::exists(volume + "/CHUNK_" + std::to_string(id)));
      const std::string beside = ", beside " + Chunks(whole[copy].size()) + " it held before the run";
      EXPECT_EQ(!whole[copy].empty(), Has(next.output, beside)) << beside << "\n" << next.output;
      // The whole chunks stay byte for byte.
      const auto after = ListTree(dest[copy]);
      for (const auto& e : before[copy]) {
        if (e.first.find("/CHUNK_DATA") == std::string::npos || e.first.find(".part") != std::string::npos) continue;
        auto a = after.find(e.first);
        ASSERT_TRUE(a != after.end()) << e.first;
        EXPECT_EQ(e.second, a->second) << e.first;
      }
    }
  }
}

// Many chunks a stopped run left part-made are set aside before the job, as
// anything the run replaces: that takes seconds, so it is said before it
// starts; once the job is submitted they are removed, and said to be.
TEST_F(SharedDestinationTest, ManyPartMadeChunksAreSaidToBeSetAsideBeforeTheJob) {
  const std::string scenario = Scenario("plain.json", {});
  HostRun first;
  Run(scenario, "many", &first);
  ASSERT_EQ(0, first.exitCode);
  const size_t kMany = 1200;
  PlantPartMade(2, kMany);
  const HostRun r = RunHost(scenario, m_base + "/many", 300);
  ASSERT_EQ(0, r.exitCode) << r.output;
  const size_t said = r.output.find("Set aside  : " + std::to_string(kMany) +
                                    " entries the run replaces, to remove once the service accepts its job\n");
  EXPECT_LT(said, r.output.find("SubmitJob  :")) << r.output;
  EXPECT_TRUE(Has(r.output, "Removed    : " + Chunks(kMany) + " the earlier run left part-made in " +
                                Dest(2) + "\n"))
      << r.output;
  EXPECT_FALSE(earlier_run::fs::exists(Dest(2) + "/V_10002/CHUNK_800000"));
}

// Once the job is submitted, the chunk folders a stopped run left part-made
// in each destination are removed as one removal per destination, not one
// per folder: said with its count before it starts (the run sets them aside
// one by one), and any line on how far it got counts across all of them.
TEST_F(SharedDestinationTest, PartMadeChunksOfEachDestinationAreRemovedAsOneCountedRemoval) {
  const std::string scenario = Scenario("plain.json", {});
  HostRun first;
  Run(scenario, "many", &first);
  ASSERT_EQ(0, first.exitCode);
  const size_t kMany = 1100;
  for (int copy : {2, 3}) PlantPartMade(copy, kMany);
  const HostRun r = RunHost(scenario, m_base + "/many", 300);
  ASSERT_EQ(0, r.exitCode) << r.output;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Removing   :", 0) == 0) {
      EXPECT_FALSE(Has(line, " of 1 entry")) << line;
      EXPECT_FALSE(Has(line, "/CHUNK_")) << "a removal of a chunk folder of its own: " << line;
    }
  for (int copy : {2, 3}) {
    const std::string head =
        "Removing   : what this run replaced in " + earlier_run::fs::canonical(Dest(copy)).string() + ": ";
    // Its count line: on a busy machine lines on how far the listing got
    // ("listing, N entries so far") may come before it.
    size_t at = r.output.find("\n" + head);
    while (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(r.output[at + 1 + head.size()])))
      at = r.output.find("\n" + head, at + 1);
    ASSERT_NE(std::string::npos, at) << r.output;
    // The folders, their part files and the record the run writes anew.
    const std::string total = r.output.substr(at + 1 + head.size(), r.output.find('\n', at + 1) - at - 1 - head.size());
    ASSERT_EQ(total.size() - 8, total.find(" entries")) << total;
    EXPECT_GE(std::stoul(total), kMany + kMany / 2) << total;
    EXPECT_LT(at, r.output.find("Removed    : " + Chunks(kMany) + " the earlier run left part-made in " +
                                Dest(copy) + "\n"))
        << r.output;
    std::istringstream said(r.output);
    for (std::string line; std::getline(said, line);) {
      if (line.compare(0, head.size(), head) == 0 && Has(line, " removed")) {
        EXPECT_TRUE(Has(line, " of " + total + " removed")) << line;
      }
    }
    EXPECT_FALSE(earlier_run::fs::exists(Dest(copy) + "/V_1000" + std::to_string(copy) + "/CHUNK_800000"));
  }
}

// A folder inside a work folder belongs to that work folder alone: a run of
// another work folder that would add chunks to W1's copy folder (which W1's
// next run empties), generate into it over W1's source chunks, or make its
// work folder in it, is refused in its plan, whether W1's run runs or not; as
// is one whose mount path or work folder is W1 or holds it. W1 stays byte
// for byte, and each refused run's work folder is not left behind. W1 runs
// on, and so does a run whose absolute mount path holds its own work folder,
// unless another copy's mount path lies in that work folder.
TEST_F(SharedDestinationTest, NoRunUsesAFolderInsideAnotherWorkFolderNorOneThatHoldsIt) {
  const std::string area = m_base + "/area";
  const std::string w1 = area + "/W1";
  const std::string w2 = m_base + "/W2";
  earlier_run::fs::create_directories(area);
  const std::string plain = m_base + "/plain.json";
  std::ofstream(plain) << Example("auxcopy.json").dump(2);
  auto into = [&](const std::string& name, std::vector<earlier_run::Edit> edits) {
    const std::string path = m_base + "/" + name;
    std::ofstream(path) << Edited(Example("auxcopy.json"), edits).dump(2);
    return path;
  };
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  HostRun r = RunHost(plain, w1, 120);
  ASSERT_EQ(0, r.exitCode) << r.output;
  const std::string real = earlier_run::fs::canonical(w1).string();
  const std::string kept = " (it keeps " + real + "/.zr-ods-host-id)";
  struct Case {
    std::string scenario, work, says;
  };
  const std::vector<Case> cases = {
      {into("secondary.json", {{"/copies/1/mountPath", quoted(w1 + "/mp-secondary")}}), w2,
       "copies[1].mountPath " + w1 + "/mp-secondary: it lies in the work folder " + real + kept},
      {into("primary.json", {{"/copies/0/mountPath", quoted(w1 + "/mp-primary")}, {"/data/generate/seed", "7"}}), w2,
       "copies[0].mountPath " + w1 + "/mp-primary: it lies in the work folder " + real + kept},
      {plain, w1 + "/mp-offsite/w2", "--work " + w1 + "/mp-offsite/w2: it lies in the work folder " + real + kept},
      {into("w1.json", {{"/copies/2/mountPath", quoted(w1)}}), w2,
       "copies[2].mountPath " + w1 + ": it is the work folder " + real + kept},
      {into("above.json", {{"/copies/1/mountPath", quoted(area)}}), w2,
       "copies[1].mountPath " + area + ": it holds the work folder " + real + kept},
      {plain, area, "--work " + area + ": it holds the work folder " + real + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const auto before = ListTree(m_base);
    r = RunHost(c.scenario, c.work, 120);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, c.says)) << r.output;
    EXPECT_FALSE(Has(r.output, "SubmitJob")) << r.output;
    EXPECT_EQ("", earlier_run::Changes(before, ListTree(m_base))) << r.output;
  }

  // A work folder moved into W1's copy folder: W1's run is refused until it
  // is moved out again.
  r = RunHost(plain, m_base + "/W3", 120);
  ASSERT_EQ(0, r.exitCode) << r.output;
  earlier_run::fs::rename(m_base + "/W3", w1 + "/mp-offsite/W3");
  const auto before = ListTree(m_base);
  r = RunHost(plain, w1, 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "--work " + w1 + ": it holds the work folder " + real + "/mp-offsite/W3 (it keeps"))
      << r.output;
  EXPECT_EQ("", earlier_run::Changes(before, ListTree(m_base))) << r.output;
  earlier_run::fs::rename(w1 + "/mp-offsite/W3", m_base + "/W3");
  r = RunHost(plain, w1, 120);
  EXPECT_EQ(0, r.exitCode) << r.output;

  // The run's own work folder inside its absolute mount path.
  const std::string library = m_base + "/library";
  earlier_run::fs::create_directories(library);
  const std::string own = m_base + "/own.json";
  std::ofstream(own) << Edited(Example("ddbverf-phase3.json"), {{"/copies/0/mountPath", quoted(library)}}).dump(2);
  for (int run = 0; run < 2; ++run) {
    r = RunHost(own, library + "/w", 120);
    EXPECT_EQ(0, r.exitCode) << r.output;
  }
  // Unless another copy's mount path lies in that work folder, as a relative one does: the two copies'
  // folders lie one inside the other.
  const std::string mixed = m_base + "/mixed.json";
  std::ofstream(mixed) << Edited(Example("auxcopy.json"), {{"/copies/1/mountPath", quoted(library)}}).dump(2);
  const auto unchanged = ListTree(m_base);
  r = RunHost(mixed, library + "/w", 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "copies[0].mountPath and copies[1].mountPath (copies 1 and 2) have mount paths " +
                                library + "/w/mp-primary and " + library + ", which share a folder"))
      << r.output;
  EXPECT_EQ("", earlier_run::Changes(unchanged, ListTree(m_base))) << r.output;
}

// A destination's volume folder that is a link would lead the copy's chunks
// out of its folder: the run is refused before it writes, naming the key, and
// what the link leads to stays as it was. An empty chunk folder there takes
// its id but is no chunk the copy held.
TEST_F(SharedDestinationTest, AVolumeFolderThatIsALinkIsRefusedAndAnEmptyChunkFolderIsNoChunk) {
  const std::string elsewhere = m_base + "/elsewhere";
  earlier_run::fs::create_directories(elsewhere);
  earlier_run::fs::create_directories(Dest(2));
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (Dest(2) + "/V_10002").c_str()));
  const std::string scenario = Scenario("linked.json", {});
  HostRun r = RunHost(scenario, m_base + "/w1", 120);
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "copies[1].mountPath")) << r.output;
  EXPECT_TRUE(Has(r.output, "is a link")) << r.output;
  EXPECT_TRUE(earlier_run::fs::is_empty(elsewhere));

  earlier_run::fs::remove(Dest(2) + "/V_10002");
  earlier_run::fs::create_directories(Dest(2) + "/V_10002/CHUNK_900000");
  r = RunHost(scenario, m_base + "/w1", 120);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_FALSE(Has(r.output, "beside")) << r.output;
  EXPECT_TRUE(earlier_run::fs::is_empty(Dest(2) + "/V_10002/CHUNK_900000"));
}

}  // namespace
