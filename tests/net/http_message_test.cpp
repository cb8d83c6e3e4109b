// The HTTP message layer in memory: status lines, fields, Content-Length,
// framing, chunked bodies and the incremental reply parser.
#include "net/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nvrkit::http::BodyKind;
using nvrkit::http::Error;
using nvrkit::http::ReplyParser;

TEST(HttpMessage, StatusLines) {
  struct Case {
    const char* line;
    bool valid;
    int code;
    nvrkit::http::StatusClass cls;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200, nvrkit::http::StatusClass::kSuccess},
      {"HTTP/1.0 404 Not Found\n", true, 404, nvrkit::http::StatusClass::kClientError},
      {"HTTP/1.1 503", true, 503, nvrkit::http::StatusClass::kServerError},
      {"HTTP/1.1 2004 x", false, 0, nvrkit::http::StatusClass::kNone},
      {"HTTP/1.1 20\r\n", false, 0, nvrkit::http::StatusClass::kNone},
      {"XXXX/9.9 200", false, 0, nvrkit::http::StatusClass::kNone},
      {"http/1.1 200 OK", false, 0, nvrkit::http::StatusClass::kNone},
      {"", false, 0, nvrkit::http::StatusClass::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    nvrkit::http::StatusLine s = nvrkit::http::parse_status_line(c.line);
    EXPECT_EQ(s.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(s.code, c.code);
      EXPECT_EQ(nvrkit::http::status_class(s.code), c.cls);
    }
  }
}

TEST(HttpMessage, ContentLengthIsStrict) {
  struct Case {
    const char* field;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"Content-Length: 27", true, 27},
      {"Content-Length:27", true, 27},
      {"content-length:\t27 \t", true, 27},
      {"CONTENT-LENGTH : 0", true, 0},
      {"Content-Length: 007", true, 7},
      {"Content-Length: 9223372036854775807", true, 9223372036854775807ull},
      {"Content-Length: -5", false, 0},
      {"Content-Length: +5", false, 0},
      {"Content-Length: 5x", false, 0},
      {"Content-Length: 5 5", false, 0},
      {"Content-Length: ", false, 0},
      {"Content-Length: 9223372036854775808", false, 0},
      {"Content-Length: 99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string_view name, value;
    ASSERT_TRUE(nvrkit::http::split_field(c.field, &name, &value));
    EXPECT_TRUE(nvrkit::http::same_name(name, "Content-Length"));
    std::uint64_t v = 12345;
    EXPECT_EQ(nvrkit::http::parse_content_length(value, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

constexpr auto kDone = ReplyParser::Step::kDone;
constexpr auto kError = ReplyParser::Step::kError;

struct Parsed {
  ReplyParser::Step step;
  std::string body;
  size_t used;
  ReplyParser parser;
};

// Feeds `text` one byte at a time (every split point at once), then the
// close when `close`.
Parsed parse(const std::string& text, bool close, ReplyParser::Options o = {}) {
  Parsed p{ReplyParser::Step::kNeedMore, "", 0, ReplyParser(o)};
  while (p.used < text.size() && p.step == ReplyParser::Step::kNeedMore) {
    size_t used = 0;
    p.step = p.parser.feed(text.data() + p.used, 1, &used, &p.body);
    p.used += used;
  }
  if (close && p.step == ReplyParser::Step::kNeedMore) p.step = p.parser.feed_close();
  return p;
}

TEST(HttpMessage, Framing) {
  struct Case {
    const char* name;
    std::string text;
    bool close;
    ReplyParser::Step step;
    std::string body;
    BodyKind kind;
    bool keep_alive;
    Error error;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", false, kDone, "hello",
       BodyKind::kLength, true, Error::kNone},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length:2\n\nhi", false, kDone, "hi", BodyKind::kLength,
       true, Error::kNone},
      {"chunked beats length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "5;name=\"x\"\r\nhello\r\nA \r\n0123456789\r\n0\r\nTrailer-A: 1\r\n\r\nNEXT",
       false, kDone, "hello0123456789", BodyKind::kChunked, false, Error::kNone},
      {"chunked HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nNEXT",
       false, kDone, "hi", BodyKind::kChunked, false, Error::kNone},
      {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, kDone, "",
       BodyKind::kChunked, true, Error::kNone},
      {"HTTP/1.0 to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, kDone, "all of it",
       BodyKind::kToClose, false, Error::kNone},
      {"HTTP/1.1 close to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall", true, kDone, "all",
       BodyKind::kToClose, false, Error::kNone},
      {"HTTP/1.0 keep-alive with length",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false, kDone, "x",
       BodyKind::kLength, true, Error::kNone},
      {"HTTP/1.1 without a length has no body", "HTTP/1.1 200 OK\r\n\r\nstray", false, kDone, "",
       BodyKind::kNone, false, Error::kNone},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, kDone, "",
       BodyKind::kNone, true, Error::kNone},
      {"other transfer coding ends at the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz",
       true, kDone, "zz", BodyKind::kToClose, false, Error::kNone},
      {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", false,
       kError, "", BodyKind::kNone, false, Error::kMalformed},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, kError, "half",
       BodyKind::kLength, true, Error::kClosed},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le", true, kError, "", BodyKind::kNone, false, Error::kClosed},
      {"cut chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, kError, "hel",
       BodyKind::kChunked, true, Error::kClosed},
      {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", false,
       kError, "", BodyKind::kChunked, true, Error::kMalformed},
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       false, kError, "ab", BodyKind::kChunked, true, Error::kMalformed},
      {"chunk size past 15 digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000001\r\n", false, kError, "",
       BodyKind::kChunked, true, Error::kTooLarge},
      {"head line too long",
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(nvrkit::http::kMaxHeadLine, 'a') + "\r\n\r\n", false, kError,
       "", BodyKind::kNone, false, Error::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, c.close);
    EXPECT_EQ(p.step, c.step);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.parser.error(), c.error);
    if (p.parser.head_done() && c.error != Error::kMalformed) {
      EXPECT_EQ(p.parser.framing().kind, c.kind);
      EXPECT_EQ(p.parser.framing().keep_alive, c.keep_alive);
    }
    // Nothing past the end of the reply is taken.
    if (c.step == kDone && c.text.size() >= 4 && c.text.compare(c.text.size() - 4, 4, "NEXT") == 0) {
      EXPECT_EQ(p.used, c.text.size() - 4);
    }
  }
}

