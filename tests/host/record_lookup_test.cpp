// The record of which work folder made what answers, for an entry of a
// folder outside the work folder, whose output stands at it or inside it:
// as Load read it, and after the plan's claims and what it forgets, in any
// order. A volume folder is another's when any chunk folder in it is, and
// never for a chunk folder of a volume whose name merely begins alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/folders/HeldWork.h"
#include "host/folders/OutputRecord.h"
#include "host/folders/WorkId.h"
#include "tests/host/EarlierRun.h"

namespace {

namespace fs = std::filesystem;

const std::string kMine = "w" + std::string(32, 'a');
const std::string kOther = "w" + std::string(32, 'b');

// One step of the plan on the record: a claim, a forget, or a lookup with
// the work folder it must answer ("" for none).
struct Step {
  enum Kind { kClaim, kForget, kLookUp } kind;
  std::string entry;
  std::string maker;
};

class RecordLookupTest : public earlier_run::ScratchTest {
 protected:
  // A folder keeping `id`, as a work folder does.
  void KeepId(const std::string& folder, const std::string& id) {
    fs::create_directories(folder);
    std::ofstream(folder + "/" + kWorkIdFile) << "zr-ods-host work folder id " << id << "\n";
  }
  // The mount path `m_base/mp` with the record naming `entries` (each made
  // there as a folder), the other's first, then this work folder's.
  void Record(const std::vector<std::string>& others, const std::vector<std::string>& mine,
              const std::string& minePath) {
    std::string text = "Made by runs of zr-ods-host: each entry below is the output of the work folder named above it.\n";
    text += "work " + kOther + " " + m_base + "/other\n";
    for (const std::string& e : others) text += e + "\n";
    text += "work " + kMine + " " + minePath + "\n";
    for (const std::string& e : mine) text += e + "\n";
    for (const auto* list : {&others, &mine})
      for (const std::string& e : *list) fs::create_directories(m_base + "/mp/" + e);
    std::ofstream(m_base + "/mp/.zr-ods-host-output") << text;
  }
  void Walk(OutputRecord* record, const std::vector<Step>& steps, const std::string& name) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.kind == Step::kClaim) record->Claim(s.entry);
      if (s.kind == Step::kForget) record->Forget(s.entry);
      if (s.kind == Step::kLookUp) {
        EXPECT_EQ(s.maker, record->OtherMaker(s.entry)) << name << ", step " << i << ": " << s.entry;
      }
    }
  }
};

TEST_F(RecordLookupTest, LookupsAnswerTheRecordAsReadAndAsTheRunClaimsAndForgets) {
  const std::string work = m_base + "/work";
  KeepId(work, kMine);
  KeepId(m_base + "/other", kOther);
  Record({"V_1/CHUNK_5", "V_10/CHUNK_1", ".zr-ods-store", "V_3"}, {"V_2/CHUNK_9", "V_2/CHUNK_10", "V_1/CHUNK_6"},
         fs::canonical(work).string());
  const HeldWork held{work, fs::canonical(work), kMine, ""};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"as read",
       {{Step::kLookUp, "V_1/CHUNK_5", kOther},
        {Step::kLookUp, "V_1", kOther},  // a chunk folder inside it is the other's
        {Step::kLookUp, "V_10", kOther},
        {Step::kLookUp, "V_10/CHUNK_1", kOther},
        {Step::kLookUp, "V_3", kOther},
        {Step::kLookUp, "V_3/CHUNK_1", ""},  // inside an entry is not the entry
        {Step::kLookUp, ".zr-ods-store", kOther},
        {Step::kLookUp, "V_1/CHUNK_6", ""},  // this work folder's own
        {Step::kLookUp, "V_1/CHUNK_50", ""},
        {Step::kLookUp, "V_1/CHUNK_", ""},
        {Step::kLookUp, "V_2", ""},
        {Step::kLookUp, "V_2/CHUNK_9", ""},
        {Step::kLookUp, "V_100", ""},  // begins as V_10 does
        {Step::kLookUp, "V_", ""},
        {Step::kLookUp, "V_4/CHUNK_1", ""}}},
      {"claims of this work folder are its own",
       {{Step::kClaim, "V_4/CHUNK_1", ""},
        {Step::kClaim, "V_2/CHUNK_11", ""},
        {Step::kLookUp, "V_4/CHUNK_1", ""},
        {Step::kLookUp, "V_4", ""},
        {Step::kLookUp, "V_2", ""},
        {Step::kLookUp, "V_1", kOther}}},
      {"what the run forgets is nobody's",
       {{Step::kForget, "V_1/CHUNK_5", ""},
        {Step::kLookUp, "V_1/CHUNK_5", ""},
        {Step::kLookUp, "V_1", ""},
        {Step::kLookUp, "V_10", kOther},
        {Step::kForget, "V_10/CHUNK_1", ""},
        {Step::kLookUp, "V_10", ""},
        {Step::kLookUp, "V_3", kOther}}},
  };
  for (const Case& c : cases) {
    OutputRecord record;
    std::string error;
    ASSERT_TRUE(record.Load(m_base + "/mp", held, "copies[0].mountPath", &error)) << error;
    Walk(&record, c.steps, c.name);
  }
}

// A copy of a work folder (cp -a) keeps its id: the record's entries of that
// id are the original's, and so is what this run claims there, which later
// lookups then see (Allows refuses the run that claims them).
TEST_F(RecordLookupTest, UnderATwinsIdEveryEntryAndEveryClaimIsAnothersOutput) {
  const std::string work = m_base + "/work";
  const std::string twin = m_base + "/twin";
  KeepId(work, kMine);
  KeepId(twin, kMine);
  KeepId(m_base + "/other", kOther);
  Record({"V_1/CHUNK_5"}, {"V_2/CHUNK_9"}, fs::canonical(twin).string());
  const HeldWork held{work, fs::canonical(work), kMine, ""};
  OutputRecord record;
  std::string error;
  ASSERT_TRUE(record.Load(m_base + "/mp", held, "copies[0].mountPath", &error)) << error;
  Walk(&record,
       {{Step::kLookUp, "V_2", kMine},
        {Step::kLookUp, "V_1", kOther},
        {Step::kLookUp, "V_4", ""},
        {Step::kClaim, "V_4/CHUNK_1", ""},
        {Step::kLookUp, "V_4/CHUNK_1", kMine},
        {Step::kLookUp, "V_4", kMine},
        {Step::kForget, "V_4/CHUNK_1", ""},
        {Step::kLookUp, "V_4", ""}},
       "a twin's");
}

}  // namespace
