/*
 * Checks who owns the records in an array of pointers. Records built by record() are handed over
 * with AddLocation or SetAt and then compared through texts(), which turns the array into a list
 * of strings. The array deletes what it still holds when it is cleared or destroyed, while a
 * record taken out by RemoveAt or displaced by SetAt belongs to the caller again. Null entries get
 * in through SetAt, since AddLocation refuses them, and lookup, copying and clearing are tested
 * with such a hole in place.
 */
#include "nvrkit/location_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The record comes from new because the array deletes what it holds. A record that is not handed
// to an array has to be deleted by the test.
CLocationInfo* record(const char* text, long long qw, unsigned dw = 0) {
  auto* info = new CLocationInfo;
  info->strLocation = text;
  info->qwValue = qw;
  info->dwValue = dw;
  return info;
}

// A hole shows up as "(null)" rather than being skipped, so a comparison also proves the position
// of the entries around it.
std::vector<std::string> texts(CLocationInfoArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.GetSize(); ++i) {
    CLocationInfo* info = a.GetAt(i);
    out.push_back(info == nullptr ? "(null)" : info->strLocation.strText);
  }
  return out;
}

TEST(CLocationInfo, NewRecordIsEmptyAndTheLimitConstantIsThree) {
  CLocationInfo info;
  EXPECT_EQ(1, info.strLocation.IsEmpty());
  EXPECT_EQ(0, info.qwValue);
  EXPECT_EQ(0u, info.dwValue);
  // Taking the address makes the test depend on a definition that links, which reading the value
  // alone might not.
  const unsigned int* exported = &CLocationInfo::dwMaxErr;
  EXPECT_EQ(3u, *exported);
}

TEST(CLocationInfoArray, AddLocationRefusesNullAndNumbersRecords) {
  CLocationInfoArray a;
  EXPECT_EQ(-1, a.AddLocation(nullptr));
  EXPECT_EQ(0, a.GetSize());
  EXPECT_EQ(0, a.AddLocation(record("a", 1)));
  EXPECT_EQ(1, a.AddLocation(record("b", 2)));
  // A refused null must not use up an index: the next record gets 2, not 3.
  EXPECT_EQ(-1, a.AddLocation(nullptr));
  EXPECT_EQ(2, a.AddLocation(record("c", 3)));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), texts(a));
}

TEST(CLocationInfoArray, PositionsOutsideTheArrayAreRefused) {
  CLocationInfoArray a;
  a.AddLocation(record("a", 1));
  a.AddLocation(record("b", 2));
  // The unique_ptr stays the owner throughout. If a refused SetAt stored the pointer anyway, the
  // array would delete the record a second time.
  std::unique_ptr<CLocationInfo> stray(record("x", 9));
  // With two records the valid positions are 0 and 1, so -1 and 2 are the nearest ones outside.
  for (int index : {-1, 2, 100, -100}) {
    EXPECT_EQ(nullptr, a.GetAt(index)) << index;
    EXPECT_EQ(nullptr, a.RemoveAt(index)) << index;
    a.SetAt(index, stray.get());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), texts(a)) << index;
  }
}

TEST(CLocationInfoArray, RemoveAtEveryPositionHandsTheRecordBack) {
  const struct {
    int index;
    const char* removed;
    std::vector<std::string> left;
  } cases[] = {
      {0, "a", {"b", "c"}},
      {1, "b", {"a", "c"}},
      {2, "c", {"a", "b"}},
  };
  for (const auto& c : cases) {
    CLocationInfoArray a;
    for (const char* t : {"a", "b", "c"}) a.AddLocation(record(t, 0));
    // The removed record is now the test's to delete; the array's destructor deals with the two
    // that are left.
    std::unique_ptr<CLocationInfo> got(a.RemoveAt(c.index));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(c.removed, got->strLocation.strText);
    EXPECT_EQ(c.left, texts(a));
  }
  CLocationInfoArray one;
  CLocationInfo* only = record("only", 5);
  one.AddLocation(only);
  EXPECT_EQ(only, one.RemoveAt(0));
  EXPECT_EQ(0, one.GetSize());
  // The array is gone; the record is still the caller's and usable.
  { CLocationInfoArray gone; }
  EXPECT_EQ("only", only->strLocation.strText);
  delete only;
}

