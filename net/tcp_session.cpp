#include "nvrkit/tcp_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/scoped_lock.h"
#include "net/address.h"
#include "net/name_cache.h"
#include "net/stream.h"
#include "net/tcp_internal.h"
#include "net/tls.h"
#include "nvrkit/address.h"
#include "nvrkit/resolve.h"
#include "nvrkit/settings.h"

namespace nvrkit::net {

bool is_ipv4_octet(const char* label) {
  if (label == nullptr || label[0] == '\0') return false;
  int value = 0;
  for (const char* p = label; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so a long run of digits is rejected before the int can overflow:
    // "256" fails on its last digit, when 25 * 10 + 6 passes 255.
    if (value > 255) return false;
  }
  // A zero value passes only when written as a single digit, so "00" is refused while "007" is
  // accepted as 7.
  return value != 0 || strcmp(label, "0") == 0;
}

bool is_dotted_ipv4(const char* text) {
  // The limit of 15 is what lets the strcpy below fit in 16 bytes with its terminator; strtok_r
  // then cuts up the copy, leaving the caller's text intact.
  if (text == nullptr || strlen(text) > 15) return false;
  char copy[16];
  strcpy(copy, text);
  int labels = 0;
  char* save = nullptr;
  for (char* label = strtok_r(copy, ".", &save); label != nullptr; label = strtok_r(nullptr, ".", &save)) {
    if (++labels > 4 || !is_ipv4_octet(label)) return false;
  }
  return labels == 4;
}

bool is_interface_name(const char* name) {
  if (name == nullptr) return false;
  // The scan stops at IFNAMSIZ, so a result equal to it means the name is too long. The length
  // test comes before strchr and strstr in the condition, so they run only on a name known to be
  // terminated.
  size_t n = strnlen(name, IFNAMSIZ);
  return n > 0 && n < IFNAMSIZ && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

bool names_interface(const char* iface) {
  return iface != nullptr && iface[0] != '\0' && strcmp(iface, "auto") != 0;
}

bool binds_interface(const char* iface, const char* host) {
  return names_interface(iface) && host != nullptr && strcmp(host, "127.0.0.1") != 0 &&
         strcmp(host, "localhost") != 0;
}

uint32_t address_tag(const TTCPSession& s) {
  return (s.is_local || s.is_server) ? 0u : s.remote_addr.sin_addr.s_addr;
}

namespace {

// IPv6 peers of client sessions, keyed by the session: remote_addr is a
// sockaddr_in and the exported layout stays as it is. Never destroyed, so
// that a session destroyed at exit still finds it.
struct PeerTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<const TTCPSession*, Address> peers;
};

PeerTable* make_peer_table();

PeerTable& peer_table() {
  static PeerTable* t = make_peer_table();
  return *t;
}

// A fork while another thread holds the lock would leave it held for good
// in the child: the lock is taken around the fork.
void peer_table_lock() { pthread_mutex_lock(&peer_table().lock); }
void peer_table_unlock() { pthread_mutex_unlock(&peer_table().lock); }

PeerTable* make_peer_table() {
  auto* t = new PeerTable;
  pthread_atfork(peer_table_lock, peer_table_unlock, peer_table_unlock);
  return t;
}

// Made while the library loads, before the program has threads: a fork
// while another thread is inside the table's first use would leave the
// child waiting on that first use for good.
const bool g_peer_table_made = (peer_table(), true);

}  // namespace

void set_peer(TTCPSession& s, const Address& a) {
  PeerTable& t = peer_table();
  if (a.family() == AF_INET) {
    memcpy(&s.remote_addr, &a.ss, sizeof(s.remote_addr));
    ScopedLock hold(&t.lock);
    t.peers.erase(&s);
    return;
  }
  const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&a.ss);
  memset(&s.remote_addr, 0, sizeof(s.remote_addr));
  s.remote_addr.sin_family = AF_INET6;
  s.remote_addr.sin_port = sin6->sin6_port;
  ScopedLock hold(&t.lock);
  t.peers[&s] = a;
}

bool peer_of(const TTCPSession& s, Address* out) {
  if (s.remote_addr.sin_family == AF_INET6) {
    PeerTable& t = peer_table();
    ScopedLock hold(&t.lock);
    auto it = t.peers.find(&s);
    if (it != t.peers.end()) {
      *out = it->second;
      return true;
    }
    // remote_addr copied from another session without its side entry: a
    // connected socket still knows its peer.
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    return s.sock >= 0 && getpeername(s.sock, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 &&
           ss.ss_family == AF_INET6 && address_from(reinterpret_cast<struct sockaddr*>(&ss), len, out);
  }
  if (s.remote_addr.sin_family != AF_INET) return false;
  return address_from(reinterpret_cast<const struct sockaddr*>(&s.remote_addr), sizeof(s.remote_addr), out);
}

void forget_peer(const TTCPSession* s) {
  (void)g_peer_table_made;
  PeerTable& t = peer_table();
  ScopedLock hold(&t.lock);
  t.peers.erase(s);
}

}  // namespace nvrkit::net

