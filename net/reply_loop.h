// The one reply loop: reads a reply from a stream, feeds it to the message
// layer's parser and hands each step to the caller's sink, until the reply
// ends, the sink stops it, the peer closes, the wait runs out or a read
// fails. Each caller brings its own sink (REST's text, the exchange call's
// head and body); the framing is the parser's alone. Internal.
#ifndef NVRKIT_NET_REPLY_LOOP_H
#define NVRKIT_NET_REPLY_LOOP_H

#include <cstddef>
#include <string>
#include <string_view>

#include "net/http_message.h"
#include "net/stream.h"

namespace nvrkit::http {

class ReplySink {
 public:
  /// After each step of the parser: `raw` holds the `n` reply bytes it took
  /// (head lines and body framing as they came), `body` the body bytes
  /// among them (framing removed). False stops the loop.
  virtual bool step(const ReplyParser& parser, const char* raw, std::size_t n, const std::string& body) = 0;

 protected:
  ~ReplySink() = default;
};

enum class ReplyEnd {
  kDone,        ///< the reply ended (by its framing, or by the close where it ends there)
  kStopped,     ///< the sink said so
  kCut,         ///< the peer closed before the reply's end
  kTimedOut,    ///< a wait ran out, or the call's deadline passed
  kWaitFailed,  ///< a wait failed
  kReadFailed,  ///< a read failed (errno in `error`)
  kMalformed,   ///< the parser refused the reply (its error() tells why)
};

struct ReplyRead {
  net::Wait wait;
  /// Take only the reply's own bytes from the stream (look, then take what
  /// the parser used; the head line by line), so that whatever follows stays
  /// there. Otherwise the stream is read in large pieces, and bytes past the
  /// reply's end are dropped (`past_end` tells).
  bool exact = false;
  /// Reply bytes already read by someone else, fed before anything is read.
  std::string_view prefix;
};

struct ReplyOutcome {
  ReplyEnd end = ReplyEnd::kDone;
  bool any_byte = false;  ///< at least one byte came
  bool past_end = false;  ///< bytes followed the reply's end in the last piece read
  bool closed = false;    ///< the peer closed: the reply's end (kDone) or its cut (kCut)
  int error = 0;          ///< errno of kReadFailed and kWaitFailed
};

ReplyOutcome read_reply(net::Stream& stream, ReplyParser& parser, ReplySink& sink, const ReplyRead& how);

}  // namespace nvrkit::http

#endif
