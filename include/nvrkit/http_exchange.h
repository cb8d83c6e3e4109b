// One HTTP/1.1 request and its whole reply, byte for byte: the status, the
// head's fields and the body exactly as they came (NUL bytes and all),
// whatever the status, so a SOAP fault's 500 body or a JPEG arrives whole.
#ifndef NVRKIT_HTTP_EXCHANGE_H
#define NVRKIT_HTTP_EXCHANGE_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nvrkit/export.h"
#include "nvrkit/http_auth.h"
#include "nvrkit/reason.h"

struct NvrTlsOptions;  // nvrkit/tls.h

/// Results of nvrkit_http_exchange.
enum NvrHttpExchangeResult : int {
  kHttpExchangeOk = 0,              ///< a whole reply was read (any status)
  kHttpExchangeConnectFailed = -1,  ///< no connection (not resolved, refused, unreachable, time-out)
  kHttpExchangeTlsFailed = -2,      ///< TLS was asked for and failed (handshake, trust, name, pin, first use)
  kHttpExchangeSendFailed = -3,     ///< the request could not be sent (or its credentials are too long)
  kHttpExchangeNoReply = -4,        ///< no reply head: the peer closed, or the wait ran out, before it
  kHttpExchangeReplyMalformed = -5,  ///< the reply is not HTTP, or its framing is malformed
  kHttpExchangeReplyTooLarge = -6,   ///< the reply passes the reply cap (nvrkit_reply_cap) or a head limit
  kHttpExchangeBodyCut = -7,  ///< the body did not arrive whole: the peer closed, or the deadline passed
};

/// What nvrkit_http_exchange sends, and to whom.
struct NvrHttpExchangeRequest {
  const char* method = "GET";  ///< the request method
  const char* target = "/";    ///< the request target, as it goes on the request line
  /// The caller's header lines, each ended by CR LF, sent as they are (a
  /// Host line is the caller's to give).
  std::string headers;
  /// The body, sent byte for byte; a non-empty body gets a Content-Length
  /// line unless `headers` holds one.
  std::string body;
  const char* host = nullptr;          ///< name, dotted or IPv6 address (nvrkit/address.h); null: "127.0.0.1"
  int port = 80;                       ///< TCP port
  const char* user = nullptr;          ///< credentials (null: none), answered as the HTTP session answers
  const char* pass = nullptr;          ///< the password (null: empty)
  const NvrTlsOptions* tls = nullptr;  ///< null: plain HTTP; else HTTPS with these options (nvrkit/tls.h)
  int timeout = 5;                     ///< seconds for the whole call; 0 means 5, negative: no limit
};

/// What nvrkit_http_exchange got back.
struct NvrHttpExchangeReply {
  int result = kHttpExchangeOk;  ///< NvrHttpExchangeResult
  int status = 0;                ///< the final reply's status code; 0 when no status line was read
  std::string status_line;       ///< that status line without its line end
  /// The final reply's head fields in order, names as sent, values without
  /// the blanks around them (a folded line joined by one space).
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;                           ///< the body's bytes, framing removed, exactly as sent
  NvrReason reason = NvrReason::kNone;        ///< why the call failed, or what a success should know
  NvrAuthScheme auth = NvrAuthScheme::kNone;  ///< the scheme the credentials last went out with
  bool any_byte = false;                      ///< at least one byte of a reply arrived
};

/// Sends one request and reads its whole reply, obeying every rule of the
/// library's HTTP session and REST helper:
/// - the connection, and TLS when `request.tls` is set (null: plain HTTP),
///   with the session's trust checks;
/// - credentials as the HTTP session sends them (nvrkit/settings.h: Basic
///   unasked or not, Digest at once for a host known to use it) and a 401
///   answered as it answers one: Basic or Digest (MD5, SHA-256,
///   SHA-512-256, plain or -sess), only over a connection of the request's
///   kind, never with a scheme weaker than the host is known to use over
///   plain HTTP; a 401 not answered is the reply (its status and body), with
///   the reason why;
/// - the reply framed by the message layer: interim 1xx replies read past,
///   a length, chunks (decoded), or the close; an unframed HTTP/1.1 body
///   (no length, chunks or Connection: close) has none, with the reason
///   kBodyNotFramed, unless nvrkit_set_http_unframed_body_to_close(true)
///   reads it to the close; over TLS a body that ends at the close needs
///   close_notify (nvrkit_set_tls_accept_unterminated_close);
/// - the body at most nvrkit_reply_cap() bytes;
/// - the whole call, the connection and every answer included, within
///   `request.timeout` seconds.
/// Blocks for at most that long. The result is also in `reply.result`, and
/// `reply.reason` is the thread's last reason afterwards. Failures are
/// logged as the session logs them; peer text reaches the log escaped.
NVRKIT_API int nvrkit_http_exchange(const NvrHttpExchangeRequest& request, NvrHttpExchangeReply* reply);

class THTTPSession;  // nvrkit/http_session.h