bool nvrkit_tcp_peer_address(const TTCPSession* s, struct sockaddr_storage* out, socklen_t* len) {
  if (s == nullptr || out == nullptr || s->is_server || s->is_local) return false;
  nvrkit::net::Address a;
  if (!nvrkit::net::peer_of(*s, &a)) return false;
  if (a.family() == AF_INET && s->remote_addr.sin_addr.s_addr == 0) return false;
  memset(out, 0, sizeof(*out));
  memcpy(out, &a.ss, a.len);
  if (len != nullptr) *len = a.len;
  return true;
}

using nvrkit::net::is_dotted_ipv4;

namespace {

// A local socket path must fit sun_path with its terminator.
constexpr size_t kLocalPathMax = sizeof(sockaddr_un::sun_path) - 1;
// The backlog of local servers, and of TCP servers under the legacy setting.
constexpr int kLegacyBacklog = 3;

void close_session_socket(TTCPSession& s) { nvrkit::net::close_fd(&s.sock); }

}  // namespace

void TTCPSession::init() {
  static const pthread_mutex_t kFreshMutex = PTHREAD_MUTEX_INITIALIZER;
  sock = -1;
  blocking = true;
  send_lock = kFreshMutex;
  memset(&remote_addr, 0, sizeof(remote_addr));
  memset(&local_addr, 0, sizeof(local_addr));
  is_local = false;
  is_server = false;
  recv_timeout = 20;
  tmp_buf = nullptr;
  tmp_buf_len = 0;
  memset(ip_text, 0, sizeof(ip_text));
  nic_bound = true;
  nvrkit::net::forget_peer(this);
}

TTCPSession::TTCPSession() { init(); }

TTCPSession::~TTCPSession() {
  free(tmp_buf);
  tmp_buf = nullptr;
  tmp_buf_len = 0;
  // Only a local server that came up owns the file at its path: one whose
  // bind failed (a file was already there) must not remove another's socket.
  bool owns_file = is_local && is_server && sock >= 0 && local_addr.sun_path[0] != '\0';
  nvrkit::tls::end(sock);  // close_notify first
  nvrkit::net::close_fd(&sock);
  if (owns_file) unlink(local_addr.sun_path);
  nvrkit::net::forget_peer(this);
}

void TTCPSession::set_address(char* path) {
  if (path == nullptr || strlen(path) > kLocalPathMax) {
    // Cutting the path would address another socket: refuse it.
    log_Debug("tcpsess: local socket path refused (null or over %d characters)",
              static_cast<int>(kLocalPathMax));
    sock = -1;
    return;
  }
  sock = socket(AF_UNIX, SOCK_STREAM, 0);
  memset(&local_addr, 0, sizeof(local_addr));
  local_addr.sun_family = AF_UNIX;
  // The length was checked above and the structure zeroed, so the copied path always keeps a
  // terminator.
  strncpy(local_addr.sun_path, path, kLocalPathMax);
}

void TTCPSession::set_address(char* host, int port, char* iface, int /*channel*/) {
  nvrkit::net::fill_peer(*this, host, port, iface, nullptr);
}

namespace nvrkit::net {

void set_ip_text(TTCPSession& s, const Address& peer) {
  memset(s.ip_text, 0, sizeof(s.ip_text));
  std::string text = address_text(peer, kTextZone);
  if (text.size() < sizeof(s.ip_text)) memcpy(s.ip_text, text.c_str(), text.size());
}

int open_stream(TTCPSession& s, const Address& peer, char* iface, const char* host) {
  int fd = socket(peer.family(), SOCK_STREAM, 0);
  if (fd < 0) return fd;
  bool loopback6 = peer.family() == AF_INET6 &&
                   IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const struct sockaddr_in6*>(&peer.ss)->sin6_addr);
  if (!loopback6 && binds_interface(iface, host)) {
    if (set_pz_host_dev(fd, iface) != 0) s.nic_bound = false;
  }
  return fd;
}