TEST(CLocationInfoArray, SetAtReplacesWithoutDeleting) {
  CLocationInfoArray a;
  CLocationInfo* old = record("old", 1);
  a.AddLocation(old);
  a.AddLocation(record("keep", 2));
  a.SetAt(0, record("new", 3));
  EXPECT_EQ((std::vector<std::string>{"new", "keep"}), texts(a));
  EXPECT_EQ("old", old->strLocation.strText);  // still alive: the caller deletes it
  delete old;
  // Ownership is taken before the slot is overwritten, because afterwards position 1 holds null
  // and the pointer can no longer be read from the array.
  std::unique_ptr<CLocationInfo> keep(a.GetAt(1));
  a.SetAt(1, nullptr);  // the displaced record is the caller's again
  EXPECT_EQ(2, a.GetSize());
  EXPECT_EQ(nullptr, a.GetAt(1));
  a.RemoveAll();  // skips the null entry
  EXPECT_EQ(0, a.GetSize());
}

// The search settles on the first record with the same text, case included. A nonzero compare
// argument then also requires an equal qwValue, so {"A", 2} with compare 1 gives 0: the first A
// holds 1, and the second A, which holds 2, is not reached.
TEST(CLocationInfoArray, IsExistInArrayWithAndWithoutValues) {
  CLocationInfoArray a;
  a.AddLocation(record("A", 1));
  a.AddLocation(record("A", 2));
  a.AddLocation(record("C", 7));
  a.AddLocation(record("D", 8));
  // Emptying slot 2 puts a hole before D, so finding D proves that the search steps over null.
  std::unique_ptr<CLocationInfo> displaced(a.GetAt(2));
  a.SetAt(2, nullptr);
  const struct {
    const char* text;
    long long qw;
    int compare;
    int want;
  } cases[] = {
      {"A", 2, 1, 0},  // only the first A is examined
      {"A", 2, 0, 1}, {"A", 1, 1, 1}, {"A", 1, 0, 1}, {"a", 1, 0, 0},
      {"B", 0, 0, 0}, {"B", 0, 1, 0}, {"C", 7, 0, 0},  // behind a null entry
      {"D", 8, 1, 1}, {"D", 9, 7, 0}, {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    CLocationInfo probe;
    probe.strLocation = c.text;
    probe.qwValue = c.qw;
    EXPECT_EQ(c.want, a.IsExistInArray(&probe, c.compare)) << c.text << "/" << c.qw << "/" << c.compare;
  }
  EXPECT_EQ(0, a.IsExistInArray(nullptr, 0));
  EXPECT_EQ(0, a.IsExistInArray(nullptr, 1));
}

TEST(CLocationInfoArray, AssignmentMakesAnIndependentDeepCopy) {
  auto first = std::make_unique<CLocationInfoArray>();
  first->AddLocation(record("a", 1, 10));
  first->AddLocation(record("b", 2, 20));
  first->AddLocation(record("c", 3, 30));
  // Once the slot is null, this pointer is the last way to reach the record, which is deleted at
  // the end of the test.
  CLocationInfo* hole = first->GetAt(1);
  first->SetAt(1, nullptr);

  CLocationInfoArray second;
  // The target starts with a record of its own, which the assignment has to drop rather than keep
  // in front of the copies.
  second.AddLocation(record("stale", 0));
  second = *first;
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), texts(second));
  EXPECT_EQ((std::vector<std::string>{"a", "(null)", "c"}), texts(*first));
  // The copy closes the gap left by the hole, so "c" is at position 2 in the source and 1 in the
  // copy. Different addresses prove that the record was duplicated.
  ASSERT_NE(first->GetAt(2), second.GetAt(1));
  EXPECT_EQ(3, second.GetAt(1)->qwValue);
  EXPECT_EQ(30u, second.GetAt(1)->dwValue);

  second.GetAt(0)->strLocation = "changed";
  second.GetAt(0)->qwValue = 99;
  EXPECT_EQ("a", first->GetAt(0)->strLocation.strText);
  EXPECT_EQ(1, first->GetAt(0)->qwValue);

  // Destroying the first deletes only its own records (ASan would flag a
  // double delete or a use after free).
  first.reset();
  EXPECT_EQ((std::vector<std::string>{"changed", "c"}), texts(second));
  delete hole;
}

// An assignment that emptied its target first would delete the very records it is about to copy.
// The unchanged address shows that the record was left in place.
TEST(CLocationInfoArray, SelfAssignmentKeepsTheRecords) {
  CLocationInfoArray a;
  CLocationInfo* r = record("a", 1);
  a.AddLocation(r);
  CLocationInfoArray& alias = a;
  a = alias;
  ASSERT_EQ(1, a.GetSize());
  EXPECT_EQ(r, a.GetAt(0));
  EXPECT_EQ("a", a.GetAt(0)->strLocation.strText);
}

}  // namespace
