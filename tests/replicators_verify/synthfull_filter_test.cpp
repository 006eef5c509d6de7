// The synthetic-full index filter on its own: the subclient values it needs,
// the OstrCell id it substitutes, and the one query it keeps rewriting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/index/IdxBrowseClient.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "replicators/CJobReplSynthFullFilter.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {

using namespace databrowse;
typedef ZrEntities::SubClientEntity S;

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator is shared by the process; its counters and settings would otherwise carry over
    // from the test before.
    IndexSimulator::Instance().Reset();
    wrapper.setJobId("77");
    SetSub(11, 12, 13, 14, 0);
  }
  void SetSub(int subClient, int backupSet, int instance, int client, int64_t ostrCell) {
    S sub;
    sub.setint64(S::kSubClientId, subClient);
    sub.setint64(S::kBackupSetId, backupSet);
    sub.setint64(S::kInstanceId, instance);
    sub.setint64(S::kClientId, client);
    sub.setint64(S::kOstrCellId, ostrCell);
    wrapper.setSubClient(sub);
  }
  // The criterion values and the page of the filter's one query.
  static void QueryOf(CJobReplSynthFullFilter& f, size_t* criteria, std::string* value, int64_t* first,
                      int64_t* size) {
    TqMessageList& queries = f.GetIdxBrowseClient()->getQueries();
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with the
    // outputs it passed in.
    ASSERT_EQ(1u, queries.size());
    TqMessageBase* q = queries.at(0);
    // A missing list, field or page is turned into 0, an empty string or -1, so a malformed query
    // shows up as a failed comparison and not as a null access.
    TqMessageList* list = List(*q, Query::kCriteria, false);
    *criteria = list != nullptr ? list->size() : 0;
    TqMessageBase* field = list != nullptr && !list->empty() ? Obj(*list->at(0), Criteria::kField, false, 0, 0) : nullptr;
    *value = field != nullptr ? GetText(*field, CriteriaField::kValues) : "";
    TqMessageBase* options = Obj(*q, Query::kOptions, false, 0, 0);
    TqMessageBase* page = options != nullptr ? Obj(*options, QueryOptions::kPage, false, 0, 0) : nullptr;
    *first = page != nullptr ? GetInt(*page, PagingInfo::kFirstObject) : -1;
    *size = page != nullptr ? GetInt(*page, PagingInfo::kPageSize) : -1;
  }

  CZRRepJobCtrlWrapper wrapper;
};

TEST_F(FilterTest, EachPrepareLeavesOneCriterionWithTheLastArchiveFileInFull) {
  CJobReplSynthFullFilter f(&wrapper);
  f.setAppTypeID(33);
  ASSERT_TRUE(f.Initialize());
  // The second call must succeed without initializing the browse client again or adding a second
  // query.
  ASSERT_TRUE(f.Initialize());
  EXPECT_EQ(1u, IndexSimulator::Instance().InitializeCount());
  size_t criteria = 0;
  std::string value;
  int64_t first = 0, size = 0;
  QueryOf(f, &criteria, &value, &first, &size);
  EXPECT_EQ(1u, criteria);
  EXPECT_EQ("", value);
  ASSERT_TRUE(f.PrepareIndexingQuery(1001, 0, 1000));
  // The second call must replace the value and page of the first, not append to them. UINT64_MAX
  // has to appear with its 20 digits; passed through a signed 64-bit integer it would come out as
  // -1.
  ASSERT_TRUE(f.PrepareIndexingQuery(UINT64_MAX, 500, 10));
  QueryOf(f, &criteria, &value, &first, &size);
  EXPECT_EQ(1u, criteria);
  EXPECT_EQ("18446744073709551615", value);
  EXPECT_EQ(500, first);
  EXPECT_EQ(10, size);
}

// A row departs from the accepted set 11, 12, 13, 14, 33 in one respect, so a refusal can be
// traced to that value or setting.
TEST_F(FilterTest, InitializeRefusesMissingSubclientValuesAndOtherIndexes) {
  struct {
    const char* name;
    int subClient, backupSet, instance, client;
    uint64_t appType;
    bool v2, failInit;
  } cases[] = {
      {"no app type", 11, 12, 13, 14, 0, true, false},    {"no subclient", 0, 12, 13, 14, 33, true, false},
      {"no backup set", 11, 0, 13, 14, 33, true, false},  {"no instance", 11, 12, 0, 14, 33, true, false},
      {"no client", 11, 12, 13, 0, 33, true, false},      {"first index version", 11, 12, 13, 14, 33, false, false},
      {"browse client fails", 11, 12, 13, 14, 33, true, true},
  };
  for (const auto& c : cases) {
    // Reset comes before the two settings so that neither the index version nor the failure of an
    // earlier row remains in force.
    IndexSimulator::Instance().Reset();
    IndexSimulator::Instance().SetIndexingV2(c.v2);
    IndexSimulator::Instance().FailInitialize(c.failInit);
    SetSub(c.subClient, c.backupSet, c.instance, c.client, 5);
    CJobReplSynthFullFilter f(&wrapper);
    f.setAppTypeID(c.appType);
    EXPECT_FALSE(f.Initialize()) << c.name;
    // A refused Initialize must leave no half-built query behind, and the browse client must still
    // be there to be asked.
    EXPECT_TRUE(f.GetIdxBrowseClient()->getQueries().empty()) << c.name;
  }
}

TEST_F(FilterTest, AQueryInAnotherStateIsNotTouched) {
  CJobReplSynthFullFilter f(&wrapper);
  f.setAppTypeID(33);
  ASSERT_TRUE(f.Initialize());
  // The arguments below are ones that the first test shows to be accepted, so the changed type
  // alone causes the refusal. The filter has to check the query before it rewrites it.
  SetInt(*f.GetIdxBrowseClient()->getQueries().at(0), Query::kType, 4);
  EXPECT_FALSE(f.PrepareIndexingQuery(1001, 0, 1000));
}

}  // namespace
