#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/listener.h"

namespace nvrtest {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for `fd` to become readable or the stop descriptor to fire.
// 1: readable, 0: timed out, -1: stopping.
int wait_readable(int fd, int stop_fd, int timeout_ms) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int rc = poll(p, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    if (p[0].revents != 0) return 1;
    return -1;
  }
}

// Waits for data to read. Once the server is stopping, data still arriving
// (the client's last bytes in flight) is taken while it keeps coming.
int wait_data(int fd, const LoopbackServer& server, int timeout_ms) {
  if (!server.stopping()) {
    int r = wait_readable(fd, server.stop_fd(), timeout_ms);
    if (r != -1) return r;
  }
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, std::min(timeout_ms, 200)) == 1 ? 1 : 0;
}

}  // namespace

bool Connection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t rc = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    done += static_cast<size_t>(rc);
  }
  return true;
}

bool Connection::send_pieces(const std::vector<std::string>& pieces, int gap_ms) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && gap_ms > 0 && !pause(gap_ms)) return false;
    if (!send(pieces[i])) return false;
  }
  return true;
}

std::string Connection::read_until(const std::string& terminator, int timeout_ms) {
  std::string got;
  int64_t deadline = now_ms() + timeout_ms;
  while (got.find(terminator) == std::string::npos) {
    int left = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
    if (wait_data(fd_, *server_, left) != 1) break;
    char chunk[512];
    ssize_t rc = recv(fd_, chunk, sizeof(chunk), 0);
    if (rc <= 0) break;
    got.append(chunk, static_cast<size_t>(rc));
  }
  return got;
}

std::string Connection::read_exactly(size_t n, int timeout_ms) {
  std::string got;
  int64_t deadline = now_ms() + timeout_ms;
  while (got.size() < n) {
    int left = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
    if (wait_data(fd_, *server_, left) != 1) break;
    char chunk[4096];
    ssize_t rc = recv(fd_, chunk, std::min(sizeof(chunk), n - got.size()), 0);
    if (rc <= 0) break;
    got.append(chunk, static_cast<size_t>(rc));
  }
  return got;
}

bool Connection::pause(int ms) {
  struct pollfd p = {server_->stop_fd(), POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

void Connection::hold() {
  // Drain whatever the peer sends; end when it closes or the server stops.
  for (;;) {
    if (wait_readable(fd_, server_->stop_fd(), -1) != 1) return;
    char chunk[512];
    if (recv(fd_, chunk, sizeof(chunk), 0) <= 0) return;
  }
}

void Connection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void Connection::reset() {
  if (fd_ < 0) return;
  struct linger lg = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close();
}

LoopbackServer::LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), false) {}

LoopbackServer::LoopbackServer(Handler handler, bool ipv6) : handler_(std::move(handler)) {
  if (ipv6) snprintf(host_, sizeof host_, "::1");
  if (pipe(stop_pipe_) != 0) return;
  listen_fd_ = ipv6 ? listen_tcp6(0, &port_) : listen_tcp(0, &port_);
  if (listen_fd_ < 0) return;
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) {
    char c = 'x';
    (void)!write(stop_pipe_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void LoopbackServer::accept_loop() {
  for (;;) {
    if (wait_readable(listen_fd_, stop_pipe_[0], -1) != 1) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    // A handler writing to a client that never reads must still end.
    struct timeval send_limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    std::lock_guard<std::mutex> hold(lock_);
    workers_.emplace_back([this, fd] {
      Connection c(fd, this);
      handler_(c);
      c.close();
    });
  }
}

LoopbackServer::Handler LoopbackServer::reply(std::string bytes) {
  return [bytes](Connection& c) { c.send(bytes); };
}

LoopbackServer::Handler LoopbackServer::answer(std::string bytes) {
  return [bytes](Connection& c) {
    c.read_until("\r\n\r\n");
    c.send(bytes);
  };
}

LoopbackServer::Handler LoopbackServer::pieces(std::vector<std::string> parts, int gap_ms) {
  return [parts, gap_ms](Connection& c) { c.send_pieces(parts, gap_ms); };
}

LoopbackServer::Handler LoopbackServer::silent(std::string bytes) {
  return [bytes](Connection& c) {
    if (!bytes.empty()) c.send(bytes);
    c.hold();
  };
}

LoopbackServer::Handler LoopbackServer::reset_after(std::string bytes) {
  return [bytes](Connection& c) {
    if (!bytes.empty()) c.send(bytes);
    c.reset();
  };
}

}  // namespace nvrtest
