// The reasons' names: those of the connection and the HTTP and REST calls,
// then those of TLS.
#include "nvrkit/reason.h"

const char* nvrkit_reason_name(NvrReason reason) {
  switch (reason) {
    case NvrReason::kNone:
      return "none";
    case NvrReason::kConnectRefused:
      return "connect refused";
    case NvrReason::kConnectTimedOut:
      return "connect timed out";
    case NvrReason::kNameNotResolved:
      return "name not resolved";
    case NvrReason::kCredentialsRefused:
      return "credentials refused";
    case NvrReason::kNoUsableAuthScheme:
      return "no usable authorisation scheme";
    case NvrReason::kReplyMalformed:
      return "reply malformed";
    case NvrReason::kReplyTooLarge:
      return "reply too large";
    case NvrReason::kDeadlinePassed:
      return "deadline passed";
    case NvrReason::kInterfaceFallback:
      return "connected without the named interface";
    case NvrReason::kConnectFailed:
      return "connect failed";
    case NvrReason::kSendFailed:
      return "send failed";
    case NvrReason::kPeerClosed:
      return "peer closed";
    case NvrReason::kAuthDowngradeRefused:
      return "authorisation downgrade refused";
    case NvrReason::kAuthChannelChanged:
      return "authorisation not sent over another kind of connection";
    case NvrReason::kBodyNotFramed:
      return "body not framed";
    case NvrReason::kTlsHandshakeFailed:
      return "TLS handshake failed";
    case NvrReason::kTlsNotTrusted:
      return "certificate not trusted";
    case NvrReason::kTlsNameMismatch:
      return "certificate name mismatch";
    case NvrReason::kTlsPinMismatch:
      return "pin mismatch";
    case NvrReason::kTlsFirstUseMismatch:
      return "first-use mismatch";
    case NvrReason::kTlsCloseWithoutNotify:
      return "TLS close without close_notify";
    case NvrReason::kTlsStoreUnsafe:
      return "first-use store not safe";
  }
  return "unknown";
}
