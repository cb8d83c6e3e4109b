#include "nvrkit/cstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The stored text with every byte, embedded NULs included.
std::string bytes(const CString& s) { return s.strText; }

struct ExtractCase {
  const char* text;
  char op;  // 'L' Left, 'R' Right, 'M' Mid
  int a;
  int b;
  const char* want;
};

TEST(CString, LeftRightMidTable) {
  const ExtractCase cases[] = {
      {"abc", 'L', 2, 0, "ab"},         {"abc", 'L', 3, 0, "abc"}, {"abc", 'L', 10, 0, "abc"},
      {"abc", 'L', 0, 0, ""},           {"abc", 'L', -1, 0, ""},   {"", 'L', 5, 0, ""},
      {"abc", 'R', 1, 0, "c"},          {"abc", 'R', 3, 0, "abc"}, {"abc", 'R', 7, 0, "abc"},
      {"abc", 'R', 0, 0, ""},           {"abc", 'R', -2, 0, ""},   {"abc", 'R', 2, 0, "bc"},
      {"abc", 'M', 1, 1, "b"},          {"abc", 'M', 0, 3, "abc"}, {"abc", 'M', 3, 0, ""},
      {"abc", 'M', 1, 10, "bc"},        {"abc", 'M', 3, 2, ""},    {"abc", 'M', 4, 1, ""},
      {"abc", 'M', 1000, 1, ""},        {"abc", 'M', -1, 2, "ab"}, {"abc", 'M', 1, -1, ""},
      {"abc", 'M', 2, 0x7fffffff, "c"},
  };
  for (const auto& c : cases) {
    const CString s(c.text);
    CString got = c.op == 'L' ? s.Left(c.a) : c.op == 'R' ? s.Right(c.a) : s.Mid(c.a, c.b);
    EXPECT_EQ(c.want, bytes(got)) << c.op << "(" << c.a << "," << c.b << ") on '" << c.text << "'";
    EXPECT_EQ(c.text, bytes(s)) << "source changed";
  }
}