TEST(HttpMessage, Limits) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < nvrkit::http::kMaxHeadFields; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse(head + "\r\n", false).step, ReplyParser::Step::kDone);
  Parsed over = parse(head + "X-Over: v\r\n\r\n", false);
  EXPECT_EQ(over.step, ReplyParser::Step::kError);
  EXPECT_EQ(over.parser.error(), Error::kTooLarge);

  // The body cap: a length above it is refused before any body byte, a
  // chunked or close-ended body once it passes it.
  ReplyParser::Options capped;
  capped.body_cap = 4;
  struct Case {
    std::string text;
    bool close;
    ReplyParser::Step step;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, ReplyParser::Step::kDone},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", false, ReplyParser::Step::kError},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       ReplyParser::Step::kError},
      {"HTTP/1.0 200 OK\r\n\r\nabcde", true, ReplyParser::Step::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = parse(c.text, c.close, capped);
    EXPECT_EQ(p.step, c.step);
    EXPECT_LE(p.body.size(), 4u);
    if (c.step == ReplyParser::Step::kError) {
      EXPECT_EQ(p.parser.error(), Error::kTooLarge);
    }
  }
}

TEST(HttpMessage, AllValuesOfOneName) {
  const std::string raw =
      "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"a\", algorithm=SHA-256\r\n"
      "Server: x\r\nWWW-Authenticate:Basic realm=\"a\"\r\n\r\nWWW-Authenticate: in the body\r\n";
  const std::vector<std::string> want = {"Digest realm=\"a\", algorithm=SHA-256", "Basic realm=\"a\""};
  EXPECT_EQ(nvrkit::http::field_values(raw, "WWW-Authenticate"), want);
  Parsed p = parse(raw, false);
  EXPECT_EQ(p.parser.head().values("WWW-Authenticate"), want);
  EXPECT_EQ(*p.parser.head().first("server"), "x");
  EXPECT_EQ(p.parser.head().first("Missing"), nullptr);
}

