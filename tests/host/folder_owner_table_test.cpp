// The rule of who made what stands where a run writes, as one table: for
// each folder kind the host writes in or removes from, and each maker of
// what stands there, what a run does. docs/work-folders.md holds the same
// table; a test reads it from there, so the two never say different things.
// Each cell plants what stands there (no mounts: what a moved disk carries is
// planted as it lands), runs the host once, and checks the exit status, the
// line that tells it, and that what the run must leave stays byte for byte.
#include <fstream>
#include <functional>

#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

const char* const kRows[] = {"a relative mount path",         "an absolute source", "an absolute destination",
                             "a store on an absolute mount path", "a kept store",
                             "a set-aside at a mount path's root", "the work folder itself"};
const char* const kColumns[] = {"this run", "an earlier run of this work folder", "another work folder",
                                "no record: a person", "no record: a work folder whose disk was moved"};

std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// What a cell plants, and what the run must then show.
struct Planted {
  nlohmann::json doc;     // the scenario the run runs
  std::string work;       // its work folder
  std::string line;       // a line, or part of one, the run prints
  std::string kept;       // a folder that stays byte for byte (empty: none)
  std::string made = "";  // a path that stands after the run (empty: none)
  std::string gone = "";  // a path that no longer stands after the run
};

class FolderOwnerTable;

struct Cell {
  const char* row;
  const char* column;
  const char* does;  // as the docs' table says it
  int exitCode;
  std::function<Planted(FolderOwnerTable*)> plant;
  // A second case the cell's words cover, walked the same way in a scratch
  // folder emptied first (none: the cell has one).
  std::function<Planted(FolderOwnerTable*)> also = nullptr;
};

class FolderOwnerTable : public ScratchTest {
 public:
  using ScratchTest::m_base;  // the cells plant under it
  // The work folder of the run a cell checks, and another work folder.
  std::string W() const { return m_base + "/w"; }
  std::string W2() const { return m_base + "/w2"; }
  std::string Real(const std::string& path) const { return fs::canonical(path).string(); }

  // Runs `doc` in `work`; the run must succeed (a run that plants).
  void Earlier(const nlohmann::json& doc, const std::string& work) {
    const HostRun r = Run(doc, work);
    ASSERT_EQ(0, r.exitCode) << r.output;
  }
  HostRun Run(const nlohmann::json& doc, const std::string& work) {
    const std::string path = m_base + "/" + std::to_string(++m_scenarios) + ".json";
    std::ofstream(path) << doc.dump(2);
    return Host({"run", path, "--work", work, "--lib", kLib});
  }

  // An auxiliary copy of generated data; `source` and `destination`, when
  // given, are the mount paths of its source and its first destination.
  static nlohmann::json Aux(const std::string& source = "", const std::string& destination = "") {
    std::vector<Edit> edits = {{"/data/generate/chunksPerStream", "2"}};
    if (!source.empty()) edits.push_back({"/copies/0/mountPath", Quoted(source)});
    if (!destination.empty()) edits.push_back({"/copies/1/mountPath", Quoted(destination)});
    return Edited(Example("auxcopy.json"), edits);
  }
  // A deduplicated store on `folder` (relative: in the work folder).
  static nlohmann::json Store(const std::string& folder, bool keep) {
    return Edited(Example("kept-store-1-reconstruction.json"),
                  {{"/copies/0/mountPath", Quoted(folder)}, {"/data/dedupStore/keep", keep ? "true" : "false"}});
  }