/// Where nvrkit_http_read_reply hands a reply as it arrives.
class NVRKIT_API NvrHttpReplyWriter {
 public:
  virtual ~NvrHttpReplyWriter();
  /// Once, when the reply's head is whole: `reply` holds its status,
  /// status line and fields (its body is empty). False ends the read there.
  virtual bool head(const NvrHttpExchangeReply& reply) = 0;
  /// The body's bytes as they arrive, framing removed. False ends the read.
  virtual bool body(const char* data, std::size_t n) = 0;
};

/// How nvrkit_http_read_reply reads.
struct NvrHttpReadOptions {
  bool head_request = false;  ///< the request was HEAD: the reply has no body
  /// Bytes of the reply the caller already read (e.g. with recv_result_v2),
  /// taken before anything more is read.
  std::string already;
  int timeout = 5;  ///< seconds for the whole read; 0: no limit
};

/// Reads the reply to a request already sent on `session` (plain or TLS)
/// with the framing of nvrkit_http_exchange, through the session's
/// connection: the status, the head's fields and the body. With `writer`
/// the head and the body go to it as they arrive, and no reply cap applies
/// (the writer keeps what it wants); without, the body is gathered in
/// `reply->body` up to nvrkit_reply_cap(). The connection is not kept for
/// another reply: bytes past this one may be read and dropped. Returns
/// NvrHttpExchangeResult (kHttpExchangeOk also when the writer ended the
/// read); `reply` gets the status line, or the first line as it came when it
/// is no status line (status 0), and `reply->reason` is the thread's last
/// reason afterwards.
NVRKIT_API int nvrkit_http_read_reply(THTTPSession& session, const NvrHttpReadOptions& options,
                                      NvrHttpReplyWriter* writer, NvrHttpExchangeReply* reply);

/// Where nvrkit_http_exchange_with connects, how its request line reads, and
/// where its reply goes as it arrives.
struct NvrHttpExchangeOptions {
  /// The channel's network interface, as the session constructors take it:
  /// null, empty or "auto" binds none (nor does a loopback host); a named one
  /// is bound for a wait of up to 5 s, then the connection falls back once
  /// to an unbound one (with the channel's failure marker). The 5 s come on
  /// top of the request's timeout.
  const char* iface = nullptr;
  int channel = -1;  ///< the channel (-1: none), for the interface rules and the local endpoint
  /// Connect to the channel's local endpoint (127.0.0.1, port
  /// kHttpLocalBasePort + channel) instead of the request's host and port.
  bool via_local = false;
  /// The request line's version text, used when it holds 1 to 16
  /// characters; otherwise (null too) "HTTP/1.1".
  const char* version = nullptr;
  /// Null: the body is gathered in the reply, up to nvrkit_reply_cap().
  /// Else the final reply's head and body go to the writer as they arrive
  /// (no reply cap; the reply's body stays empty), as nvrkit_http_read_reply
  /// hands them. A 401 the credentials may answer is read whole first (up to
  /// the reply cap; past it the result is kHttpExchangeReplyTooLarge and the
  /// writer gets none of it) and reaches the writer only when it stays
  /// unanswered; nvrkit_last_reason() then already tells why
  /// (kCredentialsRefused, kAuthChannelChanged, ...).
  NvrHttpReplyWriter* writer = nullptr;
  /// When set, called with each request's text just before it goes out (the
  /// first one, then an answer to a 401), credentials included.
  std::function<void(const std::string& text)> sent;
  /// At the end, writing is shut down and the peer's close awaited (what
  /// it still sends is dropped), for at most half a second beyond the
  /// call's time, as a one-shot HTTP session ends; false closes at once.
  bool await_close = false;
};

/// What nvrkit_http_exchange_with tells about its connection.
struct NvrHttpExchangeConnection {
  bool made = false;  ///< a connection was made (TLS, when asked for, started)
  /// Made without the named interface: its binding failed, or the
  /// connection fell back to an unbound one.
  bool interface_fallback = false;
};

/// nvrkit_http_exchange with `options`: the same rules, results, reasons,
/// logging and bounds, the request line's version and the connection's
/// interface, channel and local endpoint as `options` says, and the reply
/// handed to `options.writer` when one is given (the result is then also
/// kHttpExchangeOk when the writer ended the read). Two more rules, those
/// of the HTTP session's reads:
/// - a reply that is no HTTP gives its first line (without its line end)
///   in `reply->status_line` (status 0), as nvrkit_http_read_reply does;
/// - a 401 whose head the peer cut (closed or reset) is still answered from
///   the challenge that came, over a new connection of the request's kind;
///   when the library keeps that answer back, the result is the read's
///   failure with status 401 and the reason kAuthChannelChanged or
///   kAuthDowngradeRefused.
/// `connection` (null: not wanted) gets what the call knows of its
/// connection.
NVRKIT_API int nvrkit_http_exchange_with(const NvrHttpExchangeRequest& request,
                                         const NvrHttpExchangeOptions& options, NvrHttpExchangeReply* reply,
                                         NvrHttpExchangeConnection* connection);

#endif