// Interim replies (RFC 9110 15.2) are read past, head and all, and the
// final reply is the reply, as curl reads them; 101 is final.
TEST(HttpMessage, InterimRepliesAreReadPast) {
  const std::string final_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string too_many;
  for (int i = 0; i <= nvrkit::http::kMaxInterimReplies; ++i) too_many += cont;
  struct Case {
    const char* name;
    std::string text;
    ReplyParser::Step step;
    int code;
    const char* body;
  } cases[] = {
      {"100 Continue", cont + final_reply, ReplyParser::Step::kDone, 200, "{}"},
      {"103 with fields, bare line feeds", "HTTP/1.1 103 Early Hints\nLink: </a>\n\n" + final_reply,
       ReplyParser::Step::kDone, 200, "{}"},
      {"as many as allowed",
       too_many.substr(cont.size()) + "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
       ReplyParser::Step::kDone, 404, "x"},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + final_reply,
       ReplyParser::Step::kDone, 101, ""},
      {"one too many", too_many + final_reply, ReplyParser::Step::kError, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, false);
    EXPECT_EQ(p.step, c.step);
    EXPECT_EQ(p.body, c.body);
    if (c.step == ReplyParser::Step::kError) {
      EXPECT_EQ(p.parser.error(), Error::kTooLarge);
      EXPECT_FALSE(p.parser.status_done());
      continue;
    }
    EXPECT_EQ(p.parser.head().status.code, c.code);
    EXPECT_EQ(p.parser.head().status_raw, p.parser.head().status_text + "\r\n");
  }
}

// obs-fold (RFC 9112 5.2): a folded line goes on with the field before it,
// read as one space, as http.client and curl read it; in a framing field a
// fold stays malformed (curl refuses a folded Content-Length too).
TEST(HttpMessage, FoldedFieldLines) {
  struct Case {
    const char* name;
    std::string head;
    ReplyParser::Step step;
    const char* field;
    const char* value;
  } cases[] = {
      {"space", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\nContent-Length: 2\r\n\r\nhi", kDone, "X-A",
       "1 continued"},
      {"tab and bare line feeds", "HTTP/1.1 200 OK\nX-A: a\n\tb\n c \nContent-Length: 2\n\nhi", kDone, "X-A",
       "a b c"},
      {"empty value", "HTTP/1.1 200 OK\r\nX-A:\r\n b\r\nContent-Length: 2\r\n\r\nhi", kDone, "X-A", "b"},
      {"folded challenge",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\",\r\n nonce=\"n\"\r\n"
       "Content-Length: 2\r\n\r\nhi",
       kDone, "WWW-Authenticate", "Digest realm=\"a\", nonce=\"n\""},
      {"folded Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nhi", kError, nullptr,
       nullptr},
      {"folded Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n",
       kError, nullptr, nullptr},
      {"nothing to go on with", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 2\r\n\r\nhi", kError, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.head, false);
    EXPECT_EQ(p.step, c.step);
    if (c.step == kError) {
      EXPECT_EQ(p.parser.error(), Error::kMalformed);
      continue;
    }
    EXPECT_EQ(p.body, "hi");
    ASSERT_NE(p.parser.head().first(c.field), nullptr);
    EXPECT_EQ(*p.parser.head().first(c.field), c.value);
    // The raw head's values read the same.
    EXPECT_EQ(nvrkit::http::field_values(c.head, c.field), std::vector<std::string>{c.value});
  }
  // Folded lines count against the head's field lines.
  std::string many = "HTTP/1.1 200 OK\r\nX-A: a\r\n";
  for (int i = 0; i < nvrkit::http::kMaxHeadFields; ++i) many += " more\r\n";
  Parsed over = parse(many + "\r\n", false);
  EXPECT_EQ(over.step, kError);
  EXPECT_EQ(over.parser.error(), Error::kTooLarge);
}

}  // namespace
