// The one reply loop.
#include "net/reply_loop.h"

#include <cerrno>
#include <cstring>

namespace nvrkit::http {

namespace {

// How much of the reply one read takes in.
constexpr std::size_t kPiece = 16384;

}  // namespace

ReplyOutcome read_reply(net::Stream& stream, ReplyParser& parser, ReplySink& sink, const ReplyRead& how) {
  ReplyOutcome out;
  char buf[kPiece];
  std::string body;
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
    std::size_t at = 0;
    while (at < avail) {
      std::size_t limit = avail - at;
      if (how.exact && !parser.head_done()) {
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
      if (how.exact) {
        // The looked-at bytes the parser used, now taken; the look is stale.
        std::size_t taken = 0;
        if (used > 0 && (stream.take(reinterpret_cast<unsigned char*>(buf), used, &taken) != net::Io::kData ||
                         taken != used)) {
          out.error = errno;
          out.end = ReplyEnd::kReadFailed;
          return out;
        }
        raw = buf;
      }
      at += used;
      if (!sink.step(parser, raw, used, body)) {
        out.end = ReplyEnd::kStopped;
        return out;
      }
      if (step == ReplyParser::Step::kError) {
        out.end = ReplyEnd::kMalformed;
        return out;
      }
      if (step == ReplyParser::Step::kDone) {
        out.past_end = at < avail;
        return out;
      }
      if (how.exact || used == 0) break;
    }
  }
}

}  // namespace nvrkit::http
