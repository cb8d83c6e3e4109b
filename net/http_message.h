// The HTTP/1.x message layer: reply heads and body framing worked out on
// bytes in memory, so it can be fuzzed directly and shared by every reader.
// Intended users: THTTPSession (first-line classification, RecvHTTPPayload's
// Content-Length, recv_result's end of reply), the REST helper
// (generic_send_RESTful_req / rest_request, and its connection pool), the
// Digest engine (all WWW-Authenticate values of a 401), nvrctl's framing and
// the TLS transport (which feeds it decrypted bytes). Internal: not exported.
//
// The rules, in one place:
// - a line ends with LF; a CR just before it is dropped (bare LF accepted);
// - a head line holds at most kMaxHeadLine bytes and a head at most
//   kMaxHeadFields field lines; past either the reply is refused (too large);
// - field names match without regard to case, the value has optional
//   whitespace on both sides ("Content-Length:27" is 27);
// - a field line that starts with a blank goes on with the field before it
//   (obs-fold), joined by one space; in Content-Length and
//   Transfer-Encoding, or with no field before it, it is malformed;
// - Content-Length is decimal digits only (no sign, no blanks inside, no
//   junk, no overflow); duplicates must agree;
// - Transfer-Encoding whose last coding is chunked overrides Content-Length;
//   another transfer coding makes the body end at the close;
// - without a length, an HTTP/1.0 reply, or an HTTP/1.1 reply with
//   "Connection: close", ends its body at the close; an HTTP/1.1 keep-alive
//   reply without a length has no body, or one that ends at the close when
//   the reader asks so (unframed_to_close); its connection is not reused;
// - an interim reply (1xx other than 101) is read past, head and all, up to
//   kMaxInterimReplies of them, and the final reply after it is the reply;
// - 1xx, 204 and 304 replies, and replies to HEAD, have no body.
#ifndef NVRKIT_NET_HTTP_MESSAGE_H
#define NVRKIT_NET_HTTP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvrkit::http {

/// Longest head line in bytes, its line end included.
constexpr std::size_t kMaxHeadLine = 8192;
/// Most field lines in one head (the status line not counted); the same
/// limit holds for a chunked body's trailer.
constexpr int kMaxHeadFields = 150;
/// Longest chunk-size line (size, extensions and line end).
constexpr std::size_t kMaxChunkLine = 4096;
/// Most interim (1xx other than 101) replies read past before the final one.
constexpr int kMaxInterimReplies = 8;
/// Most hexadecimal digits of a chunk size (leading zeros included).
constexpr std::size_t kMaxChunkDigits = 15;

/// A parsed "HTTP/<d>.<d> <ddd>[ <reason>]" line.
struct StatusLine {
  bool valid = false;
  int major = 0;
  int minor = 0;
  int code = 0;
  std::string reason;
};

enum class StatusClass : int {
  kNone = 0,  ///< no valid status line
  kInformational = 1,
  kSuccess = 2,
  kRedirection = 3,
  kClientError = 4,
  kServerError = 5,
};

/// Parses a status line (line end optional). `out->valid` false when `line`
/// is not one.
StatusLine parse_status_line(std::string_view line);
/// The class of a status code (kNone outside 100-599).
StatusClass status_class(int code);

/// Splits "name: value" (no line end). The name loses trailing blanks, the
/// value its leading and trailing blanks and tabs. False without a colon or
/// with an empty name.
bool split_field(std::string_view line, std::string_view* name, std::string_view* value);
/// Case-insensitive comparison of field names (ASCII).
bool same_name(std::string_view a, std::string_view b);
/// Strict Content-Length value: 1 to 19 digits, no sign, nothing else
/// (blanks around were already taken off by split_field), below 2^63.
bool parse_content_length(std::string_view value, std::uint64_t* out);

struct Field {
  std::string name;
  std::string value;
};

struct Head {
  std::string status_text;  ///< the (final) status line without its line end
  std::string status_raw;   ///< the same line as it came, line end included
  StatusLine status;
  std::vector<Field> fields;

  /// The first value of field `name`, or null.
  const std::string* first(std::string_view name) const;
  /// Every value of field `name`, in order (one per field line).
  std::vector<std::string> values(std::string_view name) const;
};

/// Every value of field `name` in a raw head text (status line first, lines
/// ended by LF or CR LF, up to the empty line or the end of `raw`).
std::vector<std::string> field_values(std::string_view raw, std::string_view name);

enum class BodyKind { kNone, kLength, kChunked, kToClose };

