// Messages: fields survive the text form, copies are deep, wrong addressing is
// counted, and the decoder turns every text into a message or a clean refusal.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqMessageCatalogue.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/messages/XMLDecoder.h"
#include "platform/messages/ZrEntitiesMsgs.h"

namespace {

using MediaManager::JobReplAssignStreamReq;
using MediaManager::JobReplCopyStreamInfo;

// Accessors take the tag of the message they address along with the field's key, and a wrong one
// is counted as a fault. This tag goes with fields of the nested stream messages, kAssign with
// fields of the request that holds them.
const long kInfo = JobReplCopyStreamInfo::kTagId;
const long kAssign = JobReplAssignStreamReq::kTagId;

// Takes ownership of the raw pointer the decoder returns. A refused text gives a null pointer,
// with the reason in error if the caller passed one, so callers test the result before using it.
std::unique_ptr<TqMessageBase> Decode(const std::string& text, std::string* error = nullptr) {
  return std::unique_ptr<TqMessageBase>(XMLDecoder::unSerialize(text, nullptr, error));
}

// Starts from an empty string for each call, so two results can be compared directly. The tests
// use equal text as proof that two messages hold the same fields in the same places.
std::string Text(const TqMessageBase& message, bool pretty = false) {
  std::string text;
  message.serialize(text, pretty);
  return text;
}

// EXPECT is used because an ASSERT macro can't stand in a function that returns a value. A failed
// decode is therefore reported here but still returned as null, and callers must ASSERT on the
// pointer before they read through it.
std::unique_ptr<TqMessageBase> RoundTrip(const TqMessageBase& message, bool pretty = false) {
  std::string error;
  std::unique_ptr<TqMessageBase> back = Decode(Text(message, pretty), &error);
  EXPECT_TRUE(back != nullptr) << error;
  return back;
}

// Setters take position, field number, value, tag and key, in that order. Position and number may
// differ: the copy id is at position 3 but is field 6, and reading it back with getint64 takes the
// 6. The last field is derived from the copy id so that a test can tell which message it came
// from, as 11 gives 1100.
JobReplCopyStreamInfo StreamInfo(int64_t copyId, const std::string& host) {
  JobReplCopyStreamInfo info;
  info.setstring(2, 2, host, kInfo, 0xED3473);
  info.setint64(3, 6, copyId, kInfo, 0xA59B90);
  info.setint64(10, 13, copyId * 100, kInfo, 0xF58A7F);
  return info;
}

class MessageTest : public ::testing::Test {
 protected:
  // The mismatch count is static and so outlives a test. Without the reset, a test that makes
  // faults on purpose would spoil the zero checks of those that run after it.
  void SetUp() override { TqMessageBase::ResetKeyMismatchCount(); }
};

// One request carries an integer, a nested message, a list and the edge values, and goes through
// text and back in both layouts. The fields are read with the positions, numbers and keys they
// were written with, so an address lost on the way would show as a mismatch or an empty value.
TEST_F(MessageTest, EveryFieldKindSurvivesTheTextForm) {
  JobReplAssignStreamReq request;
  request.setint64(1, 1, 7, kAssign, 0x2CA15E);
  request.setObjectAccessor(StreamInfo(11, "ma-source"), 2, 2, kAssign, 0x7C7C39);
  request.appendlistobject(StreamInfo(21, "ma-dest-1"), 3, 3, kAssign, 0x42739C);
  request.appendlistobject(StreamInfo(22, "ma-dest-2"), 3, 3, kAssign, 0x42739C);
  // The two ends of the 64-bit range. The minimum has no positive counterpart, so a decoder that
  // read the digits first and negated afterwards would overflow on it. Position 4 and number 40
  // differ on purpose here: a swap of the two would go unseen in a field such as 1, 1.
  request.setint64(4, 40, INT64_MIN, kAssign, 1);
  request.setint64(5, 41, INT64_MAX, kAssign, 2);
  // Field number 0 and key 0 are ordinary values and must not be taken to mean that the field is
  // missing.
  request.setint64(6, 0, -1, kAssign, 0);
  request.setstring(7, 42, "", kAssign, 3);

  // The layout must not change the content, so the same checks run on both forms.
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    std::unique_ptr<TqMessageBase> back = RoundTrip(request, pretty);
    ASSERT_TRUE(back);
    auto* typed = dynamic_cast<JobReplAssignStreamReq*>(back.get());
    ASSERT_NE(nullptr, typed);
    EXPECT_EQ(kAssign, typed->getTagID());
    EXPECT_EQ("JobReplAssignStreamReq", typed->getTagName());
    EXPECT_EQ(7, typed->getint64(1, kAssign, 0x2CA15E));
    // Integers are read by field number, 40, while isSet below takes the position, 7.
    EXPECT_EQ(INT64_MIN, typed->getint64(40, kAssign, 1));
    EXPECT_EQ(INT64_MAX, typed->getint64(41, kAssign, 2));
    EXPECT_EQ(-1, typed->getint64(0, kAssign, 0));
    // An unset text also reads as empty, so only isSet can show that the empty text was carried
    // over as a field.
    EXPECT_TRUE(typed->isSet(7, kAssign, 3));
    EXPECT_EQ("", typed->getstring(7, 42, kAssign, 3));

    // The first flag asks for creation of a missing object and is off, so a lost field gives null.
    // The final pair, 10 and 90, is the kind the caller expects to find, that of
    // JobReplCopyStreamInfo.
    TqMessageBase* source = typed->getObjectAccessor(false, false, 2, 2, kAssign, 0x7C7C39, 10, 90);
    ASSERT_NE(nullptr, dynamic_cast<JobReplCopyStreamInfo*>(source));
    EXPECT_EQ("ma-source", source->getstring(2, 2, kInfo, 0xED3473));
    EXPECT_EQ(1100, source->getint64(13, kInfo, 0xF58A7F));

    // The creation flag is on, yet an existing list must come back as it is. Had the list been
    // lost, a new empty one would be returned and the size check would fail.
    TqMessageList* destinations = typed->getlistobject(3, 3, kAssign, 0x42739C, true);
    ASSERT_NE(nullptr, destinations);
    ASSERT_EQ(2u, destinations->size());
    EXPECT_EQ(21, destinations->at(0)->getint64(6, kInfo, 0xA59B90));
    EXPECT_EQ("ma-dest-2", destinations->at(1)->getstring(2, 2, kInfo, 0xED3473));
    EXPECT_NE(nullptr, dynamic_cast<JobReplCopyStreamInfo*>(destinations->at(1)));

    // Nothing was lost or moved: the copy writes the same text.
    EXPECT_EQ(Text(request), Text(*back));
  }
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

// A field definition (TqField) passes its position, field number, tag and key
// as the explicit forms take them: what one form writes, the other reads.
TEST_F(MessageTest, FieldDefinitionsAddressFieldsAsTheExplicitForms) {
  using Launch = JobManager::VeskReplicatorLaunchCoordinatorReq;
  // The first half writes through definitions and reads through explicit arguments. The second
  // half reads through definitions, including the block level, which was written explicitly at
  // position 14 as field 29.
  JobReplAssignStreamReq request;
  request.setint64(JobReplAssignStreamReq::kReaderId, 7);
  request.setObjectAccessor(StreamInfo(11, "ma-source"), JobReplAssignStreamReq::kSrcStream);
  request.appendlistobject(StreamInfo(21, "ma-dest"), JobReplAssignStreamReq::kDestStreams);
  Launch launch;
  launch.setstring(Launch::kArchGroupName, "policy");  // position 7, field 13
  launch.setint64(14, 29, 1, Launch::kTagId, 0x7B3C1);

  EXPECT_EQ(7, request.getint64(1, kAssign, 0x2CA15E));
  EXPECT_NE(nullptr, request.getObjectAccessor(false, false, 2, 2, kAssign, 0x7C7C39, 10, 90));
  ASSERT_NE(nullptr, request.getlistobject(3, 3, kAssign, 0x42739C, false));
  EXPECT_EQ(1u, request.getlistobject(3, 3, kAssign, 0x42739C, false)->size());
  EXPECT_EQ("policy", launch.getstring(7, 13, Launch::kTagId, 0x12DDF4));
  EXPECT_TRUE(launch.isSet(7, Launch::kTagId, 0x12DDF4));

  // isSet works by position and getint64 by field number, so these two reads check both halves of
  // the definition, 14 and 29, against the explicit write.
  EXPECT_TRUE(launch.isSet(Launch::kBlockLevel));
  EXPECT_EQ(1, launch.getint64(Launch::kBlockLevel));
  EXPECT_EQ("policy", launch.getstring(Launch::kArchGroupName));
  TqMessageBase* source = request.getObjectAccessor(false, JobReplAssignStreamReq::kSrcStream,
                                                    JobReplCopyStreamInfo::kBase1, JobReplCopyStreamInfo::kBase2);
  ASSERT_NE(nullptr, source);
  EXPECT_EQ("ma-source", source->getstring(JobReplCopyStreamInfo::kMAName));
  TqMessageList* destinations = request.getlistobject(JobReplAssignStreamReq::kDestStreams, false);
  ASSERT_NE(nullptr, destinations);
  EXPECT_EQ(21, destinations->at(0)->getint64(JobReplCopyStreamInfo::kCopyId));
  // Checked before the deliberate fault below, so that the count of 1 at the end can come from
  // that read alone.
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());

