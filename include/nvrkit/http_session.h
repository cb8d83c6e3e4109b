// HTTP/1.x client session with optional Basic or Digest authorisation.
//
// Time-outs: every wait of a call lasts at most its time-out, and the whole
// call (the connection with both of its attempts, the request and the reply)
// ends within three times the time-out, plus the five-second wait of a named
// interface when one is named, whatever the peer does. A time-out of 0 means
// no limit: such a call may then wait without bound. Failures set the
// thread's reason (nvrkit/reason.h). Peer text reaches the log escaped and
// cut (at most 256 bytes).
#ifndef NVRKIT_HTTP_SESSION_H
#define NVRKIT_HTTP_SESSION_H

#include "nvrkit/export.h"
#include "nvrkit/tcp_session.h"

struct NvrTlsOptions;  // nvrkit/tls.h

/// Values of THTTPSession::state.
enum THTTPState {
  kHttpIdle = 0,          ///< nothing sent yet; also: the one-shot constructor could not connect
  kHttpRequestBuilt = 1,  ///< a request was built; stays so when sending failed
  kHttpWaitingReply = 2,  ///< the one-shot constructor waits for the first reply line
  kHttpOk = 3,            ///< 200, a first line starting "20" or "Content-Type: video/vgm4", or no_reply
  kHttpNoContent = 4,     ///< status 204
  kHttpUnauthorized = 5,  ///< status 401: the credentials were refused
  kHttpBadReply = 6,      ///< no reply line, or a first line not recognised
  kHttpGotText = 7,       ///< recv_result / recv_result_v2 placed some text
  kHttpGotNothing = 8,    ///< recv_result / recv_result_v2 placed nothing
  kHttpNotFound = 9,      ///< status 404
};

/// Results of send_request and send_put_request.
enum THTTPSendResult {
  kHttpSent = 0,
  kHttpNoMemory = -2,           ///< the request text could not be allocated
  kHttpSendFailed = -3,         ///< SendPacket failed; the socket is closed
  kHttpCredentialTooLong = -4,  ///< "user:pass" too long for Basic (kHttpMaxCredential), or a Digest
                                ///< user or password over kHttpMaxDigestCredential; nothing was sent
};

/// Longest "user:pass" text Basic authorisation carries.
constexpr int kHttpMaxCredential = 63;

/// First port of the per-channel local endpoint on 127.0.0.1: channel c uses
/// kHttpLocalBasePort + c.
constexpr int kHttpLocalBasePort = 11301;

/// A minimal HTTP/1.x client on one TCP connection. Every constructor with
/// `via_local` true connects to 127.0.0.1, port 11301 + `channel`, instead of
/// `host`:`port`. Virtual slots after TTCPSession's: resolveHTTPHeader, then
/// resolveHTTPPayload. One thread per session.
class NVRKIT_API THTTPSession : public TTCPSession {
 public:
  /// Progress and result of the current exchange (THTTPState).
  int state;
  /// True when the next RecvHTTPPayload call reads reply headers.
  bool header_pending;
  /// Payload bytes still expected, from the last "Content-Length: " header.
  int content_remaining;
  /// The last request text built (C allocator); released by the next request
  /// and by the destructor.
  char* request_text;
  /// When false, the destructor shuts writing down and waits up to half a
  /// second for the peer to close before closing.
  bool skip_shutdown;

  /// Waiting session (receives wait up to `timeout` seconds). `wait` false
  /// returns while the connection may still be in progress.
  THTTPSession(char* host, int port, int timeout, bool wait, bool skip_shutdown, char* iface, int channel,
               bool via_local);
  /// Polling session whose connection may still be in progress on return.
  THTTPSession(char* host, int port, int timeout, char* iface, int channel, bool via_local);
  /// One-shot request: connects, sends `request` (with Basic authorisation
  /// when `user` is not null, or Digest at once for a camera known to use
  /// it; see nvrkit/settings.h) and, unless `no_reply`, classifies the first
  /// reply line into `state` (0 no connection, 1 not sent, 3/4/5/6/9 as in
  /// THTTPState). A 401 with a challenge the credentials can answer (Digest
  /// MD5, SHA-256 or SHA-512-256, plain or -sess; Basic when it was not sent
  /// unasked) is answered with one more request, on the same connection when
  /// the camera keeps it open, else on a new one made the same way, within
  /// the call's deadline; `state` then classifies the answer's reply (5 only
  /// when the credentials were refused). A 401 that nothing can answer gives
  /// 5 with nvrkit_last_reason() kNoUsableAuthScheme; refused credentials
  /// give kCredentialsRefused. An answer goes only over a connection of the
  /// request's kind: a request that went over TLS is answered over TLS with
  /// the same options, to a peer showing the same certificate (its SHA-256),
  /// else not at all (5, kAuthChannelChanged, one log line). Over plain HTTP
  /// a challenge weaker than the camera (host text and port) is known to use
  /// in this process is not answered (5, kAuthDowngradeRefused, one log line)
  /// unless nvrkit_set_http_allow_downgrade(true).
  /// nvrkit_http_last_auth_scheme() (http_auth.h) tells the scheme used.
  /// Each wait lasts up to `timeout` seconds and the whole call ends within
  /// three times that (plus five seconds with a named
  /// `iface`); `timeout` 0 waits without bound. A peer that closes without a
  /// whole first line fails at once (state 6). The reason tells a refused
  /// connection, a time-out, refused credentials, a malformed reply apart.
  THTTPSession(char* host, int port, char* user, char* pass, char* request, bool no_reply, char* version,
               int timeout, char* extra_headers, char* iface, int channel, bool via_local);
  /// The three forms above over TLS: the same connection (via_local, the
  /// channel's interface, its fallback and marker files), then a TLS
  /// handshake (nvrkit_tls_start) with `tls`, null meaning the process
  /// default (nvrkit_tls_default()), before anything is sent. Every later
  /// send and receive of the session goes through TLS. A polling or
  /// non-waiting session waits for the connection to complete here, since
  /// the handshake needs it. The handshake is bounded by `timeout` seconds
  /// (0: no limit); the name checked and sent as SNI is `host` (127.0.0.1
  /// with via_local) unless tls->server_name is set. When TLS cannot be
  /// started the socket is closed (`sock` -1, `state` 0) and
  /// nvrkit_last_reason() names the cause (kTlsNotTrusted, ...).
  THTTPSession(char* host, int port, int timeout, bool wait, bool skip_shutdown, char* iface, int channel,
               bool via_local, const NvrTlsOptions* tls);
  THTTPSession(char* host, int port, int timeout, char* iface, int channel, bool via_local,
               const NvrTlsOptions* tls);
  THTTPSession(char* host, int port, char* user, char* pass, char* request, bool no_reply, char* version,
               int timeout, char* extra_headers, char* iface, int channel, bool via_local,
               const NvrTlsOptions* tls);
  /// Releases request_text; sends a TLS close_notify on a TLS session;
  /// unless skip_shutdown, shuts writing down and
  /// waits for the peer's close (reading and dropping what it still sends)
  /// for at most 500 ms, so the camera has its time to take the request
  /// while a camera that closes costs only a round trip; then closes the
  /// socket.
  ~THTTPSession() override;

