// REST requests to the recorder's services: one HTTP/1.1 exchange per call,
// JSON replies carrying "err_no" and "err_str".
#ifndef NVRKIT_REST_H
#define NVRKIT_REST_H

#include <string>

#include "nvrkit/export.h"
#include "nvrkit/reason.h"

// json-c's document type; include <json-c/json.h> to use it.
typedef struct json_object json_object;

/// Results of generic_send_RESTful_req and generic_parse_json_result.
enum TRestResult {
  kRestOk = 0,
  kRestConnectFailed = -102,  ///< no connection (unresolved, unreachable, refused, time-out)
  kRestSendFailed = -103,     ///< sending the request head failed
  kRestNoStatus = -104,       ///< no status line could be read
  kRestBadStatus = -105,      ///< status other than 200
  kRestBodyFailed = -106,     ///< the body did not arrive whole: error, time-out or peer closed early
  kRestHeadTooLong = -107,    ///< the request head block would not fit its 1,024-byte area; nothing sent
  kRestReplyTooLarge = -108,  ///< the reply passes the reply cap (nvrkit_reply_cap) or a head limit
  kRestTlsFailed = -109,      ///< TLS was asked for and failed: handshake, trust, name, pin or first use
  kRestNotJson = -201,        ///< the reply text is not JSON
  kRestNoErrNo = -202,        ///< stored in *err_no when the JSON has no "err_no" member
};

/// Sends `method_and_target` (e.g. "GET /path") as an HTTP/1.1 request with
/// Host, User-Agent, Accept and, for a non-empty `body`, Content-Length
/// headers, to `host` (null: "127.0.0.1") on `port`. `host` may be an IPv6
/// literal, bare or in brackets, with a zone ("fe80::1%eth0"); the Host
/// field then writes it in brackets without the zone ("[fe80::1]:80", RFC
/// 6874 section 4), while every other host goes there as given. Each wait (for the
/// connection, and for each piece of the reply) lasts up to `timeout` seconds
/// (0: 5), and the whole call ends within three times `timeout`, whatever the
/// peer does. Accepts only status 200 and then replaces `reply` with the body
/// (framed by Content-Length, chunked, or ended by the close; header names in
/// any case; each 1,023-byte piece of the body is cut at its first NUL byte).
/// On -106 `reply` holds what arrived before the failure (nothing when the
/// head itself was cut or its framing is malformed, e.g. a Content-Length
/// with a sign or two that disagree); on -102..-105, -107 and -108 it is
/// untouched. A body longer than nvrkit_reply_cap() is refused with -108 (a
/// Content-Length above the cap before any of the body is read).
///
/// Connections: the call reuses an idle HTTP/1.1 connection to the same
/// address and port that an earlier call left open, when the process-wide
/// pool holds one (see nvrkit_set_rest_pool), and otherwise connects anew.
/// Each connection is used by one call at a time; it is kept for a later
/// call only after a reply whose framing leaves no doubt (never after a
/// chunked reply that also carries Content-Length or says HTTP/1.0, RFC 9112
/// sections 6.1 and 6.3). A reused connection
/// that turns out closed before any reply byte is replaced once by a fresh
/// one. With a non-null `host`, a non-null `local_ip` (at least 16 bytes)
/// receives the local dotted address of the connection used, on success
/// ("N/A" when unknown; empty for an IPv6 connection, whose address
/// rest_request_local gives whole). Returns TRestResult; failures are written to the
/// debug log (peer text escaped and cut, see nvrkit::peer_text) and the
/// thread's reason is set (nvrkit/reason.h). A `host` outside the host
/// grammar (nvrkit_is_host_text: a CR, LF, blank or other byte no host
/// holds) is neither looked up nor sent: after the head-length check it
/// fails as a name that does not resolve, kRestConnectFailed with the reason
/// kNameNotResolved.
NVRKIT_API int generic_send_RESTful_req(char* method_and_target, std::string& body, std::string& reply,
                                        int port, int timeout, char* host, char* local_ip);

struct NvrTlsOptions;  // defined in nvrkit/tls.h by the TLS transport; forward-declared here

