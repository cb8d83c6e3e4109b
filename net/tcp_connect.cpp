// The interface-aware client connection: binding to the channel's interface,
// the connection wait, one fallback to an unbound connection, the failure
// marker and the automatic-interface record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/reason.h"
#include "net/fd_wait.h"
#include "net/local_records.h"
#include "net/stream.h"
#include "net/tcp_internal.h"
#include "nvrkit/tcp_session.h"

namespace {

constexpr int kNamedInterfaceWaitSeconds = 5;

// The connection's pending error once the wait has ended (0: connected); a
// failed query counts as a failed connection.
int connect_error(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno != 0 ? errno : EBADF;
  return err;
}

}  // namespace

TTCPSession::TTCPSession(char* host, int port, bool blocking_arg, int timeout, bool wait, char* iface,
                         int channel) {
  init();
  recv_timeout = timeout;

  char marker[512];
  memset(marker, 0, sizeof(marker));

  const bool named = nvrkit::net::names_interface(iface);
  // A name no interface can have never reaches a path.
  const bool marker_in_use = named && channel >= 0 && nvrkit::net::is_interface_name(iface);
  bool fallback_left = named;
  char* attempt_iface = iface;
  if (marker_in_use) snprintf(marker, sizeof(marker), "/var/nic_fail_ch_%d_%s", channel, iface);

  struct timeval limit;
  for (;;) {
    set_address(host, port, attempt_iface, channel);
    if (sock < 0) return;
    set_non_blocking();
    blocking = blocking_arg;
    int rc = connect(sock, reinterpret_cast<struct sockaddr*>(&remote_addr), sizeof(remote_addr));
    if (rc != 0 && errno == ENETUNREACH) {
      nvrkit::net::close_fd(&sock);
      nvrkit::set_last_reason(NvrReason::kConnectFailed);
      if (!fallback_left) return;
      if (marker_in_use) nvrkit::net::leave_marker(marker);
      fallback_left = false;
      attempt_iface = nullptr;
      continue;
    }
    if (!wait) return;
    // An error connect reports at once is no longer pending on the socket.
    const int early = rc != 0 && errno != EINPROGRESS && errno != EINTR ? errno : 0;

    // Both attempts share the current call's deadline: each wait is cut to
    // what is left of it, and no fallback starts once it has passed.
    bool passed = false;
    const struct timeval* wait_limit = nvrkit::net::call_wait(timeout == 0    ? 0
                                                              : fallback_left ? kNamedInterfaceWaitSeconds
                                                                              : timeout,
                                                              &limit, &passed);
    if (early != 0 ||
        (!passed && nvrkit::net::wait_fd(sock, nvrkit::net::WaitFor::kReadOrWrite, wait_limit) > 0)) {
      // A refused or failed connection also ends the wait, with its error
      // pending on the socket: it is a failed attempt, not a connection.
      int err = early != 0 ? early : connect_error(sock);
      if (err == 0) break;
      log_Console("TCPSession::TCPSession(...): connect failed, SO_ERROR=%d", err);
      nvrkit::net::close_fd(&sock);
      nvrkit::set_last_reason(err == ECONNREFUSED ? NvrReason::kConnectRefused : NvrReason::kConnectFailed);
    } else {
      log_Console("TCPSession::TCPSession(...): connect time-out, errno=%d", errno);
      nvrkit::net::close_fd(&sock);
      nvrkit::set_last_reason(nvrkit::deadline_passed() ? NvrReason::kDeadlinePassed
                                                        : NvrReason::kConnectTimedOut);
    }
    passed = nvrkit::deadline_passed();
    if (!fallback_left || passed) return;
    if (marker_in_use) nvrkit::net::leave_marker(marker);
    fallback_left = false;
    attempt_iface = nullptr;
  }

  // Connected, but unbound although an interface was named.
  if (marker_in_use && !nic_bound) nvrkit::net::leave_marker(marker);

  if (blocking) {
    if (fcntl(sock, F_SETFL, 0) != 0) {
      log_Console("TCPSession::TCPSession(...): fcntl( %d, F_SETFL, 0) failed, errno=%d", sock, errno);
      nvrkit::net::close_fd(&sock);
      return;
    }
  }
  if (sock < 0 || named || channel < 0) return;
  nvrkit::net::record_auto_interface_address(sock, channel);
}
