// The interface-aware client connection: binding to the channel's interface,
// the connection wait, one fallback to an unbound connection, the failure
// marker and the automatic-interface record; for a name with addresses of
// both families, the race between them (RFC 8305's happy eyeballs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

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

using nvrkit::net::Address;

// RFC 8305's Connection Attempt Delay: the next address starts this long
// after the last one, or at once when an attempt fails.
constexpr int kAttemptDelayMs = 250;

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool both_families(const std::vector<Address>& all) {
  bool v4 = false;
  bool v6 = false;
  for (const Address& a : all) {
    v4 = v4 || a.family() == AF_INET;
    v6 = v6 || a.family() == AF_INET6;
  }
  return v4 && v6;
}

// The order of the attempts: IPv6 first, then the families in turn, each
// family's addresses in the resolver's order.
std::vector<Address> race_order(const std::vector<Address>& all) {
  std::vector<Address> six;
  std::vector<Address> four;
  for (const Address& a : all) (a.family() == AF_INET6 ? six : four).push_back(a);
  std::vector<Address> order;
  for (size_t i = 0; i < six.size() || i < four.size(); ++i) {
    if (i < six.size()) order.push_back(six[i]);
    if (i < four.size()) order.push_back(four[i]);
  }
  return order;
}

struct RaceEnd {
  int fd = -1;              // the connection that won, or -1
  Address peer;             // its address
  int err = 0;              // the last failure's error, when no attempt is left
  bool unreachable = true;  // every attempt failed at once with ENETUNREACH
};

// Races the addresses in `order` within `limit` (null: none): each attempt
// on a non-blocking socket of its family (bound as the session binds), the
// next one kAttemptDelayMs after the last, or at once when an attempt fails
// (or none is under way); the first that connects wins and the others are
// closed. No winner: `fd` -1, with `err` 0 when the time ran out.
RaceEnd race(TTCPSession& s, const std::vector<Address>& order, char* iface, const char* host,
             const struct timeval* limit) {
  RaceEnd end;
  const int64_t start = monotonic_ms();
  const int64_t until = limit == nullptr ? -1 : start + limit->tv_sec * 1000 + (limit->tv_usec + 999) / 1000;
  std::vector<struct pollfd> live;
  std::vector<size_t> index;
  size_t next = 0;
  int64_t next_start = start;
  auto drop = [&](size_t i) {
    if (live[i].fd >= 0) close(live[i].fd);
    live.erase(live.begin() + static_cast<long>(i));
    index.erase(index.begin() + static_cast<long>(i));
  };
  for (;;) {
    int64_t now = monotonic_ms();
    if (next < order.size() && (live.empty() || now >= next_start)) {
      const Address& a = order[next++];
      int fd = nvrkit::net::open_stream(s, a, iface, host);
      if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        end.err = errno;
        end.unreachable = false;
        if (fd >= 0) close(fd);
        continue;
      }
      int rc = connect(fd, a.sa(), a.len);
      if (rc == 0) {
        end.fd = fd;
        end.peer = a;
        break;
      }
      if (errno != EINPROGRESS && errno != EINTR) {
        end.err = errno;
        end.unreachable = end.unreachable && errno == ENETUNREACH;
        close(fd);
        continue;
      }
      end.unreachable = false;
      live.push_back({fd, POLLOUT, 0});
      index.push_back(next - 1);
      // Measured from after this attempt's start, so that the next never
      // starts sooner than the delay after it.
      next_start = monotonic_ms() + kAttemptDelayMs;
      continue;
    }
    if (live.empty()) break;
    if (until >= 0 && now >= until) {
      end.err = 0;
      break;
    }
    int64_t wait_ms = -1;
    if (next < order.size()) wait_ms = next_start > now ? next_start - now : 0;
    if (until >= 0 && (wait_ms < 0 || until - now < wait_ms)) wait_ms = until - now;
    int n = poll(live.data(), live.size(), static_cast<int>(wait_ms));
    if (n < 0 && errno != EINTR) {
      end.err = errno;
      break;
    }
    for (size_t i = 0; n > 0 && i < live.size();) {
      if (live[i].revents == 0) {
        ++i;
        continue;
      }
      int err = connect_error(live[i].fd);
      if (err == 0) {
        end.fd = live[i].fd;
        end.peer = order[index[i]];
        live[i].fd = -1;  // kept: not closed with the others
        break;
      }
      end.err = err;
      drop(i);
      // An attempt failed: the next one need not wait for the delay.
      next_start = monotonic_ms();
    }
    if (end.fd >= 0) break;
  }
  while (!live.empty()) drop(0);
  if (end.fd >= 0) end.err = 0;
  return end;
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
  std::vector<Address> all;
  for (;;) {
    nvrkit::net::fill_peer(*this, host, port, attempt_iface, &all);
    if (sock < 0) return;
    set_non_blocking();
    blocking = blocking_arg;
    if (wait && both_families(all)) {
      // Both families: the race. Its sockets are its own; the first
      // address's socket from set_address goes.
      nvrkit::net::close_fd(&sock);
      bool passed = false;
      const struct timeval* wait_limit = nvrkit::net::call_wait(timeout == 0    ? 0
                                                                : fallback_left ? kNamedInterfaceWaitSeconds
                                                                                : timeout,
                                                                &limit, &passed);
      RaceEnd end;
      if (!passed) end = race(*this, race_order(all), attempt_iface, host, wait_limit);
      if (end.fd >= 0) {
        sock = end.fd;
        nvrkit::net::set_peer(*this, end.peer);
        nvrkit::net::set_ip_text(*this, end.peer);
        break;
      }
      if (!passed && end.unreachable) {
        nvrkit::set_last_reason(NvrReason::kConnectFailed);
      } else if (!passed && end.err != 0) {
        log_Console("TCPSession::TCPSession(...): connect failed, SO_ERROR=%d", end.err);
        nvrkit::set_last_reason(end.err == ECONNREFUSED ? NvrReason::kConnectRefused
                                                        : NvrReason::kConnectFailed);
      } else {
        log_Console("TCPSession::TCPSession(...): connect time-out, errno=%d", ETIMEDOUT);
        nvrkit::set_last_reason(nvrkit::deadline_passed() ? NvrReason::kDeadlinePassed
                                                          : NvrReason::kConnectTimedOut);
      }
      if (!fallback_left || nvrkit::deadline_passed()) return;
      if (marker_in_use) nvrkit::net::leave_marker(marker);
      fallback_left = false;
      attempt_iface = nullptr;
      continue;
    }
    Address peer;
    nvrkit::net::peer_of(*this, &peer);
    int rc = connect(sock, peer.sa(), peer.len);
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