  // Another message's definition is a wrong tag like any other.
  EXPECT_EQ(0, request.getint64(MediaManager::JobReplStreamStatusReq::kReaderId));
  EXPECT_EQ(1, TqMessageBase::KeyMismatchCount());
}

// XML can't hold NUL or most control characters, even as character references, and a parser turns
// a carriage return with line feed into a single line feed. Such texts, and bytes that aren't
// valid UTF-8, come back unchanged only if the writer encodes them in some other way.
TEST_F(MessageTest, AnyBytesOfATextSurviveTheTextForm) {
  // The text with a NUL inside needs its length of 10 spelled out, since the constructor would
  // otherwise stop after three characters. Beside the texts XML can't carry stand some it can, so
  // that plain and encoded forms are both tried.
  const std::vector<std::string> texts = {
      "",
      "plain words",
      "<&>\"' ]]> &amp;",
      "line\r\nends\rand\nbare",
      "\t leading and trailing \n ",
      std::string("nul\0inside", 10),
      "\x01\x02\x1f control",
      "\xff\xfe not utf-8",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xef\xbf\xbe",       // U+FFFE, not an XML character
      "\xc0\x80",           // an overlong NUL
      "\xed\xa0\x80",       // a surrogate written as UTF-8
      "\xc2\x85 next line",  // C1 control, allowed by XML
      std::string(5000, 'x'),
  };
  for (const std::string& text : texts) {
    // PrintToString escapes unprintable bytes, and the cut at 40 keeps the 5000-character text out
    // of a failure report.
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)));
    JobManager::VeskReplicatorLaunchCoordinatorReq request;
    const long tag = request.getTagID();
    request.setstring(2, 2, text, tag, 0x1EFC3C);
    std::unique_ptr<TqMessageBase> back = RoundTrip(request);
    ASSERT_TRUE(back);
    // Both ways of reading are compared with the original, as one returns a value and the other a
    // reference.
    EXPECT_EQ(text, back->getstring(2, 2, tag, 0x1EFC3C));
    EXPECT_EQ(text, back->getstringByRef(2, 2, tag, 0x1EFC3C));
  }
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