TEST(CString, FindTable) {
  struct {
    const char* text;
    const char* needle;
    int start;
    int want;
  } const cases[] = {
      {"abcb", "b", 0, 1},   {"abcb", "b", 2, 3},  {"abcb", "x", 0, -1},  {"abcb", "", 2, 2},
      {"abcb", "", 4, 4},    {"abcb", "b", 4, -1}, {"abcb", "cb", 0, 2},  {"abcb", "bcbx", 0, -1},
      {"abcb", "a", -1, -1}, {"abcb", "", 5, -1},  {"abcb", "b", 99, -1}, {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    const CString s(c.text);
    EXPECT_EQ(c.want, s.Find(c.needle, c.start))
        << "'" << c.needle << "' from " << c.start << " in " << c.text;
  }
}

// Find sees the text as a C string: nothing at or after the first embedded
// NUL matches, and a start past a NUL finds nothing, while an empty needle
// still yields any start up to the full length.
TEST(CString, FindAtEmbeddedNuls) {
  struct {
    std::string text;
    const char* needle;
    int start;
    int want;
  } const cases[] = {
      {std::string("ab\0cab", 6), "a", 0, 0},   {std::string("ab\0cab", 6), "b", 0, 1},
      {std::string("ab\0cab", 6), "b", 1, 1},   {std::string("ab\0cab", 6), "c", 0, -1},
      {std::string("ab\0cab", 6), "ab", 1, -1}, {std::string("ab\0cab", 6), "cab", 0, -1},
      {std::string("ab\0cab", 6), "a", 2, -1},  {std::string("ab\0cab", 6), "a", 3, -1},
      {std::string("ab\0cab", 6), "", 4, 4},    {std::string("ab\0cab", 6), "", 6, 6},
      {std::string("ab\0cab", 6), "", 7, -1},   {std::string("ab\0cab", 6), "b", 6, -1},
      {std::string("\0abc", 4), "a", 0, -1},    {std::string("\0abc", 4), "", 0, 0},
      {std::string("abc\0", 4), "c", 0, 2},     {std::string("abc\0", 4), "bc", 1, 1},
      {std::string("abc\0", 4), "c", 3, -1},    {std::string("abc\0", 4), "", 4, 4},
      {std::string("xy\0\0xy", 6), "xy", 0, 0}, {std::string("xy\0\0xy", 6), "y", 2, -1},
  };
  for (const auto& c : cases) {
    CString s;
    s.strText = c.text;
    EXPECT_EQ(c.want, s.Find(c.needle, c.start))
        << "'" << c.needle << "' from " << c.start << " in a " << c.text.size() << "-byte text";
  }
}

// Texts in which the needle's first byte is everywhere: every place is a
// candidate that fails until the match, the worst case of a first-byte scan,
// which Find leaves for a linear search; the answers stay the same,
// embedded NULs included.
TEST(CString, FindOnTextsFullOfNearMatches) {
  const std::string run(300, 'a');
  struct {
    std::string text;
    const char* needle;
    int start;
    int want;
  } const cases[] = {
      {run + "b", "aab", 0, 298},
      {run + "b", "aab", 297, 298},
      {run + "b", "aab", 299, -1},
      {run + "b", "aaaab", 7, 296},
      {run, "aab", 0, -1},
      {run + std::string("\0aab", 4), "aab", 0, -1},
      {run + "b" + std::string("\0aab", 4), "aab", 0, 298},
      {run + "cab" + run + "b", "aaab", 0, 303 + 297},
  };
  for (const auto& c : cases) {
    CString s;
    s.strText = c.text;
    EXPECT_EQ(c.want, s.Find(c.needle, c.start))
        << "'" << c.needle << "' from " << c.start << " in a " << c.text.size() << "-byte text";
  }
}

TEST(CString, ReplaceTable) {
  struct {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
    int count;
  } const cases[] = {
      {"1.2.3", ".", "", "123", 2},
      {"abcd", "bc", "X", "aXd", 1},
      {"ababab", "ab", "xyz", "xyzxyzxyz", 3},
      {"abc", "abcd", "x", "abc", 0},
      {"aaa", "aa", "b", "ba", 1},
      {"aaaa", "a", "aa", "aaaaaaaa", 4},
      {"abc", "", "x", "abc", 0},
      {"", "", "", "", 0},
      {"", "a", "b", "", 0},
      {"xay", "a", "a", "xay", 1},
      {"abc", "c", "cde", "abcde", 1},
      {"cab", "c", "", "ab", 1},
      {"abab", "abc", "x", "abab", 0},
      {"xxab", "ab", "Y", "xxY", 1},
      {"aXbab", "ab", "-", "aXb-", 1},
      {"a.b..c", ".", "..", "a..b....c", 3},
  };
  for (const auto& c : cases) {
    CString s(c.text);
    EXPECT_EQ(c.count, s.Replace(c.from, c.to)) << c.text << ": '" << c.from << "' -> '" << c.to << "'";
    EXPECT_EQ(c.want, bytes(s)) << c.text << ": '" << c.from << "' -> '" << c.to << "'";
  }
}

TEST(CString, ReplaceGrowsALongTextWhereEveryByteMatches) {
  std::string text(1000, 'a');
  CString s(text.c_str());
  EXPECT_EQ(1000, s.Replace("a", "bcd"));
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "bcd";
  EXPECT_EQ(want, bytes(s));
}

TEST(CString, TrimTable) {
  struct {
    const char* text;
    bool left;
    const char* set;
    const char* want;
  } const cases[] = {
      {"  \tab ", true, " \t", "ab "},
      {"   ", false, " ", ""},
      {" ab ", true, "", " ab "},
      {" ab ", false, "", " ab "},
      {"  ab  ", false, " ", "  ab"},
      {"xxyx", true, "xy", ""},
      {"abc", true, "cb", "abc"},
      {"abc", false, "cb", "a"},
      {"", true, " ", ""},
      {"", false, " ", ""},
  };
  for (const auto& c : cases) {
    CString s(c.text);
    if (c.left) {
      s.TrimLeft(c.set);
    } else {
      s.TrimRight(c.set);
    }
    EXPECT_EQ(c.want, bytes(s)) << (c.left ? "TrimLeft" : "TrimRight") << " '" << c.set << "' on '" << c.text
                                << "'";
  }
}

TEST(CString, MakeUpperChangesLettersOnly) {
  struct {
    const char* text;
    const char* want;
  } const cases[] = {{"a1b-", "A1B-"}, {"ABC", "ABC"}, {"", ""}, {"z\xe9!", "Z\xe9!"}};
  for (const auto& c : cases) {
    CString s(c.text);
    s.MakeUpper();
    EXPECT_EQ(c.want, bytes(s)) << c.text;
  }
}

TEST(CString, GetBufferTable) {
  struct {
    const char* text;
    int size;
    const char* written;  // null: write nothing
    const char* want_before;
    const char* want_after;
  } const cases[] = {
      {"abc", 2, "xy", "ab", "xy"}, {"abc", 10, nullptr, "abc", "abc"}, {"abc", 0, nullptr, "", ""},
      {"", 4, "wxyz", "", "wxyz"},  {"abc", 3, "z", "abc", "z"},
  };
  for (const auto& c : cases) {
    CString s(c.text);
    char* buf = s.GetBuffer(c.size);
    ASSERT_NE(nullptr, buf);
    EXPECT_STREQ(c.want_before, buf);
    // The bytes after the copied text up to the requested size are zero.
    for (int i = static_cast<int>(strlen(buf)); i <= c.size; ++i) EXPECT_EQ('\0', buf[i]) << i;
    if (c.written != nullptr) strcpy(buf, c.written);
    EXPECT_EQ(c.text, bytes(s)) << "text changed before ReleaseBuffer";
    EXPECT_EQ(static_cast<int>(strlen(c.text)), s.GetLength());
    s.ReleaseBuffer(0);
    EXPECT_EQ(c.want_after, bytes(s));
    EXPECT_EQ(nullptr, s.pBuffer);
  }
}

TEST(CString, GetBufferRefusesANegativeSizeAndKeepsTheOutstandingBuffer) {
  CString s("abc");
  char* buf = s.GetBuffer(5);
  ASSERT_NE(nullptr, buf);
  strcpy(buf, "kept");
  EXPECT_EQ(nullptr, s.GetBuffer(-1));
  EXPECT_EQ(buf, s.pBuffer);
  s.ReleaseBuffer(0);
  EXPECT_EQ("kept", bytes(s));
}

TEST(CString, SecondGetBufferReplacesTheFirstAndReleaseWithoutBufferDoesNothing) {
  CString s("abc");
  strcpy(s.GetBuffer(3), "old");
  char* second = s.GetBuffer(1);
  EXPECT_STREQ("a", second);
  s.ReleaseBuffer(0);
  EXPECT_EQ("a", bytes(s));
  s.ReleaseBuffer(0);
  EXPECT_EQ("a", bytes(s));
}

TEST(CString, DestructorReleasesAnOutstandingBuffer) {
  // The leak checkers (LeakSanitizer, valgrind) fail this when the buffer is lost.
  auto* s = new CString("abc");
  ASSERT_NE(nullptr, s->GetBuffer(64));
  delete s;
  CString local("x");
  ASSERT_NE(nullptr, local.GetBuffer(16));
}

TEST(CString, CopiesAndMovesCarryTheTextOnly) {
  CString src("abc");
  char* buf = src.GetBuffer(8);
  ASSERT_NE(nullptr, buf);
  strcpy(buf, "srcbuf");

  CString copy(src);
  EXPECT_EQ("abc", bytes(copy));
  EXPECT_EQ(nullptr, copy.pBuffer);
  copy.ReleaseBuffer(0);
  EXPECT_EQ("abc", bytes(copy));

  CString assigned("old");
  ASSERT_NE(nullptr, assigned.GetBuffer(4));
  assigned = src;
  EXPECT_EQ("abc", bytes(assigned));
  EXPECT_EQ(nullptr, assigned.pBuffer);

  CString moved(std::move(src));
  EXPECT_EQ("abc", bytes(moved));
  EXPECT_EQ(nullptr, moved.pBuffer);

  CString move_assigned("zz");
  ASSERT_NE(nullptr, move_assigned.GetBuffer(2));
  move_assigned = std::move(moved);
  EXPECT_EQ("abc", bytes(move_assigned));
  EXPECT_EQ(nullptr, move_assigned.pBuffer);

  // The source keeps its own buffer and can still release it.
  EXPECT_EQ(buf, src.pBuffer);
  src.ReleaseBuffer(0);
  EXPECT_EQ("srcbuf", bytes(src));

  // Results of Left/Right/Mid arrive without a buffer even when the source has one.
  CString withbuf("hello");
  ASSERT_NE(nullptr, withbuf.GetBuffer(5));
  CString piece = withbuf.Left(2);
  EXPECT_EQ(nullptr, piece.pBuffer);
  EXPECT_EQ("he", bytes(piece));
}

TEST(CString, SelfAssignmentKeepsTextAndBuffer) {
  CString s("abc");
  char* buf = s.GetBuffer(3);
  CString& alias = s;
  s = alias;
  EXPECT_EQ("abc", bytes(s));
  EXPECT_EQ(buf, s.pBuffer);
}

TEST(CString, AssignmentFromTextLeavesBufferAlone) {
  CString s("abc");
  char* buf = s.GetBuffer(3);
  s = "new";
  EXPECT_EQ(buf, s.pBuffer);
  EXPECT_EQ(1, s.Empty());
  EXPECT_EQ(buf, s.pBuffer);
  EXPECT_EQ(1, s.IsEmpty());
  s.ReleaseBuffer(0);
  EXPECT_EQ("abc", bytes(s));
  EXPECT_EQ(0, s.IsEmpty());
}

TEST(CString, Comparisons) {
  CString abc("abc");
  CString upper("ABC");
  CString same("abc");
  EXPECT_EQ(0, abc == upper);
  EXPECT_EQ(1, abc != upper);
  EXPECT_EQ(1, abc == same);
  EXPECT_EQ(0, abc != same);
  EXPECT_EQ(0, abc.CompareNoCase("ABC"));
  EXPECT_LT(abc.CompareNoCase("abd"), 0);
  EXPECT_GT(abc.CompareNoCase("ab"), 0);
  EXPECT_EQ(0, abc != "abc");
  EXPECT_EQ(1, CString("abcd") != "abc");
  EXPECT_EQ(1, abc != "ab");
  EXPECT_EQ(1, abc != "abd");

  // Embedded NULs count for the CString comparisons and the C-string one.
  CString nul("abc");
  nul += '\0';
  EXPECT_EQ(0, nul == abc);
  EXPECT_EQ(1, nul != "abc");
  CString nul2("abc");
  nul2 += '\0';
  EXPECT_EQ(1, nul == nul2);
}

TEST(CString, FormatReplacesTheText) {
  CString s("old");
  s.Format("%d-%s", 7, "x");
  EXPECT_EQ("7-x", bytes(s));
  s.Format("[%s]", static_cast<char*>(s));
  EXPECT_EQ("[7-x]", bytes(s));
  s.Format("%s", "");
  EXPECT_EQ(1, s.IsEmpty());
}

TEST(CString, FormatCutsLongResultsAt4095Bytes) {
  const struct {
    size_t len;
    size_t want;
  } cases[] = {{4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
  for (const auto& c : cases) {
    std::string big(c.len, 'q');
    CString s;
    s.Format("%s", big.c_str());
    EXPECT_EQ(big.substr(0, c.want), bytes(s)) << c.len;
  }
}

TEST(CString, EmbeddedNulFromAppend) {
  CString s("ab");
  s += 'c';
  EXPECT_EQ(3, s.GetLength());
  s += '\0';
  s += 'd';
  EXPECT_EQ(5, s.GetLength());
  EXPECT_STREQ("abc", static_cast<char*>(s));
  EXPECT_EQ('\0', s.GetAt(3));
  EXPECT_EQ('d', s.GetAt(4));
  EXPECT_EQ(std::string("abc\0d", 5), bytes(s));

  // Operations on the C-string view see the text up to the NUL...
  EXPECT_EQ(-1, s.Find("d", 0));
  EXPECT_EQ(-1, s.Find("a", 4));
  EXPECT_EQ("ab", bytes(s.Left(2)));
  EXPECT_EQ("abc", bytes(s.Left(4)));
  EXPECT_EQ(std::string("abc\0d", 5), bytes(s.Left(5)));
  EXPECT_EQ("d", bytes(s.Right(1)));
  EXPECT_EQ("", bytes(s.Right(2)));
  EXPECT_EQ("bc", bytes(s.Mid(1, 4)));
  EXPECT_EQ("", bytes(s.Mid(4, 1)));
  EXPECT_EQ("", bytes(s.Mid(3, 2)));

  // ...and those that store their result drop the NUL and what follows.
  const struct {
    const char* name;
    void (*op)(CString&);
    const char* want;
  } stores[] = {
      {"TrimLeft", [](CString& t) { t.TrimLeft(" "); }, "abc"},
      {"TrimRight", [](CString& t) { t.TrimRight(" "); }, "abc"},
      {"TrimLeft empty set", [](CString& t) { t.TrimLeft(""); }, "abc"},
      {"MakeUpper", [](CString& t) { t.MakeUpper(); }, "ABC"},
      {"Replace", [](CString& t) { t.Replace("d", "x"); }, "abc"},
  };
  for (const auto& c : stores) {
    CString t(s);
    c.op(t);
    EXPECT_EQ(c.want, bytes(t)) << c.name;
    EXPECT_EQ(static_cast<int>(strlen(c.want)), t.GetLength()) << c.name;
  }
}

TEST(CString, GetAtAndWritingThroughTheCharPointer) {
  CString s("abc");
  EXPECT_EQ('a', s.GetAt(0));
  EXPECT_EQ('c', s.GetAt(2));
  EXPECT_EQ('\0', s.GetAt(3));
  EXPECT_EQ('\0', s.GetAt(4));
  EXPECT_EQ('\0', s.GetAt(-1));
  char* p = s;
  p[1] = 'X';
  EXPECT_EQ("aXc", bytes(s));
  EXPECT_EQ(3, s.GetLength());
  CString empty;
  EXPECT_STREQ("", static_cast<char*>(empty));
  EXPECT_EQ(1, empty.IsEmpty());
  EXPECT_EQ(0, empty.GetLength());
}

}  // namespace