void fill_peer(TTCPSession& s, char* host, int port, char* iface, std::vector<Address>* all) {
  if (all != nullptr) all->clear();
  s.remote_addr.sin_family = AF_INET;
  s.remote_addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  if (host == nullptr) {
    s.remote_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    forget_peer(&s);
    s.sock = socket(AF_INET, SOCK_STREAM, 0);
    return;
  }
  if (host[0] == '\0') return;
  memset(s.ip_text, 0, sizeof(s.ip_text));
  std::vector<Address> list;
  if (is_ipv6_form(host)) {
    // An IPv6 literal, bracketed or not, with its zone: never looked up.
    Address a;
    if (!parse_literal(host, port, &a)) return;
    list.push_back(a);
  } else if (is_domain_name(host)) {
    // IPv4 through the IP table exactly as before; the IPv6 addresses of
    // the same look-up from the name cache behind it, which holds them for
    // as long as the table holds the IPv4 answer (no look-up of its own).
    bool v4 = resolve_ip(s.ip_text, host);
    if (v4) {
      struct sockaddr_in sin;
      memset(&sin, 0, sizeof(sin));
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
      sin.sin_addr.s_addr = inet_addr(s.ip_text);
      Address a;
      address_from(reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin), &a);
      list.push_back(a);
    } else if (nvrkit::deadline_passed()) {
      return;
    }
    NameAnswer answer;
    const bool peeked = name_peek(host, &answer);
    const bool six_first = peeked && answer.count > 0 && answer.addrs[0].sa.sa_family == AF_INET6;
    for (int i = 0; peeked && i < answer.count; ++i) {
      if (answer.addrs[i].sa.sa_family != AF_INET6) continue;
      Address a;
      address_from(&answer.addrs[i].sa, sizeof(answer.addrs[i].v6), &a);
      a.set_port(port);
      list.push_back(a);
    }
    // The resolver's order: a first IPv6 address goes before the IPv4 one.
    if (six_first && v4 && list.size() > 1) std::rotate(list.begin(), list.begin() + 1, list.begin() + 2);
    if (list.empty()) return;
  } else {
    if (!is_dotted_ipv4(host)) return;
    Address a;
    parse_literal(host, port, &a);
    list.push_back(a);
  }
  const Address& first = list.front();
  set_peer(s, first);
  if (first.family() == AF_INET6) {
    set_ip_text(s, first);
  } else if (s.ip_text[0] == '\0') {
    strncpy(s.ip_text, host, sizeof(s.ip_text) - 1);
  }
  s.sock = open_stream(s, first, iface, host);
  if (all != nullptr) *all = list;
}

}  // namespace nvrkit::net

int set_pz_host_dev(int fd, char* iface) {
  // The name also goes into marker paths; a name no interface can have
  // (with '/' or "..", empty, or longer than 15 bytes) is not bound at all.
  if (!nvrkit::net::is_interface_name(iface)) {
    log_Debug("set_pz_host_dev SO_BINDTODEVICE [%s] fail", iface != nullptr ? iface : "(null)");
    return kBindDeviceFailed;
  }
  // A zeroed interface request with the name, passed whole: 40 bytes where
  // the platform's struct ifreq has 40 (64-bit Linux), its own size
  // elsewhere (32 on 32-bit ARM).
  struct ifreq request;
  static_assert(sizeof(void*) != 8 || sizeof(request) == 40, "64-bit Linux's interface request is 40 bytes");
  memset(&request, 0, sizeof(request));
  strncpy(request.ifr_name, iface, IFNAMSIZ - 1);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) != 0) {
    log_Debug("set_pz_host_dev SO_BINDTODEVICE [%s] fail", iface);
    return kBindDeviceFailed;
  }
  return 0;
}

int TTCPSession::set_non_blocking() {
  int rc = fcntl(sock, F_SETFL, O_NONBLOCK);
  if (rc != 0) {
    log_Console("TCPSession::TCPSession(...): fcntl( %d, F_SETFL, O_NONBLOCK) failed, errno=%d", sock, errno);
  }
  // The interface-aware constructor overwrites this with the mode its caller asked for, and
  // switches the descriptor back after connecting if that mode is blocking.
  blocking = false;
  return rc;
}

TTCPSession::TTCPSession(char* host, int port, int /*unused*/) {
  init();
  set_address(host, port, nullptr, -1);
  nvrkit::net::Address peer;
  if (sock < 0 || !nvrkit::net::peer_of(*this, &peer) || connect(sock, peer.sa(), peer.len) != 0) {
    close_session_socket(*this);
  }
}

