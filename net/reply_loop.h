// The one reply loop: reads a reply from a stream, feeds it to the message
// layer's parser and hands each step to the caller's sink, until the reply
// ends, the sink stops it, the peer closes, the wait runs out or a read
// fails. Each caller brings its own sink (REST's text, the exchange call's
// head and body, recv_result's placer, RecvHTTPPayload's header hooks); the
// framing is the parser's alone. The loop reads in pieces from the stream,
// or, in line mode, line by line from a line source (a session's ReadLine,
// whose carry-over a reply's head and line-placed body go through). Internal.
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

/// Where the loop takes a reply line by line: a session's ReadLine, with its
/// carry-over, interruption rule and close on a failed read, or lines
/// already queued on its socket.
class LineSource {
 public:
  /// The next line into `buf` (at most `room` bytes, its line feed
  /// included): its length, or, when no line came, ReadLine's result for it
  /// (0 or a negative code) or a negative code of the source's own.
  virtual int next(unsigned char* buf, int room) = 0;

 protected:
  ~LineSource() = default;
};

/// What a caller of the line loop decides: where each line goes, what the
/// parser reads of it, and when the loop stops.
class LineSink {
 public:
  /// Before each line: its place (`*buf`, `*room`). `watching` is false once
  /// the parser refused the reply. False stops the loop before the read.
  virtual bool place(const ReplyParser& parser, bool watching, unsigned char** buf, int* room) = 0;
  /// The `n` bytes of a line as the parser reads them: the line itself, or
  /// a form made in `scratch`. Called for every line, watched or not.
  virtual std::string_view text(unsigned char* line, int n, std::string* scratch) = 0;
  /// The options of the reply's parser, from the text of its first line.
  virtual ReplyParser::Options options(std::string_view first) = 0;
  /// After each line, once the parser took it (while watching). False stops
  /// the loop.
  virtual bool took(const ReplyParser& parser, unsigned char* line, int n) = 0;

 protected:
  ~LineSink() = default;
};

struct LineOutcome {
  bool stopped = false;  ///< the sink stopped the loop
  int last = 0;          ///< otherwise: the source's result that ended it (no line)
  bool watching = true;  ///< the parser took every line without refusing the reply
};

/// The loop in line mode: each line from `lines`, into the place the sink
/// gives, to the parser (made at the first line with the sink's options)
/// until it refuses the reply, and to the sink; until the sink stops it or
/// the source gives no line.
LineOutcome read_reply(LineSource& lines, ReplyParser& parser, LineSink& sink);

}  // namespace nvrkit::http

#endif