/// How the body of a reply ends, from its head.
struct Framing {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;  ///< kLength only
  /// The connection may carry another exchange after this reply: HTTP/1.1
  /// (or 1.0 with "Connection: keep-alive"), no "Connection: close", and a
  /// body that ends by its own framing. Never after a chunked reply that also
  /// carries Content-Length or says HTTP/1.0 (RFC 9112 sections 6.1, 6.3).
  bool keep_alive = false;
  /// A reply that may carry a body frames it by none of a length, chunks or
  /// the close: read as no body (kNone), or with
  /// ReplyParser::Options::unframed_to_close as ending at the close.
  bool unframed = false;
};

enum class Error { kNone, kMalformed, kTooLarge, kClosed };

/// The framing of a complete head. kMalformed for a bad or conflicting
/// Content-Length.
Error framing_of(const Head& head, bool head_request, Framing* out);

/// Incremental decoder of a chunked body: sizes in hexadecimal with optional
/// extensions, CR LF or bare LF after each line and each chunk's data, then
/// trailer fields up to the empty line.
class ChunkDecoder {
 public:
  enum class Step { kNeedMore, kDone, kError };
  /// Uses bytes from `data`; `*used` tells how many (never past the end of
  /// the body). Data bytes are appended to `body` when it is not null.
  Step feed(const char* data, std::size_t len, std::size_t* used, std::string* body);
  Error error() const { return error_; }
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kError };
  Step fail(Error e);
  State state_ = State::kSize;
  std::string line_;
  std::uint64_t left_ = 0;
  int trailer_fields_ = 0;
  Error error_ = Error::kNone;
};

/// Incremental reply parser for socket loops: feed the bytes as they arrive;
/// it tells when the head is complete, how the body is framed, hands out the
/// body bytes (chunk framing removed) and says when the reply is done.
class ReplyParser {
 public:
  enum class Step { kNeedMore, kDone, kError };
  struct Options {
    bool head_request = false;  ///< the request was HEAD: no body whatever the head says
    /// The status line was read by someone else: the first line is a field.
    /// Its version is then unknown, so a body without a length ends at the close.
    bool status_read = false;
    /// With status_read: the status line that was read, when it is known. A
    /// 1xx, 204 or 304 then has no body; any other reply without a length
    /// still ends at the close.
    std::string known_status;
    std::uint64_t body_cap = UINT64_MAX;  ///< refuse (kTooLarge) a body longer than this
    /// An unframed body (Framing::unframed) ends at the close.
    bool unframed_to_close = false;
  };

  ReplyParser() = default;
  explicit ReplyParser(Options options) : options_(options) {}

  /// Uses bytes from `data`; `*used` tells how many. It never takes bytes
  /// past the end of the reply, so what is left belongs to whatever follows.
  /// Body bytes are appended to `body` when it is not null.
  Step feed(const char* data, std::size_t len, std::size_t* used, std::string* body);
  /// The peer closed: kDone for a body ended by the close (or a reply already
  /// done), else kError (kClosed).
  Step feed_close();

  Step step() const;
  bool head_done() const { return state_ != State::kHead; }
  /// The final status line (or, with status_read, the first line) has been
  /// taken.
  bool status_done() const { return status_seen_; }
  const Head& head() const { return head_; }
  const Framing& framing() const { return framing_; }
  Error error() const { return error_; }
  /// Body bytes handed out so far.
  std::uint64_t body_bytes() const { return body_bytes_; }
  /// Body bytes still expected for a reply framed by Content-Length.
  std::uint64_t length_left() const { return length_left_; }

 private:
  enum class State { kHead, kBody, kDone, kError };
  Step fail(Error e);
  bool head_line(std::string_view line, std::string_view raw);
  void finish_head();
  Step take_body(std::size_t n, const char* data, std::string* body);

  Options options_;
  State state_ = State::kHead;
  Head head_;
  Framing framing_;
  Error error_ = Error::kNone;
  std::string line_;
  bool status_seen_ = false;
  int field_lines_ = 0;          ///< field lines so far, folded ones included
  bool last_was_field_ = false;  ///< the last head line was a field (a fold may go on with it)
  bool interim_ = false;         ///< inside the head of an interim (1xx) reply
  int interims_ = 0;             ///< interim replies read past
  std::uint64_t body_bytes_ = 0;
  std::uint64_t length_left_ = 0;
  ChunkDecoder chunks_;
};

}  // namespace nvrkit::http

#endif
