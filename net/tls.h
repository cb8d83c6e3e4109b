// The TLS layer under the TCP session: client contexts per policy, the
// non-blocking handshake bounded by the call's deadline, trust checks, and
// the per-descriptor TLS state that the transfer primitives read and write
// through. Internal.
#ifndef NVRKIT_NET_TLS_H
#define NVRKIT_NET_TLS_H

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/deadline.h"
#include "nvrkit/reason.h"
#include "nvrkit/tls.h"

class TTCPSession;

namespace nvrkit {
namespace tls {

struct Conn;
using ConnRef = std::shared_ptr<Conn>;

/// The TLS state of descriptor `fd`, or null for a plain descriptor. Costs
/// one atomic load while no descriptor in the process carries TLS. The
/// reference keeps the state alive while the caller uses it. Above the TLS
/// layer only the connection stream's factory (net/stream.h) asks.
ConnRef for_fd(int fd);

/// Removes and frees `fd`'s TLS state (no close_notify, the socket is left
/// open). Call before closing a descriptor that may carry TLS: the number
/// may be reused by a plain socket at once.
void forget(int fd);

/// Sends close_notify (best effort, never waits) and forgets the state.
void end(int fd);

/// Where the handshake goes and what it trusts.
struct Peer {
  const char* host = nullptr;  ///< name or dotted address as the caller gave it
  int port = 0;
  sockaddr_in addr{};  ///< connected IPv4 address: the legacy retry's fallback when the
                       ///< socket no longer gives its peer (any family) at the start
};

/// Starts TLS on the connected socket `fd`, bounded by `deadline`. On
/// success the state is registered for `fd` and kNone returned. On failure
/// the cause is returned, set as the thread's last reason and logged in one
/// line; nothing is registered and `fd` is left to the caller to close
/// (with a legacy retry `fd` may have been reconnected in place).
NvrReason start(int fd, const Peer& peer, const NvrTlsOptions& options, const Deadline& deadline);

/// TLS for a session under construction. A TLS constructor form arms the
/// calling thread, in its delegation to the plain form, with the options and
/// the overall deadline (started now, from `timeout_seconds`; 0: none); the
/// plain form's body calls start_if_armed once its connection is made.
/// Returns `host` so it can sit in the delegation's argument list.
char* arm(char* host, const char* peer_host, int peer_port, const NvrTlsOptions* options,
          int timeout_seconds);
/// The options the calling thread is armed with (a TLS constructor form is
/// under way and its TLS not started yet), or null.
const NvrTlsOptions* armed_options();
/// Disarms the thread. Nothing when it was not armed (a plain constructor):
/// true. Armed: starts TLS on the connected session; false (socket closed,
/// reason set and logged) when there is no connection or TLS fails.
bool start_if_armed(TTCPSession& s);

/// Reads records from a TLS byte stream held in memory through a memory BIO
/// into a client SSL object, as the session's reads would: feeds `data`,
/// then drains the read side. For the fuzz harness. Returns the plaintext
/// bytes that came out (none is expected from unauthenticated records).
std::size_t feed_records_for_fuzz(const unsigned char* data, std::size_t n);

}  // namespace tls
}  // namespace nvrkit

#endif