  // A work folder at `path` as its first run leaves its id (ending in
  // `last`), and nothing else.
  static void PlantWorkFolder(const std::string& path, char last) {
    fs::create_directories(path);
    std::ofstream(path + "/.zr-ods-host-id") << "zr-ods-host work folder id w" << std::string(31, '0') << last << "\n";
  }
  // What a run of W2, killed while it had set aside what a disk on its
  // relative mount path held, left at that disk's root; the disk is now
  // mounted at `folder`. The note kept in the set-aside names W2.
  void PlantMovedAside(const std::string& folder) {
    PlantWorkFolder(W2(), '2');
    const std::string aside = folder + "/.zr-ods-host-aside";
    fs::create_directories(aside + "/1/CHUNK_10001");
    std::ofstream(aside + "/1/CHUNK_10001/CHUNK_DATA") << "W2's only copy of its data";
    std::ofstream(aside + "/.zr-ods-host-unfinished")
        << "The next run of zr-ods-host in this work folder puts this folder back as it was:\n"
        << Real(W2()) << "\nwork folder id " << KeptId(W2()) << "\n";
    fs::permissions(aside, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The mark of a killed run of the work folder `work` in `folder`.
  void PlantMark(const std::string& folder, const std::string& work) {
    std::ofstream(folder + "/.zr-ods-host-unfinished")
        << "The next run of zr-ods-host in this work folder puts this folder back as it was:\n"
        << Real(work) << "\nwork folder id " << KeptId(work) << "\n";
  }
  // The journal of a run of W killed before its job, after it had set the
  // chunk folder `chunk` of the absolute mount path `folder` aside at the
  // folder's root (as under another mount than W's).
  void PlantKilledRun(const std::string& folder, const std::string& chunk) {
    PlantWorkFolder(W(), '1');
    const std::string aside = folder + "/.zr-ods-host-aside";
    fs::create_directories(aside + "/1");
    std::ofstream(aside + "/1/CHUNK_DATA") << "what W's killed run set aside";
    fs::permissions(aside, fs::perms::owner_all, fs::perm_options::replace);
    PlantMark(folder, W());
    const std::string own = W() + "/.zr-ods-host-aside";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    std::string journal;
    const auto record = [&](const std::string& verb, const std::string& path, const std::string& arg) {
      journal += verb + '\0' + path + '\0' + arg + '\0';
    };
    const std::string real = Real(folder);
    record("work-id", ".", KeptId(W()));
    record("mark", real, "");
    record("marked", real, "");
    record("folder", real + "/.zr-ods-host-aside", "");
    record("move", real + "/" + chunk, real + "/.zr-ods-host-aside/1");
    std::ofstream(own + "/journal", std::ios::binary) << journal;
    fs::permissions(own + "/journal", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  // A store W2 generated on the absolute folder `s`, copied by hand without
  // its record, with a person's notes in one chunk folder.
  void PlantStoreCopiedByHand(const std::string& s) {
    Earlier(Store(s, false), W2());
    fs::remove(s + "/.zr-ods-host-output");
    const fs::path chunk = *fs::directory_iterator(s + "/V_11");
    std::ofstream(chunk / "notes.txt") << "a person's notes";
  }
  // W2's store on its relative mount path, that disk now mounted at `s`.
  void PlantMovedStore(const std::string& s) {
    Earlier(Store("mp-dedup", false), W2());
    fs::rename(W2() + "/mp-dedup", s);
  }

  // The absolute destination of the row that names one: outside the work
  // folder, or inside it when `m_destInside`.
  std::string D() const { return m_destInside ? W() + "/absdest" : m_base + "/D"; }

  std::string m_shm;  // a folder under another mount than the work folder's, when one is needed
  bool m_destInside = false;
  int m_scenarios = 0;

 protected:
  void TearDown() override {
    std::error_code ec;
    if (!m_shm.empty()) fs::remove_all(m_shm, ec);
    ScratchTest::TearDown();
  }
};

const std::string kSucceeded = "Result     : job succeeded";
const char kUnnamed[] = "named by no record of zr-ods-host";

std::vector<Cell> Cells() {
  using T = FolderOwnerTable;
  return {
      // A relative mount path: mp-primary in the work folder.
      {kRows[0], kColumns[0], "writes it, marked `.zr-ods-host`", 0,
       [](T* t) { return Planted{T::Aux(), t->W(), kSucceeded, "", t->W() + "/mp-primary/.zr-ods-host"}; }},
      {kRows[0], kColumns[1], "empties it (marked) and writes afresh", 0,
       [](T* t) {
         // A chunk folder an earlier run made that this run does not write.
         t->Earlier(T::Aux(), t->W());
         const std::string stale = t->W() + "/mp-primary/V_101/CHUNK_10099";
         fs::create_directories(stale);
         std::ofstream(stale + "/CHUNK_DATA") << "gone with the folder";
         return Planted{T::Aux(), t->W(), kSucceeded, "", t->W() + "/mp-primary/.zr-ods-host", stale};
       }},
      {kRows[0], kColumns[2], "refuses (a mount path holding a work folder)", 2,
       [](T* t) {
         t->Earlier(T::Aux(), t->W());
         T::PlantWorkFolder(t->W() + "/mp-primary/w2", '3');
         return Planted{T::Aux(), t->W(), ": it holds the work folder " + t->Real(t->W() + "/mp-primary/w2"), t->W()};
       }},
      {kRows[0], kColumns[3], "refuses (holds files it did not make)", 2,
       [](T* t) {
         // In the folder an earlier run made and marked: the marker tells
         // who made the folder, not who put what in it since.
         t->Earlier(T::Aux(), t->W());
         std::ofstream(t->W() + "/mp-primary/V_101/CHUNK_10001/notes.txt") << "a person's notes";
         return Planted{T::Aux(), t->W(),
                        "mp-primary holds files that zr-ods-host did not make (the first: V_101/CHUNK_10001/notes.txt)",
                        t->W()};
       }},
      {kRows[0], kColumns[4],
       "refuses (a set-aside at its root that no journal of this work folder claims, or a marker `.zr-ods-host` "
       "naming another work folder)",
       2,
       [](T* t) {
         t->Earlier(T::Aux(), t->W());
         t->PlantMovedAside(t->W() + "/mp-primary");
         return Planted{T::Aux(), t->W(),
                        "mount the disk that holds it back where the work folder " + t->Real(t->W2()), t->W()};
       },
       [](T* t) {
         // The disk of W2's relative mount path, as W2's run left it, now
         // mounted on W's: no set-aside, only W2's marker tells whose it is.
         t->Earlier(T::Aux(), t->W());
         t->Earlier(T::Aux(), t->W2());
         fs::remove_all(t->W() + "/mp-primary");
         fs::rename(t->W2() + "/mp-primary", t->W() + "/mp-primary");
         return Planted{T::Aux(), t->W(),
                        "mp-primary holds " + t->W() + "/mp-primary/.zr-ods-host, the marker of the work folder " +
                            t->Real(t->W2()) + " (known by its id " + KeptId(t->W2()) + ")",
                        t->W()};
       }},
      // An absolute source: data.generate into S.
      {kRows[1], kColumns[0], "generates, recorded as this work folder's", 0,
       [](T* t) { return Planted{T::Aux(t->m_base + "/S"), t->W(), kSucceeded, "", t->m_base + "/S/.zr-ods-host-output"}; }},
      {kRows[1], kColumns[1], "replaces its own chunk folders", 0,
       [](T* t) {
         t->Earlier(T::Aux(t->m_base + "/S"), t->W());
         return Planted{T::Aux(t->m_base + "/S"), t->W(), kSucceeded, ""};
       }},
      {kRows[1], kColumns[2], "refuses (the record gives them to it)", 2,
       [](T* t) {
         t->Earlier(T::Aux(t->m_base + "/S"), t->W2());
         return Planted{T::Aux(t->m_base + "/S"), t->W(), "are the output of a run in the work folder " + t->Real(t->W2()),
                        t->m_base + "/S"};
       }},
      {kRows[1], kColumns[3], "refuses (no record names the chunk folder)", 2,
       [](T* t) {
         const std::string s = t->m_base + "/S";
         fs::create_directories(s + "/V_101/CHUNK_10001");
         std::ofstream(s + "/V_101/CHUNK_10001/CHUNK_DATA") << "a person's data";
         std::ofstream(s + "/notes.txt") << "a person's notes";
         return Planted{T::Aux(s), t->W(),
                        "data.generate (copies[0].mountPath) " + s + ": V_101/CHUNK_10001 there is " + kUnnamed, s};
       }},
      {kRows[1], kColumns[4], "refuses (chunk folders brought without their record)", 2,
       [](T* t) {
         const std::string s = t->m_base + "/S";
         t->Earlier(T::Aux(), t->W2());
         fs::rename(t->W2() + "/mp-primary", s);
         return Planted{T::Aux(s), t->W(), s + ": 4 entries there (V_101/CHUNK_10001, V_101/CHUNK_10002, "
                                                "V_102/CHUNK_20001 and 1 more) are " + kUnnamed, s};
       }},
      // An absolute destination: copy 2 stores its chunks in D (outside the
      // work folder, or given as an absolute path inside it: both are judged
      // by the record kept there).
      {kRows[2], kColumns[0], "stores its chunks beside, recorded", 0,
       [](T* t) { return Planted{T::Aux("", t->D()), t->W(), kSucceeded, "", t->D() + "/.zr-ods-host-output"}; }},
      {kRows[2], kColumns[1], "keeps them, stores beside", 0,
       [](T* t) {
         t->Earlier(T::Aux("", t->D()), t->W());
         return Planted{T::Aux("", t->D()), t->W(), kSucceeded, t->D() + "/V_10002/CHUNK_900000"};
       }},
      {kRows[2], kColumns[2], "keeps them, stores beside", 0,
       [](T* t) {
         // W2's whole chunks, and one its stopped copy left part-made there,
         // recorded as W2's as its copy made it.
         t->Earlier(T::Aux("", t->D()), t->W2());
         const std::string part = t->D() + "/V_10002/CHUNK_900010";
         fs::create_directories(part);
         std::ofstream(part + "/CHUNK_DATA.part") << "W2's chunk, part-made";
         std::ofstream(t->D() + "/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_900010\n";
         return Planted{T::Aux("", t->D()), t->W(), kSucceeded, part, t->D() + "/V_10002/CHUNK_900000/CHUNK_DATA"};
       }},
      {kRows[2], kColumns[3], "keeps it, stores beside", 0,
       [](T* t) {
         // A person's chunk folder, named and filled as a stopped copy
         // leaves one, with the person's notes beside.
         const std::string chunk = t->D() + "/V_10002/CHUNK_900000";
         fs::create_directories(chunk);
         std::ofstream(chunk + "/CHUNK_DATA.part") << "a person's data";
         std::ofstream(chunk + "/notes.txt") << "a person's notes";
         return Planted{T::Aux("", t->D()), t->W(), kSucceeded, chunk};
       }},
      {kRows[2], kColumns[4], "keeps it (a part-made chunk of no record stays)", 0,
       [](T* t) {
         const std::string chunk = t->D() + "/V_10002/CHUNK_900000";
         fs::create_directories(chunk);
         std::ofstream(chunk + "/CHUNK_DATA.part") << "another work folder's chunk, part-made";
         return Planted{T::Aux("", t->D()), t->W(), kSucceeded, chunk};
       }},
      // A store generated afresh on the absolute folder S.
      {kRows[3], kColumns[0], "generates, recorded", 0,
       [](T* t) {
         return Planted{T::Store(t->m_base + "/S", false), t->W(), "Store      : 5 generated", "",
                        t->m_base + "/S/.zr-ods-host-output"};
       }},
      {kRows[3], kColumns[1], "generates afresh over its own", 0,
       [](T* t) {
         t->Earlier(T::Store(t->m_base + "/S", false), t->W());
         return Planted{T::Store(t->m_base + "/S", false), t->W(), "Store      : 5 generated", ""};
       }},
      {kRows[3], kColumns[2], "refuses (the record gives the store to it)", 2,
       [](T* t) {
         t->Earlier(T::Store(t->m_base + "/S", false), t->W2());
         return Planted{T::Store(t->m_base + "/S", false), t->W(),
                        "holds a store that a run in the work folder " + t->Real(t->W2()) + " generated", t->m_base + "/S"};
       }},
      {kRows[3], kColumns[3], "refuses (a store no record names)", 2,
       [](T* t) {
         t->PlantStoreCopiedByHand(t->m_base + "/S");
         return Planted{T::Store(t->m_base + "/S", false), t->W(), kUnnamed, t->m_base + "/S"};
       }},
      {kRows[3], kColumns[4], "refuses (a store brought without its record)", 2,
       [](T* t) {
         t->PlantMovedStore(t->m_base + "/S");
         return Planted{T::Store(t->m_base + "/S", false), t->W(), kUnnamed, t->m_base + "/S"};
       }},
      // A kept store on the absolute folder S.
      {kRows[4], kColumns[0], "generates it when none stands", 0,
       [](T* t) {
         return Planted{T::Store(t->m_base + "/S", true), t->W(), "Store      : 5 generated", "",
                        t->m_base + "/S/.zr-ods-store"};
       }},
      {kRows[4], kColumns[1], "keeps it", 0,
       [](T* t) {
         t->Earlier(T::Store(t->m_base + "/S", true), t->W());
         return Planted{T::Store(t->m_base + "/S", true), t->W(), "Store      : 5 kept as an earlier run left it", ""};
       }},
      {kRows[4], kColumns[2], "refuses (neither kept nor generated over)", 2,
       [](T* t) {
         t->Earlier(T::Store(t->m_base + "/S", true), t->W2());
         return Planted{T::Store(t->m_base + "/S", true), t->W(),
                        "holds a store that a run in the work folder " + t->Real(t->W2()) + " generated", t->m_base + "/S"};
       }},
      {kRows[4], kColumns[3], "refuses (a store no record names)", 2,
       [](T* t) {
         // A store this work folder keeps, whose record is gone: what stands
         // there may be a person's copy, whatever W's database says.
         const std::string s = t->m_base + "/S";
         t->Earlier(T::Store(s, true), t->W());
         fs::remove(s + "/.zr-ods-host-output");
         std::ofstream(s + "/notes.txt") << "a person's notes";
         return Planted{T::Store(s, true), t->W(), s + "/.zr-ods-store is " + kUnnamed, s};
       }},
      {kRows[4], kColumns[4], "refuses (a store brought without its record)", 2,
       [](T* t) {
         t->PlantMovedStore(t->m_base + "/S");
         return Planted{T::Store(t->m_base + "/S", true), t->W(), kUnnamed, t->m_base + "/S"};
       }},
      // A set-aside at the root of the absolute mount path S.
      {kRows[5], kColumns[0], "removes it once the service accepts its job", 0,
       [](T* t) {
         // Under another mount than the work folder: what the run replaces
         // there is set aside at the folder's root.
         t->m_shm = "/dev/shm/zr-owner-table-" + std::to_string(::getpid());
         const std::string s = t->m_shm + "/S";
         t->Earlier(T::Aux(s), t->W());
         return Planted{T::Aux(s), t->W(), kSucceeded, "", s + "/V_101/CHUNK_10001/CHUNK_DATA", s + "/.zr-ods-host-aside"};
       }},
      {kRows[5], kColumns[1], "puts it back (its journal claims it)", 0,
       [](T* t) {
         const std::string s = t->m_base + "/S";
         fs::create_directories(s + "/V_101");
         t->PlantKilledRun(s, "V_101/CHUNK_10001");
         return Planted{T::Aux(), t->W(), "put back 1 entry it had set aside, in " + t->Real(s) + "/V_101", "",
                        s + "/V_101/CHUNK_10001/CHUNK_DATA", s + "/.zr-ods-host-aside"};
       }},
      {kRows[5], kColumns[2], "refuses (its mark names that work folder)", 2,
       [](T* t) {
         const std::string s = t->m_base + "/S";
         T::PlantWorkFolder(t->W2(), '2');
         fs::create_directories(s + "/.zr-ods-host-aside/1");
         std::ofstream(s + "/.zr-ods-host-aside/1/CHUNK_DATA") << "W2's killed run set it aside";
         t->PlantMark(s, t->W2());
         return Planted{T::Aux(s), t->W(), "run zr-ods-host in " + t->Real(t->W2()) + " first", s};
       }},
      {kRows[5], kColumns[3], "refuses (no mark claims it)", 2,
       [](T* t) {
         const std::string s = t->m_base + "/S";
         fs::create_directories(s + "/.zr-ods-host-aside");
         std::ofstream(s + "/.zr-ods-host-aside/notes.txt") << "a person's notes";
         return Planted{T::Aux(s), t->W(), "no mark of a run claims it", s};
       }},
      {kRows[5], kColumns[4], "refuses (names that work folder: mount the disk back)", 2,
       [](T* t) {
         const std::string s = t->m_base + "/S";
         t->PlantMovedAside(s);
         return Planted{T::Aux(s), t->W(), "mount the disk that holds it back where the work folder " + t->Real(t->W2()),
                        s};
       }},
      // The work folder itself.
      {kRows[6], kColumns[0], "writes its own entries", 0,
       [](T* t) { return Planted{T::Aux(), t->W(), kSucceeded, "", t->W() + "/registry.ini"}; }},
      {kRows[6], kColumns[1], "replaces its own entries", 0,
       [](T* t) {
         t->Earlier(T::Aux(), t->W());
         return Planted{T::Aux(), t->W(), kSucceeded, "", t->W() + "/registry.ini"};
       }},
      {kRows[6], kColumns[2], "refuses (it holds that work folder)", 2,
       [](T* t) {
         T::PlantWorkFolder(t->W() + "/sub/w2", '3');
         return Planted{T::Aux(), t->W(), ": it holds the work folder " + t->Real(t->W() + "/sub/w2"), t->W()};
       }},
      {kRows[6], kColumns[3], "refuses (a `registry.ini` it did not write)", 2,
       [](T* t) {
         fs::create_directories(t->W());
         std::ofstream(t->W() + "/registry.ini") << "[Person]\nsetting=1\n";
         return Planted{T::Aux(), t->W(), "registry.ini holds what zr-ods-host did not write there", t->W()};
       }},
      {kRows[6], kColumns[4], "refuses (a set-aside no journal of it claims, in it or above it)", 2,
       [](T* t) {
         // The disk of W2's relative mount path, mounted at M, and M named as
         // a work folder, as a refusal of a run into M/sub once advised.
         const std::string m = t->m_base + "/M";
         t->PlantMovedAside(m);
         return Planted{T::Aux(), m,
                        "no journal of this work folder claims it: it is not this work folder's, and nothing in it was "
                        "acted on; it is what a run in the work folder " + t->Real(t->W2()),
                        m};
       },
       [](T* t) {
         // The same, with an empty journal beside (damaged, or made by
         // hand): a journal that records nothing claims nothing.
         const std::string m = t->m_base + "/M";
         t->PlantMovedAside(m);
         const std::string journal = m + "/.zr-ods-host-aside/journal";
         std::ofstream{journal};
         fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         return Planted{T::Aux(), m,
                        "no journal of this work folder claims it: it is not this work folder's, and nothing in it was "
                        "acted on; it is what a run in the work folder " + t->Real(t->W2()),
                        m};
       }},
  };
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.row << " / " << cell.column; }

class FolderOwnerCellTest : public FolderOwnerTable, public ::testing::WithParamInterface<Cell> {
 protected:
  // Plants what the cell says stands there, runs the host once, and checks
  // what the run must show.
  void RunsAsTheCellSays() {
    const Cell& cell = GetParam();
    SCOPED_TRACE(std::string(cell.row) + " / " + cell.column + ": " + cell.does);
    RunsAsPlanted(cell, cell.plant);
    if (!cell.also || HasFatalFailure()) return;
    SCOPED_TRACE("its second case");
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(m_base))
      if (e.path().filename() != "cwd") fs::remove_all(e.path(), ec);
    RunsAsPlanted(cell, cell.also);
  }
  void RunsAsPlanted(const Cell& cell, const std::function<Planted(FolderOwnerTable*)>& plant) {
    const Planted p = plant(this);
    if (HasFatalFailure()) return;
    const auto before = p.kept.empty() ? std::map<std::string, std::string>() : ListTree(p.kept);
    const HostRun r = Run(p.doc, p.work);
    EXPECT_EQ(cell.exitCode, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(p.line)) << p.line << "\n" << r.output;
    if (cell.exitCode == 2) {
      EXPECT_EQ(std::string::npos, r.output.find("Result     :")) << r.output;
    }
    if (!p.kept.empty()) {
      EXPECT_EQ("", Changes(before, ListTree(p.kept)));
    }
    if (!p.made.empty()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(p.made))) << p.made;
    }
    if (!p.gone.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p.gone))) << p.gone;
    }
  }
};

