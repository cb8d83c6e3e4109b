#include "support/mitm_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace nvrtest {

namespace {

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One direction of plain HTTP, cut into heads (rewritten) and bodies
// (relayed as they are, by Content-Length).
class HeadFilter {
 public:
  HeadFilter(MitmProxy::Rewrite rewrite, bool replies) : rewrite_(std::move(rewrite)), replies_(replies) {}
  std::string feed(const char* p, std::size_t n) {
    if (!rewrite_ || to_close_) return std::string(p, n);
    std::string out;
    std::size_t i = 0;
    while (i < n) {
      if (to_close_) {
        out.append(p + i, n - i);
        break;
      }
      if (body_left_ > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, n - i));
        out.append(p + i, k);
        i += k;
        body_left_ -= k;
        continue;
      }
      head_.push_back(p[i++]);
      if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
        bool has_length = false;
        body_left_ = content_length(head_, &has_length);
        to_close_ = replies_ && !has_length;
        out += rewrite_(head_);
        head_.clear();
      }
    }
    return out;
  }

 private:
  static std::uint64_t content_length(const std::string& head, bool* found) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) {
        *found = true;
        return std::strtoull(head.c_str() + at + 15, nullptr, 10);
      }
    }
    *found = false;
    return 0;
  }
  MitmProxy::Rewrite rewrite_;
  bool replies_;
  std::string head_;
  std::uint64_t body_left_ = 0;
  bool to_close_ = false;
};

}  // namespace

MitmProxy::MitmProxy(int upstream_port)
    : upstream_(upstream_port), server_([this](Connection& c) { relay(c); }) {}

MitmProxy::~MitmProxy() = default;

int MitmProxy::port() const { return server_.port(); }

void MitmProxy::set_upstream(int port) {
  std::lock_guard<std::mutex> hold(lock_);
  upstream_ = port;
}

void MitmProxy::set_rewrites(Rewrite request, Rewrite reply) {
  std::lock_guard<std::mutex> hold(lock_);
  request_rewrite_ = std::move(request);
  reply_rewrite_ = std::move(reply);
}

void MitmProxy::cut_after(int index, std::uint64_t server_bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  cuts_[index] = server_bytes;
}

bool MitmProxy::wait_cut(int index, int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return cut_done_[index]; });
}

std::vector<std::string> MitmProxy::client_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sent_;
}

void MitmProxy::relay(Connection& c) {
  int index, upstream;
  Rewrite request_rewrite, reply_rewrite;
  {
    std::lock_guard<std::mutex> hold(lock_);
    index = static_cast<int>(sent_.size());
    sent_.emplace_back();
    upstream = upstream_;
    request_rewrite = request_rewrite_;
    reply_rewrite = reply_rewrite_;
  }
  int up = connect_loopback(upstream);
  if (up < 0) return;
  HeadFilter to_server(request_rewrite, false), to_client(reply_rewrite, true);
  std::uint64_t relayed = 0;  // server bytes that reached the client
  char buf[16384];
  for (;;) {
    std::uint64_t cut = UINT64_MAX;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = cuts_.find(index);
      if (it != cuts_.end()) cut = it->second;
    }
    if (relayed >= cut) {
      // The bytes before the cut reach the client's reads first; then the reset.
      c.pause(100);
      c.reset();
      std::lock_guard<std::mutex> hold(lock_);
      cut_done_[index] = true;
      changed_.notify_all();
      break;
    }
    // A cut may be set while waiting: every wait is short.
    pollfd p[3] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}, {server_.stop_fd(), POLLIN, 0}};
    int rc = poll(p, 3, 10);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[2].revents != 0) break;
    if (p[0].revents != 0) {
      ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> hold(lock_);
        sent_[static_cast<std::size_t>(index)].append(buf, static_cast<std::size_t>(n));
      }
      if (!send_all(up, to_server.feed(buf, static_cast<std::size_t>(n)))) break;
    }
    if (p[1].revents != 0) {
      std::size_t room = sizeof buf;
      if (cut != UINT64_MAX) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, cut - relayed));
      ssize_t n = recv(up, buf, room, 0);
      if (n <= 0) break;
      relayed += static_cast<std::uint64_t>(n);
      if (!c.send(to_client.feed(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  close(up);
}

}  // namespace nvrtest
