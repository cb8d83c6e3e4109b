// Small helpers shared by the network session tests: connected loopback TCP
// pairs and waits on what a socket holds.
#ifndef NVRKIT_TESTS_NET_NET_HELPERS_H
#define NVRKIT_TESTS_NET_NET_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "nvrkit/address.h"
#include "nvrkit/tcp_session.h"
#include "support/listener.h"
#include "support/sandbox.h"

namespace nvrtest {

/// A connected TCP pair over 127.0.0.1: `near` for the session under test,
/// `far` for the peer.
struct TcpPair {
  int near = -1;
  int far = -1;
  TcpPair() { nvrtest::connected_pair(&near, &far); }
  ~TcpPair() {
    if (far >= 0) close(far);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  /// Closes the peer with SO_LINGER 0: the near end sees a reset.
  void reset_far() {
    struct linger lg = {1, 0};
    setsockopt(far, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(far);
    far = -1;
  }
  void close_far() {
    close(far);
    far = -1;
  }
};

inline int unread_bytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/// Waits (up to two seconds) until `fd` holds at least `n` unread bytes.
inline bool wait_unread(int fd, int n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (unread_bytes(fd) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(200);
  }
  return true;
}

/// Waits (up to two seconds) until the peer's close or reset is visible.
inline bool wait_hangup(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 2000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

inline bool send_text(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

/// Everything that can be read from `fd` now, without waiting.
inline std::string drain(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

/// Puts an existing descriptor into a session: a client of 127.0.0.1.
inline void adopt(TTCPSession& s, int fd, bool blocking, int recv_timeout) {
  s.sock = fd;
  s.blocking = blocking;
  s.recv_timeout = recv_timeout;
  s.remote_addr.sin_family = AF_INET;
  s.remote_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

/// Runs `body` in a child with its own mount and network namespaces, where
/// /etc/hosts holds `hosts` and names are looked up in that file only.
inline void with_private_hosts(const std::string& hosts, const std::function<void()>& body) {
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [&] {
    nvrtest::TempDir dir;
    std::ofstream(dir.file("hosts")) << hosts;
    std::ofstream(dir.file("nsswitch.conf")) << "hosts: files\n";
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\n";
    if (!nvrtest::bind_mount(dir.file("hosts"), "/etc/hosts") ||
        !nvrtest::bind_mount(dir.file("nsswitch.conf"), "/etc/nsswitch.conf") ||
        !nvrtest::bind_mount(dir.file("resolv.conf"), "/etc/resolv.conf")) {
      ADD_FAILURE() << "cannot mount the private host files";
      return;
    }
    body();
  });
}

/// The session's peer whole (nvrkit_tcp_peer_address) as "addr:port" or
/// "[addr%zone]:port"; "none" when it has none.
inline std::string peer_text(const TTCPSession& s) {
  struct sockaddr_storage ss;
  socklen_t len = 0;
  if (!nvrkit_tcp_peer_address(&s, &ss, &len)) return "none";
  char out[kNvrAddressTextMax];
  return nvrkit_address_text(reinterpret_cast<struct sockaddr*>(&ss), len, out, sizeof out, true) ? out : "?";
}

}  // namespace nvrtest

#endif