TEST_P(FolderOwnerCellTest, DoesWhatTheTableSays) { RunsAsTheCellSays(); }

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  std::string name;
  for (const char* part : {info.param.row, " ", info.param.column})
    for (const char* c = part; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cells, FolderOwnerCellTest, ::testing::ValuesIn(Cells()), CellName);

// The cells of an absolute destination once more, with the destination
// given as an absolute path that leads inside the work folder: no marker
// makes it the work folder's, so it is judged by its record as one outside.
class DestinationInsideTheWorkFolderTest : public FolderOwnerCellTest {
 public:
  DestinationInsideTheWorkFolderTest() { m_destInside = true; }
};

TEST_P(DestinationInsideTheWorkFolderTest, DoesWhatTheTableSays) { RunsAsTheCellSays(); }

std::vector<Cell> DestinationCells() {
  std::vector<Cell> row;
  for (const Cell& c : Cells())
    if (std::string(c.row) == kRows[2]) row.push_back(c);
  return row;
}

INSTANTIATE_TEST_SUITE_P(Cells, DestinationInsideTheWorkFolderTest, ::testing::ValuesIn(DestinationCells()), CellName);

// A disk of W2's relative mount path, killed while its content was set
// aside, now mounted at M: a run into M/sub is refused, and its advice is the
// one step that puts the set-aside back (mount the disk back, run in W2), not
// a run in M, which would take the set-aside for its own; a run in M is
// refused the same way. M stays byte for byte through both.
TEST_F(FolderOwnerTable, AdviceAboveAMovedDisksSetAsideNamesItsWorkFolder) {
  const std::string m = m_base + "/M";
  PlantMovedAside(m);
  const auto before = ListTree(m);
  const HostRun below = Run(Aux(m + "/sub"), W());
  EXPECT_EQ(2, below.exitCode) << below.output;
  EXPECT_NE(std::string::npos, below.output.find("it is what a run in the work folder " + Real(W2()) +
                                                 " (known by its id " + KeptId(W2()) + ") set aside"))
      << below.output;
  EXPECT_NE(std::string::npos, below.output.find("mount the disk that holds it back where the work folder " +
                                                 Real(W2())))
      << below.output;
  EXPECT_EQ(std::string::npos, below.output.find("run zr-ods-host with the work folder " + m)) << below.output;
  const HostRun in = Run(Aux(), m);
  EXPECT_EQ(2, in.exitCode) << in.output;
  EXPECT_EQ(std::string::npos, in.output.find("Recovered")) << in.output;
  EXPECT_EQ("", Changes(before, ListTree(m)));
}

