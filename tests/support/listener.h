// The one listening-socket helper of the tests, fuzz harnesses and benchmarks:
// a TCP listener (127.0.0.1 and an ephemeral port unless told otherwise) and
// a connected pair over it. Header-only and free of GoogleTest, so harnesses
// and benchmarks that link no test support can include it.
#ifndef NVRKIT_TESTS_SUPPORT_LISTENER_H
#define NVRKIT_TESTS_SUPPORT_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace nvrtest {

/// Binds `fd` to `addr` (`size` bytes), listens with `backlog` and reads the
/// address back into `addr`. Returns `fd`, or -1 with errno set (and `fd`
/// closed) on failure.
inline int bind_and_listen(int fd, sockaddr* addr, socklen_t size, int backlog) {
  socklen_t len = size;
  if (bind(fd, addr, size) != 0 || listen(fd, backlog) != 0 || getsockname(fd, addr, &len) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

/// A listening TCP socket (close-on-exec, SO_REUSEADDR) on `address` (host
/// order, INADDR_LOOPBACK by default) and `port` (0: an ephemeral one). The
/// port it got goes to `*bound_port` when that is not null. Returns the
/// descriptor, or -1 with errno set when the socket could not be made, bound
/// or put to listen.
inline int listen_tcp(int port = 0, int* bound_port = nullptr, int backlog = 64,
                      uint32_t address = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  fd = bind_and_listen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, backlog);
  if (fd >= 0 && bound_port != nullptr) *bound_port = ntohs(addr.sin_port);
  return fd;
}

/// listen_tcp on IPv6: `address` (::1 by default, IPV6_V6ONLY) and `port`.
inline int listen_tcp6(int port = 0, int* bound_port = nullptr, int backlog = 64,
                       const in6_addr& address = in6addr_loopback) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = address;
  fd = bind_and_listen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, backlog);
  if (fd >= 0 && bound_port != nullptr) *bound_port = ntohs(addr.sin6_port);
  return fd;
}

/// A port on 127.0.0.1 where nothing listens (bound once, then released),
/// for connections that must be refused; -1 when no port could be had.
inline int unused_port() {
  int port = -1;
  int fd = listen_tcp(0, &port, 1);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

/// True when something accepts TCP connections on 127.0.0.1:`port` (a
/// server started in the background has come up).
inline bool loopback_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

/// A connected TCP pair over 127.0.0.1: `*near` the connecting end, `*far`
/// the accepted one. Both are -1 when it failed. Plain blocking sockets, not
/// close-on-exec, as a session's own socket would be.
inline bool connected_pair(int* near, int* far) {
  *near = *far = -1;
  int port = 0;
  int listener = listen_tcp(0, &port, 1);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    *far = accept(listener, nullptr, nullptr);
  }
  close(listener);
  if (*far < 0) {
    if (client >= 0) close(client);
    return false;
  }
  *near = client;
  return true;
}

}  // namespace nvrtest

#endif
