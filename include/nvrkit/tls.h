// TLS client sessions to cameras over OpenSSL, with a trust policy chosen per
// session or per process (nvrkit_set_tls_default in nvrkit/settings.h).
//
// A session's TLS state lives outside the session object, in a table indexed
// by its descriptor, so TTCPSession and THTTPSession keep their layout. Once
// TLS is started on a session, SendPacket, RecvPacket and ReadLine go through
// TLS with the same results and waits as on a plain session; decrypted bytes
// past a line feed stay in the TLS state for the next read, as unread bytes
// stay in the socket on a plain session. A session without TLS is unchanged.
//
// A peer's close without close_notify (a bare TCP close, which anyone on the
// path can send) reads as a close (0), logs one line per connection, and
// sets the thread's last reason to kTlsCloseWithoutNotify unless
// nvrkit_set_tls_accept_unterminated_close is on: a body that ends at the
// close is then not whole (rest_request -106, recv_result, RecvHTTPPayload).
#ifndef NVRKIT_TLS_H
#define NVRKIT_TLS_H

#include "nvrkit/export.h"
#include "nvrkit/reason.h"

class TTCPSession;

/// How the camera's certificate is trusted.
enum class NvrTlsTrust : int {
  /// The chain must verify against `ca_file` (null: the system CA store) and
  /// the certificate must name the host: a host name or IP address is matched
  /// against the subjectAltName entries, and against the subject CN only when
  /// the certificate has no subjectAltName at all. An IPv6 address, in any
  /// of its spellings (bare, in brackets, with a zone after '%' or, in
  /// brackets, "%25"), is matched as the address against the IP entries
  /// (a CN as an IPv6 address in any spelling); its zone names a link of
  /// this host, not the camera, and plays no part.
  kVerify = 0,
  /// The certificate must match `pin`; chain and name are not checked.
  kPin = 1,
  /// The first certificate fingerprint seen for host:port is recorded in
  /// `first_use_store`; later connections must present the same certificate.
  kFirstUse = 2,
  /// Nothing is checked. Only when asked for explicitly; logged once per session.
  kInsecure = 3,
};

/// TLS options of a session. The texts are read while the handshake runs;
/// the library keeps no pointer to them afterwards.
struct NvrTlsOptions {
  NvrTlsTrust trust = NvrTlsTrust::kVerify;
  /// kVerify: PEM file of trusted CA certificates; null uses the system store.
  const char* ca_file = nullptr;
  /// kPin: "sha256:HEX", the SHA-256 of the certificate's DER form as
  /// `openssl x509 -fingerprint -sha256` prints it (colons optional, either
  /// case), or "sha256//BASE64", the SHA-256 of the SubjectPublicKeyInfo as
  /// curl's --pinnedpubkey takes it. Several pins may be given separated by
  /// ';'; any one of them matching is enough.
  const char* pin = nullptr;
  /// kFirstUse: the store file, one "host:port sha256:HEX" line per peer; an
  /// IPv6 host is written "[address%zone]:port", its address in the
  /// canonical text of RFC 5952 (as inet_ntop writes it) whatever spelling
  /// the caller gave, and its zone, when it has one, kept (a link-local
  /// address means a camera on that link only); a host that holds a blank
  /// or a control byte is never recorded (kTlsNotTrusted). It
  /// is created with mode 0600, rewritten atomically (a temporary file in the
  /// same directory renamed into place) and never followed through a
  /// symbolic link. The store and its folder must belong to root or to the
  /// process's effective user and be writable by nobody else, and the store
  /// must be a regular file (opened without blocking): otherwise it is
  /// refused with kTlsStoreUnsafe (a link too). A store or folder that
  /// cannot be read, or a store that cannot be written, is kTlsNotTrusted.
  /// Writers take a lock on "<store>.lock" beside it (made mode 0600, so no
  /// other user can hold it), and every wait for the store ends at the
  /// handshake's deadline (kDeadlinePassed).
  const char* first_use_store = nullptr;
  /// When the server answers the handshake with an alert that it cannot
  /// speak the offer (protocol_version, handshake_failure or
  /// insufficient_security), retry once on a new connection at TLS 1.2
  /// only, adding the RSA key-exchange CBC suites (AES128-SHA, ...) of old
  /// camera firmware, with TLS_FALLBACK_SCSV (RFC 7507) in the offer; the
  /// retry is logged. A reset, a close or a time-out during the handshake
  /// (which anyone on the path can forge) is never retried. Never done
  /// unless set.
  bool legacy = false;
  /// Name sent as SNI and checked by kVerify; null: the host the session was
  /// given, when it is a name (an IP address, IPv4 or IPv6 in any of the
  /// spellings above, is checked as an address and sends no SNI, RFC 6066
  /// section 3).
  const char* server_name = nullptr;
};

/// What a TLS session offers by default: TLS 1.3, and TLS 1.2 with ECDHE key
/// exchange and AEAD suites only (no CBC, no RSA key exchange), no
/// renegotiation, no compression.
///
/// Starts TLS as a client on the connected `session` (its descriptor must be
/// a connected TCP socket; the session may be waiting or polling). `host` is
/// the name or dotted address the session was asked to reach (for SNI, the
/// name check and the first-use record), `port` its port; null takes the
/// session's peer address (its ip_text, or the address whole when an IPv6
/// one does not fit there). `options` null
/// uses the process default (nvrkit_tls_default()). The handshake, a legacy
/// retry included, is bounded by `timeout_seconds` overall (0: no limit:
/// the wait is then unbounded). Returns NvrReason::kNone when TLS is up; on
/// failure returns the cause (also the thread's last reason and one log
/// line): kTlsHandshakeFailed, kTlsNotTrusted, kTlsNameMismatch,
/// kTlsPinMismatch, kTlsFirstUseMismatch, kTlsStoreUnsafe, kDeadlinePassed, or kConnectFailed
/// when the legacy retry cannot reconnect; the session's socket is then
/// closed (`sock` -1). A legacy retry reconnects on the same descriptor
/// number, bound to the same interface as the first connection.
NVRKIT_API NvrReason nvrkit_tls_start(TTCPSession& session, const char* host, int port,
                                      const NvrTlsOptions* options, int timeout_seconds);

/// True when `session`'s descriptor carries TLS.
NVRKIT_API bool nvrkit_tls_active(const TTCPSession& session);

/// Sends a TLS close_notify on `session` (without waiting for the peer's)
/// and removes its TLS state; the socket stays open and plain. Nothing for a
/// session without TLS. Closing a session (its destructor, or a failed read
/// or write) does the same by itself.
NVRKIT_API void nvrkit_tls_end(TTCPSession& session);

#endif
