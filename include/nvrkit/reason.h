// Why a call failed, beside its result: the calling thread's last reason,
// kept thread-local like errno. Results keep their documented values; a
// reason tells apart failures that share one result code.
#ifndef NVRKIT_REASON_H
#define NVRKIT_REASON_H

#include "nvrkit/export.h"

/// Failure reasons. kNone means the last call that sets reasons succeeded.
enum class NvrReason : int {
  kNone = 0,
  kConnectRefused = 1,          ///< the peer refused the connection
  kConnectTimedOut = 2,         ///< the connection did not complete in time
  kNameNotResolved = 3,         ///< the host name could not be resolved
  kCredentialsRefused = 4,      ///< the peer refused the credentials given
  kNoUsableAuthScheme = 5,      ///< 401 with no authorisation scheme the library can answer
  kReplyMalformed = 6,          ///< the reply's status line, head or framing is not HTTP
  kReplyTooLarge = 7,           ///< the reply passes a head limit or the reply cap
  kDeadlinePassed = 8,          ///< the call's overall deadline passed
  kInterfaceFallback = 9,       ///< connected, but without the named interface
  kConnectFailed = 10,          ///< no connection for another cause (unreachable, no socket)
  kSendFailed = 11,             ///< the request could not be sent
  kPeerClosed = 12,             ///< the peer closed before the reply was complete
  kAuthDowngradeRefused = 13,   ///< the challenge offers only a scheme weaker than the host is known to use
  kAuthChannelChanged = 14,     ///< the answer to a challenge would go over another kind of connection
  kBodyNotFramed = 15,          ///< the reply has neither a length, chunks nor a close to end its body
  kTlsHandshakeFailed = 20,     ///< the TLS handshake failed
  kTlsNotTrusted = 21,          ///< the certificate chain is not trusted
  kTlsNameMismatch = 22,        ///< the certificate does not name the host
  kTlsPinMismatch = 23,         ///< the certificate or key does not match the pin
  kTlsFirstUseMismatch = 24,    ///< the certificate differs from the one first seen
  kTlsCloseWithoutNotify = 25,  ///< the TLS peer closed without close_notify, so the body may be cut
  kTlsStoreUnsafe = 26,         ///< the first-use store or its folder is not safe to trust
};

/// The calling thread's last reason, set by the HTTP, REST and TLS calls
/// (kNone after a call that succeeded).
NVRKIT_API NvrReason nvrkit_last_reason();
/// A short lower-case text for `reason` ("connect refused", ...); never null.
NVRKIT_API const char* nvrkit_reason_name(NvrReason reason);

#endif