// The same disk at M, and a work folder named inside M: new, or a folder a
// person made there, one level down or more. The run is refused before it
// makes or writes anything (a work folder made there would sit on W2's disk
// and refuse W2's own run once the disk is back), naming the set-aside and
// whose it is, with the one step that puts it back; M stays byte for byte.
TEST_F(FolderOwnerTable, AWorkFolderInsideAMovedDisksSetAsideIsRefused) {
  const std::string m = m_base + "/M";
  PlantMovedAside(m);
  struct Case {
    const char* name;
    std::string work;
    std::string standing;  // a folder a person made before the run (empty: none)
  };
  const Case cases[] = {{"a new folder", m + "/sub", ""},
                        {"a person's empty folder", m + "/empty", m + "/empty"},
                        {"a new folder deeper down", m + "/a/b", m + "/a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.standing.empty()) fs::create_directories(c.standing);
    const auto before = ListTree(m);
    const HostRun r = Run(Aux(), c.work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("--work " + c.work + ": it lies in " + Real(m) + ", where a run"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("(" + Real(m) + "/.zr-ods-host-aside)")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("it is what a run in the work folder " + Real(W2()) +
                                               " (known by its id " + KeptId(W2()) + ") set aside"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("mount the disk that holds it back where the work folder " +
                                               Real(W2())))
        << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Scenario   :")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(m)));
  }
}

// The marker `.zr-ods-host` of a relative mount path tells that a run of this
// work folder made the folder, so that the next one may empty it: a folder
// copied (cp -a), or a disk moved, from another work folder's mount path
// brings that work folder's marker, which is refused (status 2, naming it)
// and the work folder stays byte for byte. A marker as older hosts wrote it
// names no work folder: it is taken as this one's only where the work
// folder had runs before (its id older than the run, or, from before ids, a
// registry file a run wrote), which rewrites it naming the work folder.
TEST_F(FolderOwnerTable, OnlyAMarkerMadeForThisWorkFolderLetsARunEmptyTheFolder) {
  const std::string nameless = "Made by zr-ods-host, which empties it before each run.\n";
  // Rewrites the markers of `work`'s mount paths as older hosts wrote them.
  const auto olderHost = [&](const std::string& work) {
    for (const fs::directory_entry& e : fs::directory_iterator(work))
      if (fs::exists(e.path() / ".zr-ods-host")) std::ofstream(e.path() / ".zr-ods-host") << nameless;
  };
  struct Case {
    const char* name;
    std::function<void(FolderOwnerTable*)> plant;  // what stands in W (and W2) before the run in W
    int exitCode;
    std::function<std::string(FolderOwnerTable*)> line;
  };
  const Case cases[] = {
      {"a copy (cp -a) of another work folder's mount path in a work folder's first run",
       [](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W2());
         fs::create_directories(t->W());
         ASSERT_EQ(0, std::system(("cp -a " + t->W2() + "/mp-primary " + t->W() + "/mp-primary").c_str()));
       },
       2,
       [](FolderOwnerTable* t) {
         return "the marker of the work folder " + t->Real(t->W2()) + " (known by its id " + KeptId(t->W2()) +
                "), not of " + t->W();
       }},
      {"a copy (cp -a) of an older host's mount path in a work folder's first run",
       [&](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W2());
         olderHost(t->W2());
         fs::create_directories(t->W());
         ASSERT_EQ(0, std::system(("cp -a " + t->W2() + "/mp-primary " + t->W() + "/mp-primary").c_str()));
       },
       2,
       [](FolderOwnerTable* t) {
         return "a marker zr-ods-host wrote before markers named their work folder, and the work folder " + t->W() +
                " had no run before this one";
       }},
      {"an older host's disk, moved without a set-aside, in a work folder's first run",
       [&](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W2());
         olderHost(t->W2());
         fs::create_directories(t->W());
         fs::rename(t->W2() + "/mp-primary", t->W() + "/mp-primary");
       },
       2, [](FolderOwnerTable*) { return std::string("moved, here from another work folder's mount path"); }},
      {"a marker of text zr-ods-host does not write",
       [](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W());
         std::ofstream(t->W() + "/mp-primary/.zr-ods-host") << "mine\n";
       },
       2, [](FolderOwnerTable*) { return std::string("which is not a marker zr-ods-host wrote"); }},
      {"its own markers, the work folder moved since",
       [](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W2());
         fs::rename(t->W2(), t->W());
       },
       0, [](FolderOwnerTable*) { return kSucceeded; }},
      {"its own markers, its id file removed since (the run makes a new id)",
       [](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W());
         fs::remove(t->W() + "/.zr-ods-host-id");
       },
       0, [](FolderOwnerTable*) { return kSucceeded; }},
      {"a copy (cp -a) of another work folder's mount path, the id file removed since",
       [](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W2());
         t->Earlier(Aux(), t->W());
         fs::remove_all(t->W() + "/mp-primary");
         ASSERT_EQ(0, std::system(("cp -a " + t->W2() + "/mp-primary " + t->W() + "/mp-primary").c_str()));
         fs::remove(t->W() + "/.zr-ods-host-id");
       },
       2,
       [](FolderOwnerTable* t) {
         return "the marker of the work folder " + t->Real(t->W2()) + " (known by its id " + KeptId(t->W2()) +
                "), not of " + t->W();
       }},
      {"an older host's markers in a work folder that keeps an id",
       [&](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W());
         olderHost(t->W());
       },
       0, [](FolderOwnerTable*) { return kSucceeded; }},
      {"an older host's markers in a work folder from before ids",
       [&](FolderOwnerTable* t) {
         t->Earlier(Aux(), t->W());
         olderHost(t->W());
         fs::remove(t->W() + "/.zr-ods-host-id");
       },
       0, [](FolderOwnerTable*) { return kSucceeded; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(W());
    fs::remove_all(W2());
    c.plant(this);
    if (HasFatalFailure()) return;
    const auto before = ListTree(W());
    const HostRun r = Run(Aux(), W());
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.line(this))) << c.line(this) << "\n" << r.output;
    if (c.exitCode == 2) {
      EXPECT_NE(std::string::npos, r.output.find("move the folder away")) << r.output;
      EXPECT_EQ("", Changes(before, ListTree(W())));
    } else {
      // Rewritten, naming this work folder: the next run needs no guess.
      EXPECT_NE(std::string::npos, ReadText(W() + "/mp-primary/.zr-ods-host").find("\n" + Real(W()) + "\n"));
    }
  }
}

