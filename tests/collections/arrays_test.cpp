#include "nvrkit/arrays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int slots[4];  // A, B, C, D
void* const A = &slots[0];
void* const B = &slots[1];
void* const C = &slots[2];
void* const D = &slots[3];

std::vector<void*> contents(CPtrArray& a) {
  std::vector<void*> out;
  for (int i = 0; i < a.GetSize(); ++i) out.push_back(a.GetAt(i));
  return out;
}

TEST(CPtrArray, AddReturnsPositionsInOrder) {
  CPtrArray a;
  EXPECT_EQ(0, a.GetSize());
  EXPECT_EQ(0, a.Add(A));
  EXPECT_EQ(1, a.Add(B));
  EXPECT_EQ(2, a.Add(nullptr));
  EXPECT_EQ(3, a.GetSize());
  EXPECT_EQ((std::vector<void*>{A, B, nullptr}), contents(a));
}

TEST(CPtrArray, RemoveAtEveryPosition) {
  const struct {
    int index;
    std::vector<void*> want;
  } cases[] = {
      {0, {B, C, D}},     {1, {A, C, D}},    {2, {A, B, D}},        {3, {A, B, C}},
      {-1, {A, B, C, D}}, {4, {A, B, C, D}}, {-1000, {A, B, C, D}}, {1 << 30, {A, B, C, D}},
  };
  for (const auto& c : cases) {
    CPtrArray a;
    for (void* p : {A, B, C, D}) a.Add(p);
    a.RemoveAt(c.index);
    EXPECT_EQ(c.want, contents(a)) << "RemoveAt(" << c.index << ")";
  }
  CPtrArray empty;
  empty.RemoveAt(0);
  EXPECT_EQ(0, empty.GetSize());
}

TEST(CPtrArray, RemoveAllLeavesThePointedObjectsAlive) {
  auto* one = new std::string("one");
  auto* two = new std::string("two");
  CPtrArray a;
  a.Add(one);
  a.Add(two);
  a.RemoveAll();
  EXPECT_EQ(0, a.GetSize());
  EXPECT_EQ("one", *one);  // a freed object would fail here under ASan
  EXPECT_EQ("two", *two);
  delete one;
  delete two;
  EXPECT_EQ(0, a.Add(A));
}

TEST(CPtrArray, SetAtReplacesInRangeOnlyAndGetAtRefusesOutOfRange) {
  CPtrArray a;
  a.Add(A);
  a.Add(B);
  a.SetAt(0, C);
  EXPECT_EQ(C, a.GetAt(0));
  a.SetAt(2, D);
  a.SetAt(-1, D);
  EXPECT_EQ((std::vector<void*>{C, B}), contents(a));
  EXPECT_EQ(nullptr, a.GetAt(2));
  EXPECT_EQ(nullptr, a.GetAt(-1));
}

std::vector<std::string> texts(CStringArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.GetSize(); ++i) out.push_back(a.GetAt(i).strText);
  return out;
}

TEST(CStringArray, AddCopiesAndGetAtReturnsACopy) {
  CStringArray a;
  CString first("first");
  char* buf = first.GetBuffer(8);
  CString second("second");
  EXPECT_EQ(0, a.Add(first));
  EXPECT_EQ(1, a.Add(second));
  EXPECT_EQ(2, a.GetSize());
  // The argument is unchanged, its buffer stays its own and the stored copy has none.
  EXPECT_EQ("first", first.strText);
  EXPECT_EQ(buf, first.pBuffer);
  EXPECT_EQ(nullptr, a.items[0].pBuffer);

  first += '!';
  CString got = a.GetAt(0);
  got += 'x';
  EXPECT_EQ("first", a.GetAt(0).strText);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), texts(a));
  EXPECT_EQ("", a.GetAt(2).strText);
  EXPECT_EQ("", a.GetAt(-1).strText);
}

TEST(CStringArray, RemoveAtEveryPosition) {
  const struct {
    int index;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"b", "c"}}, {1, {"a", "c"}}, {2, {"a", "b"}}, {-1, {"a", "b", "c"}}, {3, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    CStringArray a;
    for (const char* t : {"a", "b", "c"}) {
      CString s(t);
      a.Add(s);
    }
    a.RemoveAt(c.index);
    EXPECT_EQ(c.want, texts(a)) << "RemoveAt(" << c.index << ")";
  }
  CStringArray empty;
  empty.RemoveAt(0);
  EXPECT_EQ(0, empty.GetSize());
}

}  // namespace
