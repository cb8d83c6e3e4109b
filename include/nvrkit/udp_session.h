// TUDPSession: a datagram session over IPv4 that answers whoever spoke last.
#ifndef NVRKIT_UDP_SESSION_H
#define NVRKIT_UDP_SESSION_H

#include <netinet/in.h>

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// One IPv4 datagram socket bound to an ephemeral local port, and one peer.
/// Datagrams go to `peer_addr`; every datagram received replaces it with its
/// sender, so the next Send answers whoever spoke last. Not locked: one
/// thread uses a session at a time. Virtual slots: the two destructors, then
/// the inherited display_status.
class NVRKIT_API TUDPSession : public TObject {
 public:
  /// The datagram socket (blocking at first); -1 when there is none.
  int sock;
  /// Where Send sends to; overwritten by every successful Recv.
  sockaddr_in peer_addr;

  /// Creates the socket, binds it to port 0 on every local address and sets
  /// the peer to `host` (dotted text, or a host name resolved through the IP
  /// table) and the low 16 bits of `port`. A text that is not an address
  /// becomes 255.255.255.255. Any failure leaves `sock` at -1. `host` must
  /// not be null.
  TUDPSession(char* host, int port);
  /// Closes `sock` when it is 0 or above.
  ~TUDPSession() override;

  /// Sends `len` bytes as one datagram to `peer_addr`. Returns the count
  /// sent, or -1 without a socket (silently) or when sending fails (logged).
  int Send(unsigned char* buf, int len);
  /// Receives one datagram of up to `len` bytes and stores its sender in
  /// `peer_addr`. Returns the count received; 0 when a non-blocking socket
  /// has nothing; -1 without a socket or on any other failure. Blocks on a
  /// blocking socket until a datagram arrives.
  int Recv(unsigned char* buf, int len);
  /// The socket's local port in host byte order; on failure the (negative)
  /// getsockname result, logged.
  int get_send_port();
  /// Sets the descriptor's status flags to O_NONBLOCK (`on`) or clears them.
  /// Returns the fcntl result; a failure is logged.
  int set_non_blocking(bool on);
};

#endif