  /// Called by RecvHTTPPayload with every header line (line feed included,
  /// the empty line too). Does nothing here.
  virtual void resolveHTTPHeader(unsigned char* line, int len);
  /// Called by RecvHTTPPayload with every payload chunk. Does nothing here.
  virtual void resolveHTTPPayload(unsigned char* data, int len);

  /// Resets the five HTTP members only (state 0, header_pending true,
  /// content_remaining 0, request_text null without releasing, skip_shutdown true).
  void init();

  /// Sends "request version\r\n" + extra_headers (complete lines) + an
  /// Authorization line when `user` is not null + the empty line. `version`
  /// of 1 to 16 characters, else "HTTP/1.1". Adds no other header. Sets
  /// `state` to 1. Returns THTTPSendResult. The password is never logged.
  /// The Authorization line is Basic, or Digest for a camera known to use
  /// it, or absent when Basic is not sent unasked (nvrkit/settings.h) or the
  /// camera is known to use Digest and its cached challenge cannot be used
  /// (over plain HTTP, one weaker than the camera is known to use); -4
  /// only when Basic would carry a "user:pass" over kHttpMaxCredential or a
  /// Digest user name or password passes kHttpMaxDigestCredential.
  int send_request(char* user, char* pass, char* request, char* version, char* extra_headers);
  /// As send_request, with `headers` and then `body` after the Authorization
  /// line; with credentials no empty line is inserted (the body supplies it),
  /// without them one empty line precedes `body`. Logs the user name and socket.
  int send_put_request(char* user, char* pass, char* request, char* version, char* headers, char* body);

  /// Reads the reply line by line until its end, the end of the connection,
  /// a time-out or a line that no longer fits; each line gets one more line
  /// feed after it (except a last line that exactly fills the room, which has
  /// none). The end of the reply is known when its head frames the body
  /// (Content-Length, chunked, or no body) and is then not waited past; a
  /// last body line without a line feed is then placed too (as it is at the
  /// close of a body that ends there). A chunked body is placed as it came.
  /// Works after the one-shot constructor too (which took the first line).
  /// The text is terminated and never passes `size` bytes. Returns the bytes
  /// placed (terminator not counted); `state` 7 when any, else 8. The whole
  /// call ends within three times `recv_timeout` (0: no limit). When the
  /// reply is a 401 to a send_request / send_put_request with credentials
  /// and a challenge they can answer, the answer is sent first (as in the
  /// one-shot constructor, over a connection of the request's kind and never
  /// with a downgrade) and the text is the answer's reply; a 401 not
  /// answered is placed whole, with the reason why. Over TLS a body that
  /// ends at the close is whole only after the camera's close_notify: when
  /// the connection ends without one (a bare TCP close, which anyone on the
  /// path can send), the text read is still placed and counted, and
  /// nvrkit_last_reason() is kTlsCloseWithoutNotify (unless
  /// nvrkit_set_tls_accept_unterminated_close).
  int recv_result(unsigned char* buf, int size);
  /// As recv_result, without the added line feeds.
  int recv_result_v2(unsigned char* buf, int size);
  /// One step of reading a reply: while headers are pending, reads up to 150
  /// header lines of up to 1,024 bytes (each passed to resolveHTTPHeader) and
  /// returns 0; an empty line (CR LF or a bare LF) ends them. The payload
  /// length comes from a Content-Length field in any case, with or without
  /// blanks ("Content-Length:27"); a value that is not plain digits, or one
  /// that disagrees with an earlier one, announces no payload (reason
  /// kReplyMalformed). Then delivers up to `len` payload bytes per call (each
  /// chunk passed to resolveHTTPPayload) and returns their count. 0 on
  /// failure too. After the last payload byte the next call reads a new
  /// reply's headers. Each call ends within three times `recv_timeout`.
  /// A call that ends at the peer's close sets kPeerClosed; over TLS without
  /// close_notify, kTlsCloseWithoutNotify instead (as recv_result).
  /// A 401 to a send_request / send_put_request with credentials is
  /// answered as in recv_result before the hooks see any line.
  int RecvHTTPPayload(unsigned char* buf, int len);
};

#endif