/// Options of rest_request. Default-constructed: 5 seconds, 127.0.0.1,
/// no local address out, plain HTTP.
struct RestRequestOptions {
  int timeout = 5;                     ///< seconds for the whole call (connection and reply); 0 means 5
  const char* host = nullptr;          ///< null: "127.0.0.1"
  char* local_ip = nullptr;            ///< out: at least 16 bytes; local dotted address on success
  const NvrTlsOptions* tls = nullptr;  ///< null: plain HTTP
};

/// Result of rest_request.
struct RestRequestResult {
  int result = 0;                       ///< TRestResult
  int http_status = 0;                  ///< the reply's status code, 0 when none was read
  NvrReason reason = NvrReason::kNone;  ///< why it failed (nvrkit/reason.h); kBodyNotFramed on a success
                                        ///< whose body nothing framed
};

/// The REST request of generic_send_RESTful_req with its options gathered:
/// the same request text, framing, reply rules, connection pool and results,
/// except that `options.timeout` bounds the whole call (the connection and
/// the whole reply share it) rather than each wait. `local_ip` is written
/// only when `options.host` is not null, as there. A non-null `options.tls`
/// asks for HTTPS with those options (nvrkit/tls.h; nvrkit_tls_default()
/// for the process default): the handshake runs within the same deadline,
/// before anything is sent, and TLS connections are never kept in the pool.
/// A TLS failure returns kRestTlsFailed (-109) with its cause in `reason`
/// (kTlsNotTrusted, kTlsPinMismatch, kTlsStoreUnsafe, ...) and sends nothing.
/// Over TLS a body that ends at the close (HTTP/1.0, "Connection: close"
/// without a length) is whole only after the server's close_notify: a bare
/// TCP close instead, which anyone on the path can send, is the "peer closed
/// early" failure -106 with reason kTlsCloseWithoutNotify and `reply`
/// holding what arrived, unless nvrkit_set_tls_accept_unterminated_close is
/// on. A body framed by Content-Length or by chunks that arrived whole needs
/// no close_notify.
/// An HTTP/1.1 reply that frames its body by none of a length, chunks or
/// "Connection: close" has no body (kRestOk with an empty `reply`), and its
/// `reason` is kBodyNotFramed, with one log line; with
/// nvrkit_set_http_unframed_body_to_close(true) its body is read to the
/// close instead (nvrkit/settings.h).
/// `reason` is also the thread's last reason afterwards.
NVRKIT_API RestRequestResult rest_request(const char* method_and_target, const std::string& body,
                                          std::string& reply, int port, const RestRequestOptions& options);

/// Result of rest_request_local: rest_request's result, and the local end
/// of the connection the request went over, of either family.
struct RestRequestLocalResult {
  RestRequestResult request;    ///< what rest_request returns for the same call
  char local_address[64] = {};  ///< on kRestOk: the local address, numeric ("192.0.2.5", "fd00::1",
                                ///< an IPv6 link-local one with its zone: "fe80::1%eth0"); else empty
  int local_port = 0;           ///< on kRestOk: the local port; else 0
};

/// rest_request, with the local address of the connection used given back
/// whole in the result, whatever `options.host` is and of either family
/// (the 16-byte `options.local_ip` holds only a dotted IPv4 address: it is
/// written as rest_request writes it, and left empty for an IPv6 connection).
NVRKIT_API RestRequestLocalResult rest_request_local(const char* method_and_target, const std::string& body,
                                                     std::string& reply, int port,
                                                     const RestRequestOptions& options);

/// Parses `reply` with json-c. On success stores the document in *root (the
/// caller owns it and releases it with json_object_put), sets *err_no to the
/// "err_no" member read as a decimal number (-202 when absent), replaces
/// `err_str` with the "err_str" member's text when present, and returns 0.
/// Returns -201 with *root null (err_no, err_str untouched) when the text is
/// not JSON.
NVRKIT_API int generic_parse_json_result(std::string& reply, json_object** root, int* err_no,
                                         std::string& err_str);

#endif
