#include "simulator.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nvrctl {

std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = alphabet.find(c);
    if (v == std::string::npos) break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

CameraSimulator::CameraSimulator(std::string user, std::string password, CameraIdentity identity)
    : user_(std::move(user)), password_(std::move(password)), identity_(std::move(identity)) {}

CameraSimulator::~CameraSimulator() { stop(); }

void CameraSimulator::set_digest(DigestMode mode, bool stale_nonces) {
  if (mode == DigestMode::kOff)
    digest_.reset();
  else
    digest_ = std::make_unique<SimulatorDigest>(mode, user_, password_, stale_nonces);
}

void CameraSimulator::set_onvif(const OnvifOptions& options) {
  onvif_ = std::make_unique<OnvifService>(identity_, user_, password_, options);
}

bool numeric_address(const std::string& text, int port, sockaddr_storage* out, socklen_t* len) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::memcpy(out, found->ai_addr, found->ai_addrlen);
  *len = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

int listen_on(const std::string& host, int port, int backlog, int* bound) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!numeric_address(host, port, &addr, &len)) return -1;
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // "::" means the IPv6 addresses alone, as nginx's ipv6only.
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}

int listen_loopback(int port, int backlog, int* bound) {
  return listen_on("127.0.0.1", port, backlog, bound);
}

bool CameraSimulator::start(int port) { return start(port, "127.0.0.1"); }

bool CameraSimulator::start(int port, const std::string& host) {
  listen_fd_ = listen_on(host, port, 128, &port_);
  if (listen_fd_ < 0) return false;
  running_ = true;
  if (onvif_) onvif_->start();
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void CameraSimulator::stop() {
  if (!running_.exchange(false)) return;
  // A PullMessages may be waiting for an event: it answers now.
  if (onvif_) onvif_->stop();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> guard(workers_lock_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  close(listen_fd_);
  listen_fd_ = -1;
}

void CameraSimulator::accept_loop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(workers_lock_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string response(const std::string& status, const std::string& type, const std::string& body,
                     bool keep_alive, const std::string& extra = "") {
  std::string r = "HTTP/1.1 " + status + "\r\nServer: nvrctl-camera\r\n" + extra;
  if (!type.empty()) r += "Content-Type: " + type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return r + "\r\n" + body;
}

}  // namespace

std::string CameraSimulator::reply_for(const std::string& method, const std::string& target,
                                       const std::string& auth, const std::string& host,
                                       const std::string& body, bool* keep_alive) {
  ++served_;
  if (target.rfind("/api/", 0) == 0) {
    std::string echo;
    for (char c : body) {
      if (c == '"' || c == '\\') echo += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) echo += c;
    }
    std::string json = "{\"err_no\":0,\"err_str\":\"ok\",\"method\":\"" + method + "\",\"manufacturer\":\"" +
                       identity_.manufacturer + "\",\"model\":\"" + identity_.model + "\",\"echo\":\"" +
                       echo + "\"}";
    return response("200 OK", "application/json", json, *keep_alive);
  }
  std::string challenge = "WWW-Authenticate: Basic realm=\"camera\"\r\n";
  auto http_authorised = [&] {
    if (digest_) return digest_->check(method, target, auth, &challenge);
    return lower(auth.substr(0, 6)) == "basic " && base64_decode(auth.substr(6)) == user_ + ":" + password_;
  };
  bool authorised = false;
  if (onvif_ && method == "POST" && OnvifService::is_soap_path(target)) {
    // WS-Security alone leaves the HTTP layer open: ask it only when the
    // services want it, so a Digest nonce is not spent for nothing.
    const bool http_ok = onvif_->wants_http_auth() && http_authorised();
    OnvifReply r =
        onvif_->handle(target, host.empty() ? "127.0.0.1:" + std::to_string(port_) : host, body, http_ok);
    if (!r.challenge) {
      const std::string status = r.status == 200   ? "200 OK"
                                 : r.status == 400 ? "400 Bad Request"
                                                   : "500 Internal Server Error";
      return response(status, r.type, r.body, *keep_alive);
    }
  } else {
    authorised = http_authorised();
  }
  if (!authorised) {
    ++refused_;
    // A Digest camera keeps the connection for the answer, as real servers do.
    if (!digest_) *keep_alive = false;
    return response("401 Unauthorized", "text/plain", "", *keep_alive, challenge);
  }
  if (target == "/status") {
    *keep_alive = false;
    return response("200 OK", "text/plain",
                    "manufacturer=" + identity_.manufacturer + "\r\nmodel=" + identity_.model +
                        "\r\nfirmware=" + identity_.firmware + "\r\n",
                    false);
  }
  if (target == "/status.json") {
    return response("200 OK", "application/json",
                    "{\"manufacturer\":\"" + identity_.manufacturer + "\",\"model\":\"" + identity_.model +
                        "\",\"firmware\":\"" + identity_.firmware + "\",\"recording\":true}",
                    *keep_alive);
  }
  if (onvif_ && target.rfind("/onvif/snapshot.jpg", 0) == 0)
    return response("200 OK", "image/jpeg", onvif_->snapshot_jpeg(), *keep_alive);
  if (target == "/snapshot") return response("204 No Content", "", "", *keep_alive);
  return response("404 Not Found", "text/plain", "no such page\n", *keep_alive);
}

void CameraSimulator::serve(int fd) {
  std::string pending;
  char buf[4096];
  bool keep_alive = true;
  while (running_ && keep_alive) {
    size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > 65536) goto done;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (!running_) goto done;
      if (r <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) goto done;
      pending.append(buf, static_cast<size_t>(n));
    }
    {
      std::string head = pending.substr(0, head_end);
      pending.erase(0, head_end + 4);
      std::string request_line = head.substr(0, head.find("\r\n"));
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.find(' ', sp1 + 1);
      if (sp1 == std::string::npos) break;
      std::string method = request_line.substr(0, sp1);
      std::string target =
          request_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
      std::string auth, host;
      size_t length = 0;
      size_t pos = head.find("\r\n");
      while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        std::string name = lower(line.substr(0, line.find(':')));
        std::string value = line.find(':') == std::string::npos ? "" : line.substr(line.find(':') + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "authorization") auth = value;
        if (name == "host") host = value;
        if (name == "content-length") length = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
        if (name == "connection" && lower(value) == "close") keep_alive = false;
        pos = next;
      }
      if (length > 1 << 20) break;
      while (pending.size() < length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) goto done;
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string body = pending.substr(0, length);
      pending.erase(0, length);
      if (!send_all(fd, reply_for(method, target, auth, host, body, &keep_alive))) break;
    }
  }
done : {
  std::lock_guard<std::mutex> guard(workers_lock_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace nvrctl
