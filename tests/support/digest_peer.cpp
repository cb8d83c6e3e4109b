#include "support/digest_peer.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "nvrkit/base64.h"
#include "support/server_process.h"

namespace nvrtest {

namespace {

// The next request head on `fd` (up to the empty line), "" when the peer
// closed or nothing came within `ms`.
std::string read_head(int fd, int ms) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    if (recv(fd, &c, 1, 0) != 1) return "";
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}

std::string field(const std::string& head, const char* name) {
  std::size_t n = std::strlen(name);
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, name, n) == 0 && head[at + n] == ':') {
      std::size_t b = head.find_first_not_of(' ', at + n + 1);
      std::size_t e = head.find("\r\n", b);
      return head.substr(b, e - b);
    }
  }
  return "";
}

// The auth-params of a Digest Authorization value (quoted values unquoted).
std::map<std::string, std::string> digest_params(const std::string& v) {
  std::map<std::string, std::string> out;
  std::size_t i = v.find(' ');
  while (i != std::string::npos && i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    std::size_t eq = v.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = v.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      ++i;
    } else {
      std::size_t e = v.find(',', i);
      value = v.substr(i, e == std::string::npos ? std::string::npos : e - i);
      i = e;
    }
    out[name] = value;
  }
  return out;
}

}  // namespace

DigestPeer::DigestPeer(Options options) : options_(std::move(options)), nonce_("nonce-0") {
  server_ = std::make_unique<ScriptServer>([this](int fd, const std::string& first) { serve(fd, first); }, 0,
                                           true, options_.ipv6);
}

std::vector<std::string> DigestPeer::requests() const {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_;
}

bool DigestPeer::authorised(const std::string& request, bool* stale) {
  *stale = false;
  std::string a = field(request, "Authorization");
  if (options_.accept_basic && a.rfind("Basic ", 0) == 0) {
    std::string want;
    std::string cred = std::string(kUser) + ":" + kPassword;
    b64_encode_v2(reinterpret_cast<const unsigned char*>(cred.data()), static_cast<unsigned>(cred.size()),
                  want);
    return a.substr(6) == want;
  }
  if (a.rfind("Digest ", 0) != 0) return false;
  if (options_.always_stale) {
    std::lock_guard<std::mutex> lock(lock_);
    nonce_ = "nonce-" + std::to_string(++nonce_serial_);
    *stale = true;
    return false;
  }
  auto p = digest_params(a);
  std::size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  std::string method = request.substr(0, sp1), target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  if (p["uri"] != target || p["username"] != kUser || p["realm"] != kRealm) return false;
  std::string ha1 = md5_hex(std::string(kUser) + ":" + kRealm + ":" + kPassword);
  std::string ha2 = md5_hex(method + ":" + target);
  std::string want = md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  if (p["response"] != want) return false;
  std::lock_guard<std::mutex> lock(lock_);
  if (p["nonce"] != nonce_) {
    *stale = true;  // right password, old nonce
    return false;
  }
  if (options_.stale_once && !stale_given_) {
    stale_given_ = true;
    nonce_ = "nonce-" + std::to_string(++nonce_serial_);
    *stale = true;
    return false;
  }
  return true;
}

void DigestPeer::serve(int fd, const std::string& first) {
  std::string request = first;
  while (!request.empty()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      requests_.push_back(request);
    }
    bool stale = false;
    if (authorised(request, &stale)) {
      ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ncamera ok\n");
    } else {
      std::string challenge = options_.challenge;
      if (challenge.empty()) {
        std::lock_guard<std::mutex> lock(lock_);
        challenge = "WWW-Authenticate: Digest realm=\"" + std::string(kRealm) + "\", qop=\"auth\", nonce=\"" +
                    nonce_ + "\", opaque=\"op\"" + (stale ? ", stale=true" : "") + "\r\n";
      }
      const std::string body = "no\n";
      ScriptServer::send_all(fd, "HTTP/1.1 401 Unauthorized\r\n" + challenge + "Content-Length: 3\r\n" +
                                     (options_.close_after_401 ? "Connection: close\r\n" : "") + "\r\n" +
                                     body);
      if (options_.close_after_401) return;
    }
    request = read_head(fd, 2000);
  }
}

}  // namespace nvrtest
