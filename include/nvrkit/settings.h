// Process settings: one place for the switches that change the library's
// behaviour for the whole process. Each setter may be called at any time from
// any thread; the change applies to calls that start afterwards.
#ifndef NVRKIT_SETTINGS_H
#define NVRKIT_SETTINGS_H

#include <cstddef>

#include "nvrkit/export.h"

/// Default of nvrkit_reply_cap(): 16 MiB.
constexpr std::size_t kNvrDefaultReplyCap = 16u * 1024u * 1024u;

/// Largest reply body the library gathers into memory for a caller (the REST
/// helper's `reply`, nvrctl's reply buffers). A REST reply that announces a
/// longer Content-Length is refused with kRestReplyTooLarge (-108) before any
/// of its body is read; a body without a length (chunked, or ended by the
/// close) is refused once it passes the cap. 0 restores the default.
NVRKIT_API void nvrkit_set_reply_cap(std::size_t bytes);
/// The current reply cap in bytes (default kNvrDefaultReplyCap).
NVRKIT_API std::size_t nvrkit_reply_cap();

/// True selects the HTTP session's legacy authorisation exactly: Basic on
/// the first request when credentials are given, and never a second request
/// answering a Digest challenge. Default false.
NVRKIT_API void nvrkit_set_http_legacy_auth(bool on);
/// Whether the legacy authorisation is in force (default false).
NVRKIT_API bool nvrkit_http_legacy_auth();

/// False stops Basic credentials being sent before a camera asks for them:
/// a request with credentials then goes out without an Authorization line
/// unless the camera is known to use Digest, and Basic is sent only in answer
/// to a Basic challenge. For sites that forbid Basic in the clear. Default
/// true (Basic on the first request, as recorders expect), except to a camera
/// known to use Digest in this process, which never gets Basic unasked.
NVRKIT_API void nvrkit_set_http_basic_unasked(bool on);
/// Whether Basic may be sent before a challenge (default true).
NVRKIT_API bool nvrkit_http_basic_unasked();

/// False turns the REST helper's pool of idle keep-alive connections off, so
/// every generic_send_RESTful_req call uses a connection of its own and
/// closes it. Default true.
NVRKIT_API void nvrkit_set_rest_pool(bool on);
/// Whether the REST connection pool is in use (default true).
NVRKIT_API bool nvrkit_rest_pool();

/// True lets the HTTP session answer a host over plain HTTP with a weaker
/// authorisation than the strongest it is known to have used in this process
/// (Basic after Digest, MD5 after SHA-256; the order is NvrAuthScheme's in
/// nvrkit/http_auth.h). The strongest is remembered per host text and port,
/// for the 64 hosts used last. False (the default) refuses such a
/// challenge: no credentials are sent, the call fails with the reason
/// kAuthDowngradeRefused and one log line, and a weaker Digest challenge is
/// not kept for later requests. For sites that need it. Over TLS, and for a
/// host not known yet, nothing changes.
NVRKIT_API void nvrkit_set_http_allow_downgrade(bool on);
/// Whether a weaker authorisation than a host is known to use may be sent
/// (default false).
NVRKIT_API bool nvrkit_http_allow_downgrade();

/// True accepts a TLS body that ends with the peer's close but without a
/// close_notify alert (as some embedded TLS stacks send), logging one line per
/// connection. False (the default) treats such a body as cut: the reason is
/// kTlsCloseWithoutNotify. Bodies framed by a length or by whole chunks are
/// complete without close_notify either way.
NVRKIT_API void nvrkit_set_tls_accept_unterminated_close(bool on);
/// Whether a TLS close without close_notify ends a body (default false).
NVRKIT_API bool nvrkit_tls_accept_unterminated_close();

struct NvrTlsOptions;  // nvrkit/tls.h

/// Sets the TLS options used by TLS sessions that name none (a null options
/// pointer to nvrkit_tls_start or a THTTPSession TLS constructor). The record
/// and its texts are copied. Null restores the built-in default: kVerify
/// against the system CA store, no legacy retry.
NVRKIT_API void nvrkit_set_tls_default(const NvrTlsOptions* options);
/// The process's TLS default; never null. The record and its texts stay
/// valid for the life of the process (a later set makes a new record), so a
/// caller may pass the pointer on, e.g. as RestRequestOptions::tls.
NVRKIT_API const NvrTlsOptions* nvrkit_tls_default();

/// True makes the TCP server TTCPSession(int port) listen with a backlog of
/// 3, for recorders built around that queue; a burst of connections beyond
/// it then waits for SYN retransmits. False (the default) listens with a
/// backlog of SOMAXCONN, which the kernel cuts to net.core.somaxconn.
/// Local-socket servers listen with a backlog of 3 either way.
NVRKIT_API void nvrkit_set_tcp_legacy_backlog(bool on);
/// Whether TCP servers listen with the backlog of 3 (default false).
NVRKIT_API bool nvrkit_tcp_legacy_backlog();

/// True reads the body of a reply that frames it neither by a length nor by
/// chunks nor by "Connection: close" (an HTTP/1.1 200 with none of them) to
/// the peer's close, as RFC 9112 6.3 says and curl does: within the call's
/// deadline and the reply cap, and that connection is never kept for another
/// request. A peer that neither frames the body nor closes then gets the
/// call's time-out failure. False (the default) keeps the REST helper's
/// written rule, no length no body: such a reply is a success with an empty
/// body, its result carries the reason kBodyNotFramed, and one line is
/// logged.
NVRKIT_API void nvrkit_set_http_unframed_body_to_close(bool on);
/// Whether an unframed body is read to the close (default false).
NVRKIT_API bool nvrkit_http_unframed_body_to_close();

#endif
