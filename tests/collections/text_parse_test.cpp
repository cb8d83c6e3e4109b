/*
 * Checks helpers that cut text into lines, take the value out of a "name: value" line, and judge
 * whether text is a number or an IPv4 address. ReadLine consumes its input: it takes the line and
 * its CR LF off the front, so repeated calls walk through the text until one returns 0.
 * GetLineValue and the number checks leave their inputs unchanged. Output strings start as
 * "stale", which exposes a call that returns without writing them.
 */
#include "nvrkit/text_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReadLine, TakesCrLfLinesOneByOne) {
  CString text("a\r\nb\r\nc");
  CString line("stale");
  EXPECT_EQ(1, ReadLine(text, line));
  EXPECT_EQ("a", line.strText);
  EXPECT_EQ("b\r\nc", text.strText);
  EXPECT_EQ(1, ReadLine(text, line));
  EXPECT_EQ("b", line.strText);
  EXPECT_EQ("c", text.strText);
  // A tail without CR LF is not delivered as a line: the result is 0 and both strings end up
  // empty, so "c" is gone.
  EXPECT_EQ(0, ReadLine(text, line));
  EXPECT_EQ("", line.strText);
  EXPECT_EQ("", text.strText);
}

// Only CR directly followed by LF ends a line. In "\n\r\r\nx" the first such pair starts at offset
// 2, which leaves "\n\r" as the line and "x" as the rest.
TEST(ReadLine, EdgeCases) {
  const struct {
    const char* text;
    int want;
    const char* line;
    const char* rest;
  } cases[] = {
      {"\r\n", 1, "", ""},
      {"no end", 0, "", ""},
      {"", 0, "", ""},
      {"lone\nlf\r\n", 1, "lone\nlf", ""},
      {"lone\rcr\r\nnext", 1, "lone\rcr", "next"},
      {"\r\n\r\n", 1, "", "\r\n"},
      {"\n\r\r\nx", 1, "\n\r", "x"},
      {"a\r", 0, "", ""},
  };
  for (const auto& c : cases) {
    CString text(c.text);
    CString line("stale");
    EXPECT_EQ(c.want, ReadLine(text, line)) << c.text;
    EXPECT_EQ(c.line, line.strText) << c.text;
    EXPECT_EQ(c.rest, text.strText) << c.text;
  }
}

// When one object serves as both arguments, the remaining text must win over the line.
TEST(ReadLine, SameObjectForTextAndLine) {
  CString both("head\r\ntail");
  EXPECT_EQ(1, ReadLine(both, both));
  EXPECT_EQ("tail", both.strText);
}

// The name is compared without regard to case and must fill the whole part before the first colon,
// so "ke", "keys" and the blank in "Name : x" all fail. Blanks around the value are trimmed but
// tabs are kept: "Key: v\t " gives "v\t". A failed match empties the value.
TEST(GetLineValue, NamesValuesBlanksTabsAndColons) {
  const struct {
    const char* line;
    const char* name;
    int want;
    const char* value;
  } cases[] = {
      {"Content-Length: 42", "content-length", 1, "42"},
      {"Host:  cam ", "HOST", 1, "cam"},
      {"Name : x", "NAME", 0, ""},
      {"no colon here", "no colon here", 0, ""},
      {"A:b:c", "a", 1, "b:c"},
      {"A: b : c ", "A", 1, "b : c"},
      {"Key:\tv", "key", 1, "\tv"},
      {"Key: v\t ", "key", 1, "v\t"},
      {"Key:", "key", 1, ""},
      {"Key:   ", "KEY", 1, ""},
      {":v", "", 1, "v"},
      {" Key: v", "key", 0, ""},
      {"Key: v", "ke", 0, ""},
      {"Key: v", "keys", 0, ""},
  };
  for (const auto& c : cases) {
    CString line(c.line);
    CString name(c.name);
    CString value("stale");
    EXPECT_EQ(c.want, GetLineValue(line, name, value)) << c.line << " / " << c.name;
    EXPECT_EQ(c.value, value.strText) << c.line << " / " << c.name;
    EXPECT_EQ(c.line, line.strText);
    EXPECT_EQ(c.name, name.strText) << "the caller's name must stay as it was";
  }
}

// Empty text counts as natural but not as numeric, and a single dot is numeric even alone. The
// characters "/" and ":" are the ASCII neighbours of "0" and "9", so they catch a digit range that
// is one too wide.
TEST(TextValidity, IsNaturalAndIsNumeric) {
  const struct {
    const char* text;
    int natural;
    int numeric;
  } cases[] = {
      {"", 1, 0},      {"0123", 1, 1}, {"12", 1, 1},  {"12a", 0, 0}, {"-1", 0, 0},
      {"1.5", 0, 1},   {"1.", 0, 1},   {".5", 0, 1},  {".", 0, 1},   {"..", 0, 0},
      {"1.2.3", 0, 0}, {"1e5", 0, 0},  {" 12", 0, 0}, {"12 ", 0, 0}, {"\xb9", 0, 0},
      {"/", 0, 0},     {":", 0, 0},    {"9", 1, 1},   {"0", 1, 1},   {"+1", 0, 0},
  };
  for (const auto& c : cases) {
    CString s(c.text);
    EXPECT_EQ(c.natural, IsNatural(s)) << "IsNatural '" << c.text << "'";
    EXPECT_EQ(c.numeric, IsNumeric(s)) << "IsNumeric '" << c.text << "'";
    EXPECT_EQ(c.text, s.strText) << "argument changed";
  }
}

// The zero byte is appended separately because a C string literal would end there. A check that
// stopped at it would see "12" and answer 1.
TEST(TextValidity, IsNaturalSeesEveryByteOfTheText) {
  CString s("12");
  s += '\0';
  s += '3';
  EXPECT_EQ(0, IsNatural(s));
}

TEST(TextValidity, IsValidIPAddr) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"192.168.0.1", 1}, {"10.1", 1},         {"127.0.0.1", 1}, {"0.0.0.0", 1},
      {"abc", 0},         {"1.2.3.256", 0},    {"", 0},          {"255.255.255.255", 0},
      {"1.2.3.4.5", 0},   {"192.168.0.1x", 0}, {"0x7f.1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, IsValidIPAddr(c.text)) << c.text;
}

}  // namespace
