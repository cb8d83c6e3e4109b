#include "support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/http_test_util.h"
#include "support/listener.h"

namespace nvrtest {

namespace {

// Content-Length of a request head, any case; 0 when absent.
size_t announced_length(const std::string& head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0)
      return static_cast<size_t>(std::strtoul(head.c_str() + pos + 15, nullptr, 10));
  }
  return 0;
}

}  // namespace

ScriptServer::ScriptServer(Script script, int port, bool read_request, bool ipv6)
    : script_(std::move(script)), read_request_(read_request) {
  listen_fd_ = ipv6 ? listen_tcp6(port, &port_, 16) : listen_tcp(port, &port_, 16);
  if (listen_fd_ >= 0) thread_ = std::thread(&ScriptServer::run, this);
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> ScriptServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool ScriptServer::wait_handled(int n, int ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (handled_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(1000);
  }
  return true;
}

void ScriptServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request = read_request_ ? read_request(fd) : std::string();
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    script_(fd, request);
    close(fd);
    ++handled_;
  }
}

std::string ScriptServer::read_request(int fd) {
  std::string data;
  size_t want = std::string::npos;
  char chunk[4096];
  for (;;) {
    if (want == std::string::npos) {
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) want = end + 4 + announced_length(data.substr(0, end + 2));
    }
    if (want != std::string::npos && data.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

void ScriptServer::send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ScriptServer::send_split(int fd, const std::string& data, size_t at) {
  send_all(fd, data.substr(0, at));
  usleep(3000);
  send_all(fd, data.substr(at));
}

bool ScriptServer::wait_peer_close(int fd, int ms) {
  char c[256];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) < 0) return false;
    if (p.revents) {
      ssize_t n = read(fd, c, sizeof c);
      if (n <= 0) return true;
    }
  }
  return false;
}

std::string read_to_close(int fd, int ms) {
  std::string data;
  char chunk[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) < 0) break;
    if (!p.revents) continue;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace nvrtest