// A mount path given as an absolute path that leads inside the work folder
// is not the work folder's for that: what a person put there, or a store
// copied there by hand, is refused as on any absolute mount path and stays
// byte for byte; what the work folder's own earlier run generated there is
// replaced.
TEST_F(FolderOwnerTable, AnAbsoluteMountPathInsideTheWorkFolderReplacesOnlyWhatItsRecordGives) {
  struct Case {
    const char* name;
    std::function<nlohmann::json(FolderOwnerTable*, const std::string&)> plant;  // the scenario the run runs
    int exitCode;
    std::string line;
  };
  const Case cases[] = {
      {"a person's chunk folder",
       [](FolderOwnerTable*, const std::string& p) {
         fs::create_directories(p + "/V_101/CHUNK_10001");
         std::ofstream(p + "/V_101/CHUNK_10001/CHUNK_DATA") << "a person's data";
         std::ofstream(p + "/V_101/CHUNK_10001/notes.txt") << "a person's notes";
         return Aux(p);
       },
       2, "V_101/CHUNK_10001 there is " + std::string(kUnnamed)},
      {"a store copied by hand",
       [](FolderOwnerTable* t, const std::string& p) {
         // Made beside, then brought in: another work folder's run is not
         // let into this one.
         const std::string beside = t->m_base + "/beside";
         t->PlantStoreCopiedByHand(beside);
         fs::rename(beside, p);
         return Store(p, false);
       },
       2, kUnnamed},
      {"its own earlier run's",
       [](FolderOwnerTable* t, const std::string& p) {
         t->Earlier(Aux(p), t->W());
         return Aux(p);
       },
       0, kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(W());
    fs::remove_all(W2());
    PlantWorkFolder(W(), '1');
    const std::string p = W() + "/pdata";
    const nlohmann::json doc = c.plant(this, p);
    if (HasFatalFailure()) return;
    const auto before = ListTree(p);
    const HostRun r = Run(doc, W());
    EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.line)) << r.output;
    if (c.exitCode == 2) {
      EXPECT_NE(std::string::npos, r.output.find("remove or move")) << r.output;
      EXPECT_EQ("", Changes(before, ListTree(p)));
    }
  }
}

