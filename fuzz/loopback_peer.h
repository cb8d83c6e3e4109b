// A one-connection TCP peer on 127.0.0.1 for harnesses whose code under test
// opens its own connection: it reads the request head (through the empty
// line), writes the scripted reply, closes its sending side and waits for
// the client to finish, so the client never sees a reset.
#ifndef NVRKIT_FUZZ_LOOPBACK_PEER_H
#define NVRKIT_FUZZ_LOOPBACK_PEER_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/listener.h"

namespace fuzzpeer {

// The listening socket, opened once per process.
inline int listener(int* port) {
  static int fd = -1;
  static int bound_port = 0;
  if (fd < 0) {
    fd = nvrtest::listen_tcp(0, &bound_port, 16);
    if (fd < 0) abort();
  }
  *port = bound_port;
  return fd;
}

// Serves one connection on its own thread; join() returns the request head.
class Peer {
 public:
  explicit Peer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() { join(); }
  int port() const { return port_; }
  const std::string& join() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Waits at most `ms` for `fd` to become readable.
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  void serve() {
    if (!readable(listen_fd_, 3000)) return;  // the client never connected
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos && readable(c, 3000)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    while (readable(c, 3000) && recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }
  std::string reply_;
  std::string request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace fuzzpeer

#endif