TTCPSession::TTCPSession(int port) {
  init();
  set_address(nullptr, port, nullptr, -1);
  is_server = true;
  if (sock < 0) return;
  int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    fprintf(stderr, "setsocketopt SO_REUSEADDR failed, errno=%d\n", errno);
    close_session_socket(*this);
    return;
  }
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&remote_addr), sizeof(remote_addr)) != 0) {
    int err = errno;
    log_Console("bind failed, errno=%d", err);
    fprintf(stderr, "bind failed, errno=%d\n", err);
    close_session_socket(*this);
    return;
  }
  // A backlog of 3 drops the handshakes of a burst of cameras connecting at
  // once, and each dropped one waits a second for its SYN retransmit.
  if (listen(sock, nvrkit_tcp_legacy_backlog() ? kLegacyBacklog : SOMAXCONN) != 0) {
    int err = errno;
    log_Console("listen failed, errno=%d", err);
    fprintf(stderr, "listen failed, errno=%d\n", err);
    close_session_socket(*this);
  }
}

TTCPSession::TTCPSession(int timeout, char* path) {
  init();
  is_local = true;
  set_address(path);
  if (sock < 0) return;
  // Whole seconds in milliseconds, kept within what poll takes.
  long long wanted_ms = timeout == 0 ? 500 : static_cast<long long>(timeout) * 1000;
  // A timeout of 0 gives 500 ms and 3 gives 3000. At 3000000 the product, 3000000000, exceeds an
  // int and is capped at INT_MAX.
  int limit_ms = wanted_ms > INT_MAX ? INT_MAX : static_cast<int>(wanted_ms);
  if (fcntl(sock, F_SETFL, O_NONBLOCK) != 0) return;
  int rc = connect(sock, reinterpret_cast<struct sockaddr*>(&local_addr), sizeof(local_addr));
  // A negative timeout skips the wait and leaves the socket non-blocking.
  if (timeout < 0 || rc != 0) return;
  struct pollfd p = {sock, POLLOUT, 0};
  if (poll(&p, 1, limit_ms) <= 0 || (p.revents & POLLOUT) == 0) {
    close_session_socket(*this);
    return;
  }
  // Clears the O_NONBLOCK that was set only to bound the connection phase.
  if (fcntl(sock, F_SETFL, 0) != 0) close_session_socket(*this);
}

namespace {

void start_local_server(TTCPSession& s, char* path, bool set_timeout, unsigned int recv_timeout) {
  s.is_local = true;
  s.is_server = true;
  s.set_address(path);
  if (set_timeout) s.recv_timeout = static_cast<int>(recv_timeout);
  if (s.sock < 0) return;
  if (bind(s.sock, reinterpret_cast<struct sockaddr*>(&s.local_addr), sizeof(s.local_addr)) != 0) {
    log_Console("domain socket [%s] bind failed, errno=%d", path, errno);
    close_session_socket(s);
    return;
  }
  if (listen(s.sock, kLegacyBacklog) != 0) {
    log_Console("domain socket [%s] listen failed, errno=%d", path, errno);
    unlink(s.local_addr.sun_path);
    close_session_socket(s);
    return;
  }
  struct timeval tv = {1, 0};
  if (setsockopt(s.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    log_Console("domain socket [%s] set timeout failed, errno=%d", path, errno);
    unlink(s.local_addr.sun_path);
    close_session_socket(s);
  }
}

}  // namespace

TTCPSession::TTCPSession(char* path) {
  init();
  start_local_server(*this, path, false, 0);
}

TTCPSession::TTCPSession(char* path, unsigned int recv_timeout_arg) {
  init();
  start_local_server(*this, path, true, recv_timeout_arg);
}

// Returns null when nothing was accepted; otherwise the caller owns the new session, and deleting
// it closes the descriptor.
TTCPSession* TTCPSession::AcceptRequest(bool non_blocking) {
  struct sockaddr_un local_peer;
  struct sockaddr_in inet_peer;
  socklen_t len = is_local ? sizeof(local_peer) : sizeof(inet_peer);
  struct sockaddr* peer = is_local ? reinterpret_cast<struct sockaddr*>(&local_peer)
                                   : reinterpret_cast<struct sockaddr*>(&inet_peer);
  int fd = accept(sock, peer, &len);
  if (fd < 0) {
    // EAGAIN is the normal result of an accept that timed out or found no one waiting, so it is
    // not logged.
    if (errno != EAGAIN) log_Console("accept failed, errno=%d", errno);
    return nullptr;
  }
  log_Console("accept new sock=%d", fd);
  auto* session = new TTCPSession();
  session->sock = fd;
  session->is_local = is_local;
  if (non_blocking) {
    int rc = fcntl(fd, F_SETFL, O_NONBLOCK);
    if (rc != 0) fprintf(stderr, "sel socket %d nonblocing=%d\n", fd, rc);
  }
  return session;
}