// A set-aside at the root of a relative mount path, whose note names the work
// folder that stood at this same path before (deleted, and made anew with
// another id): the disk is where that work folder expected it, so mounting
// it back there is no step at all. The refusal says that work folder is gone
// and what is safe; the folder stays byte for byte.
TEST_F(FolderOwnerTable, ASetAsideOfAWorkFolderGoneFromThisPathIsNotToldToMountTheDiskBack) {
  Earlier(Aux(), W());
  const std::string mp = W() + "/mp-primary";
  const std::string aside = mp + "/.zr-ods-host-aside";
  fs::create_directories(aside + "/1/CHUNK_10001");
  std::ofstream(aside + "/1/CHUNK_10001/CHUNK_DATA") << "the old work folder's only copy";
  const std::string oldId = "w" + std::string(31, '0') + "9";
  std::ofstream(aside + "/.zr-ods-host-unfinished")
      << "The next run of zr-ods-host in this work folder puts this folder back as it was:\n"
      << Real(W()) << "\nwork folder id " << oldId << "\n";
  fs::permissions(aside, fs::perms::owner_all, fs::perm_options::replace);
  const auto before = ListTree(W());
  const HostRun r = Run(Aux(), W());
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(known by its id " + oldId + ")")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("that work folder is no longer there (the work folder at " + Real(W()) +
                                             " now keeps another id"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("if it was deleted, nothing will put it back: move back by hand what is "
                                             "wanted from " + aside))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("mount the disk that holds it back where")) << r.output;
  EXPECT_EQ("", Changes(before, ListTree(W())));
}