// Copy construction, assignment and Clone are each tried. The test changes what the copies hold
// and then looks at the original, where a shared nested message or list would show the change.
TEST_F(MessageTest, CopiesAreDeepAndKeepTheClassesOfNestedMessages) {
  JobReplAssignStreamReq original;
  original.setObjectAccessor(StreamInfo(1, "src"), 2, 2, kAssign, 0x7C7C39);
  original.appendlistobject(StreamInfo(2, "dst"), 3, 3, kAssign, 0x42739C);

  JobReplAssignStreamReq copied(original);
  JobReplAssignStreamReq assigned;
  assigned = original;
  std::unique_ptr<TqMessageBase> cloned(original.Clone());
  ASSERT_NE(nullptr, dynamic_cast<JobReplAssignStreamReq*>(cloned.get()));

  // The casts give the three pointers one common type, which the braced list needs. The loop edits
  // each copy in three places: the nested text, the first list element and the length of the list.
  for (TqMessageBase* copy : {static_cast<TqMessageBase*>(&copied), static_cast<TqMessageBase*>(&assigned),
                              cloned.get()}) {
    TqMessageBase* source = copy->getObjectAccessor(false, false, 2, 2, kAssign, 0x7C7C39, 10, 90);
    ASSERT_NE(nullptr, dynamic_cast<JobReplCopyStreamInfo*>(source));
    source->setstring(2, 2, "changed", kInfo, 0xED3473);
    TqMessageList* list = copy->getlistobject(3, 3, kAssign, 0x42739C, false);
    ASSERT_NE(nullptr, list);
    // The list stores base pointers, so copying an element as a plain TqMessageBase would lose its
    // class. The cast would then give null.
    ASSERT_NE(nullptr, dynamic_cast<JobReplCopyStreamInfo*>(list->at(0)));
    list->at(0)->setint64(3, 6, 99, kInfo, 0xA59B90);
    list->append(StreamInfo(3, "more"));
  }

  const TqMessageBase* source = original.getObjectAccessor(false, false, 2, 2, kAssign, 0x7C7C39, 10, 90);
  EXPECT_EQ("src", source->getstring(2, 2, kInfo, 0xED3473));
  TqMessageList* list = original.getlistobject(3, 3, kAssign, 0x42739C, false);
  // With a list shared by the copies, the three appends would have left four elements here, and
  // the copy id would read 99 instead of 2.
  ASSERT_EQ(1u, list->size());
  EXPECT_EQ(2, list->at(0)->getint64(6, kInfo, 0xA59B90));

  // Assigning a message its own nested part is safe.
  JobReplAssignStreamReq holder(original);
  TqMessageBase* inner = holder.getObjectAccessor(false, false, 2, 2, kAssign, 0x7C7C39, 10, 90);
  // The argument lives inside the field being replaced, so its content must be copied before the
  // old value is released. Inner isn't used after this call, because the object it points to may
  // be gone; the part is fetched again instead.
  holder.setObjectAccessor(*inner, 2, 2, kAssign, 0x7C7C39);
  EXPECT_EQ("src", holder.getObjectAccessor(false, false, 2, 2, kAssign, 0x7C7C39, 10, 90)
                       ->getstring(2, 2, kInfo, 0xED3473));
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

// Move assignment leaves the source as it was. A version that took over the source's fields would
// make the last read give 0.
TEST_F(MessageTest, SubClientMoveAssignmentCopies) {
  using ZrEntities::SubClientEntity;
  SubClientEntity source;
  source.setint64(SubClientEntity::kBackupSetId, 5);
  SubClientEntity target;
  target = std::move(source);
  EXPECT_EQ(5, target.getint64(SubClientEntity::kBackupSetId));
  EXPECT_EQ(5, source.getint64(SubClientEntity::kBackupSetId));  // NOLINT: used after move
}

TEST_F(MessageTest, WrongAddressingIsCountedAndReadsAsUnset) {
  // The message gets one field of each kind used below: an integer, a text and an object. The
  // cases then address them with one thing wrong at a time.
  JobManager::VeskReplicatorLaunchCoordinatorReq m;
  const long tag = m.getTagID();
  m.setint64(1, 1, 42, tag, 0x9A9B8);
  m.setstring(2, 2, "token", tag, 0x1EFC3C);
  m.setObjectAccessor(ZrEntities::SubClientEntity(), 13, 28, tag, 0xDD020B);
  // Shows that the setup made no fault itself, so the running count in the loop can start from
  // zero.
  ASSERT_EQ(0, TqMessageBase::KeyMismatchCount());

  struct Case {
    const char* name;
    std::function<bool()> readsAsUnset;
  };
  // The lambdas hold the message by reference and run later, in the loop. Two reads of the object
  // ask for creation with a wrong key or as a list, and must neither replace the object nor add a
  // field.
  const std::vector<Case> cases = {
      {"integer with another key", [&] { return m.getint64(1, tag, 0x1EFC3C) == 0; }},
      {"integer with another tag", [&] { return m.getint64(1, 0x1547D800, 0x9A9B8) == 0; }},
      {"integer read of a text", [&] { return m.getint64(2, tag, 0x1EFC3C) == 0; }},
      {"text with another key", [&] { return m.getstring(2, 2, tag, 0x9A9B8).empty(); }},
      {"text at another position", [&] { return m.getstring(3, 2, tag, 0x1EFC3C).empty(); }},
      {"text by reference with another tag", [&] { return m.getstringByRef(2, 2, 1, 0x1EFC3C).empty(); }},
      {"presence with another key", [&] { return !m.isSet(2, tag, 0x9A9B8); }},
      {"presence with another tag", [&] { return !m.isSet(2, 7, 0x1EFC3C); }},
      {"object with another key", [&] { return !m.getObjectAccessor(true, false, 13, 28, tag, 1, 18, 10); }},
      {"object of another class", [&] { return !m.getObjectAccessor(false, false, 13, 28, tag, 0xDD020B, 10, 90); }},
      {"list read of an object", [&] { return !m.getlistobject(13, 28, tag, 0xDD020B, true); }},
  };
  long expected = 0;
  for (const Case& c : cases) {
    EXPECT_TRUE(c.readsAsUnset()) << c.name;
    // Each faulty read must add exactly one, even where a call checks several parts of the
    // address. After the eleven cases the count is 11.
    EXPECT_EQ(++expected, TqMessageBase::KeyMismatchCount()) << c.name;
  }
  // The faulty reads changed nothing.
  EXPECT_EQ(42, m.getint64(1, tag, 0x9A9B8));
  // Still the three fields of the setup, so the reads that asked for creation added nothing.
  EXPECT_EQ(3u, m.fieldCount());

  // Unset fields read as empty without a fault, whatever their key.
  TqMessageBase::ResetKeyMismatchCount();
  // A mismatch needs a stored field to differ from. No field has this number, so there is nothing
  // to compare the key with.
  EXPECT_EQ(0, m.getint64(17, tag, 0x2DD0CD));
  EXPECT_EQ("", m.getstring(9, 18, tag, 0x2DD0E0));
  EXPECT_FALSE(m.isSet(14, tag, 0x7B3C1));
  EXPECT_EQ(nullptr, m.getObjectAccessor(false, false, 20, 35, tag, 5, 18, 10));
  EXPECT_EQ(nullptr, m.getlistobject(19, 34, tag, 5, false));
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

// A wrong read gives an empty value, but a wrong write is carried out as well as counted. The
// exception is a negative position, which is counted and not stored.
TEST_F(MessageTest, WrongWritesAreCountedAndStillMade) {
  JobManager::VeskReplicatorODSParam m;
  const long tag = m.getTagID();
  m.setint64(1, 1, 1, 0x156EA272, 0x9A9B8);  // another message's tag
  EXPECT_EQ(1, TqMessageBase::KeyMismatchCount());
  // Field 1 was stored with key 0x9A9B8, so the new key differs from the recorded one although the
  // tag is now right.
  m.setint64(1, 1, 2, tag, 0x4B7897);  // the same field with another key
  EXPECT_EQ(2, TqMessageBase::KeyMismatchCount());
  m.setstring(1, 2, "x", tag, 0x1EFC3C);  // takes field 1's position
  EXPECT_EQ(3, TqMessageBase::KeyMismatchCount());
  // Field 2 was written to position 1, which field 1 held. A position has room for one field, so
  // the earlier one is gone. hasField takes the field number, not the position.
  EXPECT_FALSE(m.hasField(1));
  EXPECT_EQ("x", m.getstring(1, 2, tag, 0x1EFC3C));
  m.setint64(-1, 3, 1, tag, 0x4B7897);  // refused
  EXPECT_EQ(4, TqMessageBase::KeyMismatchCount());
  EXPECT_FALSE(m.hasField(3));
}

// With creation on, the kind numbers decide the class of the new object. A second call must find
// what the first one made.
TEST_F(MessageTest, AccessorsWithCreateMakeEmptyFieldsOfTheNamedKind) {
  JobManager::VeskReplicatorLaunchCoordinatorReq m;
  const long tag = m.getTagID();
  TqMessageBase* sub = m.getObjectAccessor(true, false, 13, 28, tag, 0xDD020B, 18, 10);
  ASSERT_NE(nullptr, dynamic_cast<ZrEntities::SubClientEntity*>(sub));
  // The same pointer shows that creation happens only when the field is missing. A fresh object
  // here would discard anything written to the first.
  EXPECT_EQ(sub, m.getObjectAccessor(true, false, 13, 28, tag, 0xDD020B, 18, 10));
  EXPECT_TRUE(m.isSet(13, tag, 0xDD020B));

  // No class is registered for kind 77, 77. The result is a plain message that keeps those
  // numbers, not a null pointer.
  TqMessageBase* unknownKind = m.getObjectAccessor(true, false, 21, 40, tag, 9, 77, 77);
  ASSERT_NE(nullptr, unknownKind);
  EXPECT_EQ(77, unknownKind->getBase1());

  TqMessageList* list = m.getlistobject(22, 41, tag, 8, true);
  ASSERT_NE(nullptr, list);
  EXPECT_TRUE(list->empty());
  // Found without the creation flag, so the empty list was really stored in the message.
  EXPECT_EQ(list, m.getlistobject(22, 41, tag, 8, false));
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

// For each row the tag must lead to the class, its name and its kind numbers, and the kind alone
// must lead back to the tag. An empty message of the class must also survive the text form.
TEST_F(MessageTest, CatalogueMakesEachClassFromItsTagOrKind) {
  struct Case {
    long tag;
    int base1, base2;
    const char* name;
  };
  // The tags are written out here rather than taken from the classes. They appear in the text
  // form, so a changed constant would stop older text from finding its class, and this table makes
  // such a change visible.
  const Case cases[] = {
      {0x1547D800, 21, 105, "VeskReplicatorODSParam"},
      {0x156EA272, 21, 190, "VeskReplicatorLaunchCoordinatorReq"},
      {0x0AE6A5B5, 10, 21, "JobReplAgentStartReq"},
      {0x0AFEF078, 10, 44, "JobReplAgentStartedResp"},
      {0x0A2F6A83, 10, 46, "JobReplAssignStreamReq"},
      {0x0AFFF16F, 10, 90, "JobReplCopyStreamInfo"},
      {0x0ABDE68B, 10, 105, "JobReplAssignStreamResp"},
      {0x0AF6C160, 10, 59, "JobReplStreamStatusReq"},
      {0x0A457EB1, 10, 71, "JobReplFreeCopyStreamReq"},
      {0x0A272BD6, 10, 43, "JobReplAgentQuitReq"},
      {0x0A6D9AEF, 10, 61, "JobReplAgentShutdownReq"},
      {0x09000102, 9, 2, "DisconnectReq"},
      {0x09000103, 9, 3, "AbortReq"},
      {0x09FBF786, 9, 60, "LaunchOnDemandServiceReq"},
      {0x12D8E9CE, 18, 10, "SubClientEntity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TqMessageBase> made(TqMessageCatalogue::CreateByTag(c.tag));
    ASSERT_TRUE(made);
    EXPECT_EQ(c.name, made->getTagName());
    EXPECT_EQ(c.base1, made->getBase1());
    EXPECT_EQ(c.base2, made->getBase2());
    std::unique_ptr<TqMessageBase> decoded = RoundTrip(*made);
    ASSERT_TRUE(decoded);
    // typeid compares the exact classes, where a dynamic_cast would also accept a derived one.
    EXPECT_EQ(typeid(*made), typeid(*decoded));
    // Built from the kind numbers only, so the tag can come from nowhere but the catalogue.
    TqMessageBase byKind(c.base1, c.base2);
    EXPECT_EQ(c.tag, byKind.getTagID());
  }
  MediaManager::JobReplAgentStartedResp answer(10, 44);
  EXPECT_EQ(0x0AFEF078, answer.getTagID());
  EXPECT_EQ(0x1547D800, JobManager::VeskReplicatorODSParam::kTagId);

  // A tag or a kind names one class only.
  EXPECT_FALSE(TqMessageCatalogue::Register(0x0AFEF078, "Impostor", 99, 98, nullptr));
  EXPECT_FALSE(TqMessageCatalogue::Register(0x7FFFFFF0, "Impostor", 10, 44, nullptr));
  // The registration refused for its kind must leave no trace under its unused tag.
  EXPECT_FALSE(TqMessageCatalogue::FindByTag(0x7FFFFFF0, nullptr));
}

// Defines the class without entering it in the catalogue, which is why the test below can control
// when the decoder knows it.
ZR_TQ_MESSAGE(LaterMessage, 77, 1, 0x4D000001);

// The same text is decoded twice, once while the registration object exists and once after its
// destructor has run.
TEST_F(MessageTest, AClassAddedLaterIsDecodedWhileRegistered) {
  LaterMessage later;
  later.setint64(1, 1, 5, LaterMessage::kTagId, 0x9A9B8);
  // Written before the class is registered: a message needs no catalogue entry to be turned into
  // text.
  const std::string text = Text(later);
  {
    // The entry lasts as long as this object, so the inner braces set its lifetime. The factory
    // returns a raw pointer that the receiver must delete.
    TqMessageRegistration registration(LaterMessage::kTagId, LaterMessage::kTagName, 77, 1,
                                       []() -> TqMessageBase* { return new LaterMessage(); });
    std::unique_ptr<TqMessageBase> decoded = Decode(text);
    ASSERT_NE(nullptr, dynamic_cast<LaterMessage*>(decoded.get()));
    EXPECT_EQ(5, decoded->getint64(1, LaterMessage::kTagId, 0x9A9B8));
  }
  std::unique_ptr<TqMessageBase> decoded = Decode(text);
  ASSERT_TRUE(decoded);
  // Without the entry the decoder falls back to the base class, but the name written in the text
  // is kept.
  EXPECT_EQ(typeid(TqMessageBase), typeid(*decoded));
  EXPECT_EQ("LaterMessage", decoded->getTagName());
}

TEST_F(MessageTest, UnknownTagGivesAPlainMessageKeepingItsFields) {
  // In a field element, n is the field number, p the position and k the key. The text also has a
  // declaration, a comment, indentation and blanks around the 12, none of which may change the
  // result.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- written by another tool -->\n"
      "<TqMessage tag=\"123456\" name=\"Elsewhere\">\n"
      "  <i n=\"4\" p=\"1\" k=\"77\"> 12 </i>\n"
      "  <s n=\"5\" p=\"2\" k=\"78\">a &amp; b</s>\n"
      "  <l n=\"6\" p=\"3\" k=\"79\">\n"
      "    <TqMessage tag=\"654321\" name=\"Inner\"></TqMessage>\n"
      "  </l>\n"
      "</TqMessage>\n";
  std::unique_ptr<TqMessageBase> m = Decode(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(typeid(TqMessageBase), typeid(*m));
  EXPECT_EQ(123456, m->getTagID());
  EXPECT_EQ("Elsewhere", m->getTagName());
  EXPECT_EQ(12, m->getint64(4, 123456, 77));
  // Position 2 and number 5 come from p and n of the text element, in that order; the integer
  // above is found by n alone.
  EXPECT_EQ("a & b", m->getstring(2, 5, 123456, 78));
  TqMessageList* list = m->getlistobject(3, 6, 123456, 79, false);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(1u, list->size());
  EXPECT_EQ("Inner", list->at(0)->getTagName());
  EXPECT_EQ(0, TqMessageBase::KeyMismatchCount());
}

// Depth counts messages, not elements. Nested(1) is the innermost message alone, and Nested(3)
// wraps it in two more, each holding the next in an object field.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "<TqMessage tag=\"1\"><o n=\"1\" p=\"1\" k=\"1\">";
  text += "<TqMessage tag=\"1\"></TqMessage>";
  for (int i = 0; i < depth - 1; ++i) text += "</o></TqMessage>";
  return text;
}

TEST_F(MessageTest, TextThatIsNotAMessageIsRefused) {
  // A correct opening tag, left unclosed so that a case can add its own content. Each text built
  // on it then breaks one rule only, and can't be refused for a faulty field header.
  const std::string field = "<i n=\"1\" p=\"1\" k=\"1\">";
  struct Case {
    const char* name;
    std::string text;
  };
  // The numeric cases lie one step outside their range: 9223372036854775808 is one above the
  // 64-bit maximum, -9223372036854775809 one below the minimum, and 2147483648 one above the
  // largest 32-bit int. The repeated field and the repeated position are separate cases, as each
  // must be unique by itself. The nested entities come to only 10 * 10 * 10 = 1000 characters,
  // fewer than the 5000 accepted elsewhere, so it isn't length that gets them refused.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"white space", "  \n "},
      {"not XML", "job 42 please"},
      {"binary", std::string("\x00\xff\x10<\x01", 5)},
      {"unclosed", "<TqMessage tag=\"1\">"},
      {"mismatched close", "<TqMessage tag=\"1\"></i>"},
      {"two roots", "<TqMessage tag=\"1\"/><TqMessage tag=\"1\"/>"},
      {"other root", "<Message tag=\"1\"/>"},
      {"field as root", field + "1</i>"},
      {"no tag", "<TqMessage name=\"x\"/>"},
      {"tag not a number", "<TqMessage tag=\"0x10\"/>"},
      {"tag too large", "<TqMessage tag=\"99999999999999999999\"/>"},
      {"integer too large", "<TqMessage tag=\"1\">" + field + "9223372036854775808</i></TqMessage>"},
      {"integer below range", "<TqMessage tag=\"1\">" + field + "-9223372036854775809</i></TqMessage>"},
      {"integer with a fraction", "<TqMessage tag=\"1\">" + field + "1.5</i></TqMessage>"},
      {"integer with letters", "<TqMessage tag=\"1\">" + field + "12a</i></TqMessage>"},
      {"integer missing", "<TqMessage tag=\"1\">" + field + "</i></TqMessage>"},
      {"lone minus", "<TqMessage tag=\"1\">" + field + "-</i></TqMessage>"},
      {"no field number", "<TqMessage tag=\"1\"><i p=\"1\" k=\"1\">1</i></TqMessage>"},
      {"no key", "<TqMessage tag=\"1\"><i n=\"1\" p=\"1\">1</i></TqMessage>"},
      {"negative position", "<TqMessage tag=\"1\"><i n=\"1\" p=\"-1\" k=\"1\">1</i></TqMessage>"},
      {"field number too large", "<TqMessage tag=\"1\"><i n=\"2147483648\" p=\"1\" k=\"1\">1</i></TqMessage>"},
      {"field twice", "<TqMessage tag=\"1\">" + field + "1</i><s n=\"1\" p=\"2\" k=\"1\"></s></TqMessage>"},
      {"position twice", "<TqMessage tag=\"1\">" + field + "1</i><s n=\"2\" p=\"1\" k=\"1\"></s></TqMessage>"},
      {"unknown field kind", "<TqMessage tag=\"1\"><x n=\"1\" p=\"1\" k=\"1\">1</x></TqMessage>"},
      {"message in a message", "<TqMessage tag=\"1\"><TqMessage tag=\"2\"/></TqMessage>"},
      {"element in an integer", "<TqMessage tag=\"1\">" + field + "<b/>1</i></TqMessage>"},
      {"field in a list", "<TqMessage tag=\"1\"><l n=\"1\" p=\"1\" k=\"1\">" + field + "1</i></l></TqMessage>"},
      {"text between fields", "<TqMessage tag=\"1\">loose" + field + "1</i></TqMessage>"},
      {"text in a list", "<TqMessage tag=\"1\"><l n=\"1\" p=\"1\" k=\"1\">x</l></TqMessage>"},
      {"empty object", "<TqMessage tag=\"1\"><o n=\"1\" p=\"1\" k=\"1\"></o></TqMessage>"},
      {"object with two messages",
       "<TqMessage tag=\"1\"><o n=\"1\" p=\"1\" k=\"1\"><TqMessage tag=\"2\"/><TqMessage tag=\"2\"/></o></TqMessage>"},
      {"odd hexadecimal", "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\" e=\"hex\">abc</s></TqMessage>"},
      {"bad hexadecimal", "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\" e=\"hex\">zz</s></TqMessage>"},
      {"unknown encoding", "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\" e=\"b64\">AA==</s></TqMessage>"},
      {"undeclared entity", "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\">&lol;</s></TqMessage>"},
      {"character reference to NUL", "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\">&#0;</s></TqMessage>"},
      {"entity expansion",
       "<!DOCTYPE TqMessage [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
       "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\">&c;</s></TqMessage>"},
      {"external entity",
       "<!DOCTYPE TqMessage [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<TqMessage tag=\"1\"><s n=\"1\" p=\"1\" k=\"1\">&x;</s></TqMessage>"},
      {"nested too deeply", Nested(XMLDecoder::kMaxDepth + 1)},
  };
  for (const Case& c : cases) {
    std::string error;
    std::unique_ptr<TqMessageBase> m = Decode(c.text, &error);
    EXPECT_FALSE(m) << c.name;
    // A null result without a reason would leave the caller nothing to report, so both are
    // required.
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // The deepest nesting allowed is accepted. This also shows that the case one level deeper is
  // refused for its depth and not for the way Nested builds its text.
  ASSERT_TRUE(Decode(Nested(XMLDecoder::kMaxDepth)));
}

// A text cut short must not pass for a smaller message. The pretty layout, the control byte and
// the ampersand make some of the cuts fall inside white space and encoded text.
TEST_F(MessageTest, EveryTruncationOfAMessageIsRefused) {
  JobReplAssignStreamReq request;
  request.setint64(1, 1, 7, kAssign, 0x2CA15E);
  request.setObjectAccessor(StreamInfo(11, "src \x01"), 2, 2, kAssign, 0x7C7C39);
  request.appendlistobject(StreamInfo(21, "dst & more"), 3, 3, kAssign, 0x42739C);
  const std::string text = Text(request, true);
  // The last prefix lacks just one byte and must be refused too. This holds only while the writer
  // ends with the closing bracket: the decoder accepts a line break after the root, so with one at
  // the end of the text that prefix would decode.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(Decode(text.substr(0, n))) << "prefix of " << n << " bytes";
  }
  EXPECT_TRUE(Decode(text));
}

TEST_F(MessageTest, DecodesConcurrently) {
  JobReplAssignStreamReq request;
  request.setObjectAccessor(StreamInfo(11, "src"), 2, 2, kAssign, 0x7C7C39);
  const std::string text = Text(request);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed. That wouldn't hold for a vector
  // of bool, whose elements share bytes.
  std::vector<int> decoded(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The
    // threads only count their successes and leave the checks to the main thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::unique_ptr<TqMessageBase> m = Decode(text);
        if (m && Text(*m) == text) ++decoded[t];
      }
    });
  }
  // The counts may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  for (int n : decoded) EXPECT_EQ(50, n);
}

}  // namespace
