// The one reply loop.
#include "net/reply_loop.h"

#include <cerrno>
#include <cstring>

namespace nvrkit::http {

namespace {

// How much of the reply one read takes in.
constexpr std::size_t kPiece = 16384;

}  // namespace

namespace {

// Feeds `avail` bytes at `data` to the parser, step by step, handing each
// step to the sink; with `take`, the bytes the parser used are taken from
// the stream. True while the reply goes on.
bool feed(net::Stream* take, ReplyParser& parser, ReplySink& sink, const unsigned char* data,
          std::size_t avail, bool line_by_line, char* buf, std::string& body, ReplyOutcome* out) {
  std::size_t at = 0;
  while (at < avail) {
    std::size_t limit = avail - at;
    if (line_by_line && !parser.head_done()) {
      // Line by line while in the head, so a sink that stops at the head's
      // end leaves the body where it is.
      const void* lf = std::memchr(data + at, '\n', limit);
      if (lf != nullptr)
        limit = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - (data + at)) + 1;
    }
    std::size_t used = 0;
    body.clear();
    ReplyParser::Step step = parser.feed(reinterpret_cast<const char*>(data + at), limit, &used, &body);
    const char* raw = reinterpret_cast<const char*>(data + at);
    if (take != nullptr) {
      // The looked-at bytes the parser used, now taken; the look is stale.
      std::size_t taken = 0;
      if (used > 0 && (take->take(reinterpret_cast<unsigned char*>(buf), used, &taken) != net::Io::kData ||
                       taken != used)) {
        out->error = errno;
        out->end = ReplyEnd::kReadFailed;
        return false;
      }
      raw = buf;
    }
    at += used;
    if (!sink.step(parser, raw, used, body)) {
      out->end = ReplyEnd::kStopped;
      return false;
    }
    if (step == ReplyParser::Step::kError) {
      out->end = ReplyEnd::kMalformed;
      return false;
    }
    if (step == ReplyParser::Step::kDone) {
      out->past_end = at < avail;
      out->end = ReplyEnd::kDone;
      return false;
    }
    if (take != nullptr || used == 0) break;
  }
  return true;
}

}  // namespace

ReplyOutcome read_reply(net::Stream& stream, ReplyParser& parser, ReplySink& sink, const ReplyRead& how) {
  ReplyOutcome out;
  char buf[kPiece];
  std::string body;
  if (!how.prefix.empty()) {
    out.any_byte = true;
    const auto* p = reinterpret_cast<const unsigned char*>(how.prefix.data());
    for (std::size_t at = 0; at < how.prefix.size(); at += kPiece) {
      std::size_t n = how.prefix.size() - at < kPiece ? how.prefix.size() - at : kPiece;
      if (!feed(nullptr, parser, sink, p + at, n, false, buf, body, &out)) return out;
    }
  }
  for (;;) {
    if (parser.step() == ReplyParser::Step::kDone) return out;
    const unsigned char* data = nullptr;
    std::size_t avail = 0;
    net::Io r = how.exact ? stream.look(sizeof buf, how.wait, &data, &avail)
                          : stream.read_some(buf, sizeof buf, how.wait, &avail);
    if (!how.exact) data = reinterpret_cast<const unsigned char*>(buf);
    switch (r) {
      case net::Io::kData:
        break;
      case net::Io::kClosed:
        out.closed = true;
        out.end = parser.feed_close() == ReplyParser::Step::kDone ? ReplyEnd::kDone : ReplyEnd::kCut;
        return out;
      case net::Io::kTimedOut:
        out.end = ReplyEnd::kTimedOut;
        return out;
      case net::Io::kFailed:
        out.error = errno;
        out.end = ReplyEnd::kReadFailed;
        return out;
      default:
        out.error = errno;
        out.end = ReplyEnd::kWaitFailed;
        return out;
    }
    out.any_byte = true;
    if (!feed(how.exact ? &stream : nullptr, parser, sink, data, avail, how.exact, buf, body, &out))
      return out;
  }
}

LineOutcome read_reply(LineSource& lines, ReplyParser& parser, LineSink& sink) {
  LineOutcome out;
  bool first = true;
  std::string scratch;
  for (;;) {
    unsigned char* buf = nullptr;
    int room = 0;
    if (!sink.place(parser, out.watching, &buf, &room)) {
      out.stopped = true;
      return out;
    }
    int n = lines.next(buf, room);
    if (n <= 0) {
      out.last = n;
      return out;
    }
    std::string_view text = sink.text(buf, n, &scratch);
    if (out.watching) {
      if (first) {
        parser = ReplyParser(sink.options(text));
        first = false;
      }
      std::size_t used = 0;
      if (parser.feed(text.data(), text.size(), &used, nullptr) == ReplyParser::Step::kError)
        out.watching = false;
    }
    if (!sink.took(parser, buf, n)) {
      out.stopped = true;
      return out;
    }
  }
}

}  // namespace nvrkit::http