// A person's file put into the set-aside a killed run of W made at the root
// of an absolute mount path: the recovery puts back what the run set aside
// and says that the set-aside stays, naming the file; the next run that uses
// the folder is refused naming it (not "no mark of a run claims it"), and
// once it is moved away the run goes on.
TEST_F(FolderOwnerTable, APersonsFileLeftInARecoveredSetAsideIsNamedWithTheStepThatFreesIt) {
  const std::string s = m_base + "/S";
  fs::create_directories(s + "/V_101");
  PlantKilledRun(s, "V_101/CHUNK_10001");
  const std::string aside = Real(s) + "/.zr-ods-host-aside";
  PlantMark(aside, W());
  std::ofstream(aside + "/notes.txt") << "a person's notes";
  const HostRun recovered = Run(Aux(), W());
  EXPECT_EQ(0, recovered.exitCode) << recovered.output;
  EXPECT_NE(std::string::npos, recovered.output.find("Recovered  : " + aside + " stays: it holds " + aside +
                                                     "/notes.txt"))
      << recovered.output;
  EXPECT_TRUE(fs::exists(s + "/V_101/CHUNK_10001/CHUNK_DATA"));
  const auto before = ListTree(s);
  const HostRun refused = Run(Aux(s), W());
  EXPECT_EQ(2, refused.exitCode) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find(aside + " holds " + aside + "/notes.txt beside the note of this "
                                                   "work folder's"))
      << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("then remove " + aside)) << refused.output;
  EXPECT_EQ(std::string::npos, refused.output.find("no mark of a run claims it")) << refused.output;
  EXPECT_EQ("", Changes(before, ListTree(s)));
  // (The planted chunk folder was never recorded: it goes too.)
  fs::remove_all(aside);
  fs::remove_all(s + "/V_101");
  const HostRun next = Run(Aux(s), W());
  EXPECT_EQ(0, next.exitCode) << next.output;
}

