// The HTTP message layer in memory. Two kinds of input:
// - a reply built from fuzzed parts (status, fields spelt in any case with
//   any blanks, a Content-Length, chunked with random sizes, extensions and
//   trailers, or a body ended by the close), which the parser must take
//   apart exactly: the body, the fields, the framing and where it ends;
// - raw bytes, which must give the same outcome however they are split
//   into feeds, never a body past the cap, and never use bytes past the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "net/http_message.h"

namespace {

using nvrkit::http::BodyKind;
using nvrkit::http::ReplyParser;

struct Outcome {
  ReplyParser::Step step;
  size_t used = 0;
  std::string body;
  std::vector<nvrkit::http::Field> fields;
  BodyKind kind = BodyKind::kNone;
  nvrkit::http::Error error = nvrkit::http::Error::kNone;
};

// Feeds `text` in pieces of the given sizes (cycled), then the close when
// `close` and the parser still needs more.
Outcome run(const std::string& text, const std::vector<size_t>& pieces, ReplyParser::Options o, bool close) {
  ReplyParser p(o);
  Outcome out;
  size_t at = 0, k = 0;
  ReplyParser::Step step = ReplyParser::Step::kNeedMore;
  while (at < text.size() && step == ReplyParser::Step::kNeedMore) {
    size_t n = pieces.empty() ? text.size() - at : pieces[k++ % pieces.size()];
    if (n == 0) n = 1;
    if (n > text.size() - at) n = text.size() - at;
    size_t used = 0;
    step = p.feed(text.data() + at, n, &used, &out.body);
    CHECK(used <= n);
    // A parser that needs more has used everything it was given.
    CHECK(step != ReplyParser::Step::kNeedMore || used == n);
    at += used;
    CHECK(out.body.size() <= o.body_cap);
  }
  if (close && step == ReplyParser::Step::kNeedMore) step = p.feed_close();
  out.step = step;
  out.used = at;
  out.fields = p.head().fields;
  out.kind = p.framing().kind;
  out.error = p.error();
  CHECK(step == p.step());
  return out;
}

std::string random_case(FuzzedDataProvider& in, const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (in.ConsumeBool())
      c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::string blanks(FuzzedDataProvider& in) {
  static const char* kinds[] = {"", " ", "\t", "  ", " \t"};
  return kinds[in.ConsumeIntegralInRange<int>(0, 4)];
}

std::string eol(FuzzedDataProvider& in) { return in.ConsumeBool() ? "\r\n" : "\n"; }

void built(FuzzedDataProvider& in, const std::vector<size_t>& pieces) {
  int framing = in.ConsumeIntegralInRange<int>(0, 2);  // length, chunked, close
  bool http10 = framing == 2 && in.ConsumeBool();
  std::string body = in.ConsumeRandomLengthString(3000);
  std::string text = std::string(http10 ? "HTTP/1.0" : "HTTP/1.1") + " 200 OK" + eol(in);
  std::vector<std::pair<std::string, std::string>> extra;
  int n_extra = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n_extra; ++i) {
    std::string name = "X-F" + std::to_string(i);
    std::string value = in.ConsumeRandomLengthString(40);
    // Values are printable and carry no line end.
    for (char& c : value)
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = 'v';
    extra.emplace_back(name, value);
    text += random_case(in, name) + blanks(in) + ":" + blanks(in) + value + blanks(in) + eol(in);
  }
  if (framing == 0) {
    text += random_case(in, "Content-Length") + ":" + blanks(in) + std::to_string(body.size()) + blanks(in) +
            eol(in);
  } else if (framing == 1) {
    text += random_case(in, "Transfer-Encoding") + ":" + blanks(in) + random_case(in, "chunked") + eol(in);
  } else if (!http10) {
    text += "Connection: close" + eol(in);
  }
  text += eol(in);
  if (framing == 1) {
    size_t at = 0;
    while (at < body.size()) {
      size_t n = in.ConsumeIntegralInRange<size_t>(1, 700);
      if (n > body.size() - at) n = body.size() - at;
      char size[32];
      std::snprintf(size, sizeof size, in.ConsumeBool() ? "%zx" : "%zX", n);
      text += std::string(in.ConsumeBool() ? "0" : "") + size;
      if (in.ConsumeBool()) text += blanks(in) + ";ext=" + std::to_string(n);
      text += eol(in) + body.substr(at, n) + eol(in);
      at += n;
    }
    text += "0" + eol(in);
    if (in.ConsumeBool()) text += "X-Trailer: t" + eol(in);
    text += eol(in);
  } else {
    text += body;
  }
  const size_t reply_len = text.size();
  std::string after = framing == 2 ? std::string() : in.ConsumeRandomLengthString(40);
  text += after;

  ReplyParser::Options o;
  Outcome r = run(text, pieces, o, framing == 2);
  CHECK(r.step == ReplyParser::Step::kDone);
  CHECK(r.body == body);
  CHECK(r.used == reply_len);  // nothing past the reply is taken
  CHECK(r.kind == (framing == 0   ? BodyKind::kLength
                   : framing == 1 ? BodyKind::kChunked
                                  : BodyKind::kToClose));
  for (const auto& [name, value] : extra) {
    bool found = false;
    for (const auto& f : r.fields)
      if (nvrkit::http::same_name(f.name, name) && f.value == value) found = true;
    CHECK(found);
  }
  // A cap below the body refuses it.
  if (!body.empty()) {
    o.body_cap = body.size() - 1;
    Outcome c = run(text, pieces, o, framing == 2);
    CHECK(c.step == ReplyParser::Step::kError && c.error == nvrkit::http::Error::kTooLarge);
  }
}

void raw(FuzzedDataProvider& in, const std::vector<size_t>& pieces) {
  ReplyParser::Options o;
  o.head_request = in.ConsumeBool();
  o.status_read = in.ConsumeBool();
  if (in.ConsumeBool()) o.body_cap = in.ConsumeIntegralInRange<size_t>(0, 4096);
  bool close = in.ConsumeBool();
  std::string text = in.ConsumeRemainingBytesAsString();
  Outcome whole = run(text, {}, o, close);
  Outcome split = run(text, pieces, o, close);
  CHECK(whole.step == split.step);
  CHECK(whole.error == split.error);
  if (whole.step != ReplyParser::Step::kError) {
    CHECK(whole.used == split.used);
    CHECK(whole.body == split.body);
    CHECK(whole.kind == split.kind);
  }
  CHECK(static_cast<int>(whole.fields.size()) <= nvrkit::http::kMaxHeadFields);
  // The helper that reads all values of a name agrees with the parser.
  std::vector<std::string> direct = nvrkit::http::field_values(text, "WWW-Authenticate");
  if (whole.step == ReplyParser::Step::kDone && !o.status_read) {
    std::vector<std::string> parsed;
    for (const auto& f : whole.fields)
      if (nvrkit::http::same_name(f.name, "WWW-Authenticate")) parsed.push_back(f.value);
    CHECK(direct == parsed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool structured = in.ConsumeBool();
  std::vector<size_t> pieces;
  int n = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < n; ++i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 300));
  if (structured)
    built(in, pieces);
  else
    raw(in, pieces);
  return 0;
}