// A person's `cp -al` snapshot of a run's output gives each CHUNK_DATA a
// second name: a rerun only renames the chunk folders aside (and removes
// that name once its job is submitted), so it goes on, and the snapshot
// keeps its bytes; on a relative mount path and on an absolute one.
TEST_F(FolderOwnerTable, ARerunBesideAHardLinkedSnapshotOfItsOutputKeepsTheSnapshot) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    fs::remove_all(W());
    const std::string folder = absolute ? m_base + "/S" : W() + "/mp-primary";
    const nlohmann::json doc = absolute ? Aux(folder) : Aux();
    Earlier(doc, W());
    const std::string snapshot = m_base + "/snapshot";
    fs::remove_all(snapshot);
    ASSERT_EQ(0, std::system(("cp -al " + folder + " " + snapshot).c_str()));
    const auto before = ListTree(snapshot);
    const HostRun r = Run(doc, W());
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("has a second name")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(snapshot)));
  }
}

// A file of a whole-file write's new name in a chunk folder of an absolute
// source that this work folder generated: a killed run's recovery removes
// what that run left under such names (by its process, before the plan), so
// one standing at the plan is a person's (as is any other file): the rerun,
// which generates the chunk folder afresh, is refused naming it, and the
// source stays byte for byte.
TEST_F(FolderOwnerTable, APersonsFileOfAWriteLikeNameInAnOwnSourceChunkIsRefused) {
  const std::string s = m_base + "/S";
  for (const char* name : {"CHUNK_DATA.zr-new-999999-1", "CHUNK_DATA.zr-new-1-0", "notes.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(W());
    fs::remove_all(s);
    Earlier(Aux(s), W());
    std::ofstream(s + "/V_101/CHUNK_10001/" + name) << "a person's file";
    const auto before = ListTree(s);
    const HostRun r = Run(Aux(s), W());
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(s + "/V_101/CHUNK_10001 holds " + name +
                                               ", which the host did not write there"))
        << r.output;
    EXPECT_EQ("", Changes(before, ListTree(s)));
  }
}

// A work folder renamed away keeps its id and stands elsewhere; a new work
// folder made at the path it left is another one. The folder of the old
// one's relative mount path, moved (as its disk would be) into the new one's
// mount path, names the old one's id: the new one's first run refuses it and
// leaves it byte for byte, as it does a folder moved from any other work
// folder's mount path.
TEST_F(FolderOwnerTable, AMountPathMovedFromAWorkFolderRenamedAwayIsNotTheNewOnesAtItsPath) {
  Earlier(Aux(), W());
  fs::rename(W(), W2());
  fs::create_directories(W());
  fs::rename(W2() + "/mp-secondary", W() + "/mp-secondary");
  const auto before = ListTree(W() + "/mp-secondary");
  const HostRun r = Run(Edited(Aux(), {{"/data/generate/seed", "2"}}), W());
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(known by its id " + KeptId(W2()) + ")")) << r.output;
  EXPECT_EQ("", Changes(before, ListTree(W() + "/mp-secondary")));
}

// The table in docs/work-folders.md says what the cells above check: the
// same rows, columns and words in each cell.
TEST(FolderOwnerTableDocs, TheDocsTableIsTheTestsTable) {
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/docs/work-folders.md");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    for (size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
      cells.push_back(line.substr(at + 1, bar - at - 1));
    rows.push_back(cells);
  }
  ASSERT_EQ(1 + std::size(kRows), rows.size()) << "one table, a heading and a line per folder kind";
  ASSERT_EQ(1 + std::size(kColumns), rows[0].size());
  for (size_t c = 0; c < std::size(kColumns); ++c) EXPECT_EQ(kColumns[c], rows[0][1 + c]);
  const std::vector<Cell> cells = Cells();
  ASSERT_EQ(std::size(kRows) * std::size(kColumns), cells.size());
  for (size_t r = 0; r < std::size(kRows); ++r) {
    ASSERT_EQ(1 + std::size(kColumns), rows[1 + r].size()) << rows[1 + r][0];
    EXPECT_EQ(kRows[r], rows[1 + r][0]);
    for (size_t c = 0; c < std::size(kColumns); ++c) {
      const Cell& cell = cells[r * std::size(kColumns) + c];
      EXPECT_EQ(std::string(kRows[r]) + "/" + kColumns[c], std::string(cell.row) + "/" + cell.column);
      EXPECT_EQ(cell.does, rows[1 + r][1 + c]) << kRows[r] << " / " << kColumns[c];
    }
  }
}

}  // namespace
}  // namespace earlier_run
