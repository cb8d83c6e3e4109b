#include "nvrkit/ping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/random.h"
#include "net/address.h"

int ident = 0;

namespace {

constexpr int kEchoRequestSize = 28;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEcho6Request = ICMP6_ECHO_REQUEST;
constexpr uint8_t kEcho6Reply = ICMP6_ECHO_REPLY;

// RFC 1071 over 16-bit words as the machine loads them: the one's-complement
// sum is byte-order independent, so the complement stored the same way is
// right on the wire.
uint16_t internet_checksum(const uint8_t* data, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) {
    uint16_t word;
    memcpy(&word, data + i, sizeof word);
    sum += word;
  }
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xffff);
}

// What makes one ping()'s request its own: a sequence number and a 64-bit
// token, both from getrandom, the token in the request's data. Only a reply
// that carries both back counts, so a host that never saw the request cannot
// answer it: the identifier is `ident` (0 unless the host sets it) on a raw
// socket and one of 65,535 on a datagram socket, and a sweep of either is
// cheap; the token is not.
constexpr int kTokenOffset = 8;
constexpr int kTokenSize = 8;

struct Probe {
  uint16_t sequence = 0;
  uint8_t token[kTokenSize] = {};
};

bool fresh_probe(Probe* probe) {
  uint8_t bytes[sizeof probe->sequence + kTokenSize];
  if (!nvrkit::fill_random(bytes, sizeof bytes)) return false;
  memcpy(&probe->sequence, bytes, sizeof probe->sequence);
  memcpy(probe->token, bytes + sizeof probe->sequence, kTokenSize);
  return true;
}

// The 28-byte echo request: identifier `ident`, then `probe`'s sequence
// number and token when given (send_icmp_probe's request has sequence 0 and
// zero data). ICMPv6 has its own type numbers, and its checksum covers a
// pseudo-header of the addresses: the kernel fills it in on both kinds of
// ICMPv6 socket, so it stays 0 here.
void build_request(uint8_t (&packet)[kEchoRequestSize], const Probe* probe, int family = AF_INET) {
  memset(packet, 0, sizeof packet);
  packet[0] = family == AF_INET6 ? kEcho6Request : kEchoRequest;
  uint16_t id = static_cast<uint16_t>(ident & 0xffff);
  memcpy(packet + 4, &id, sizeof id);
  if (probe != nullptr) {
    uint16_t seq_net = htons(probe->sequence);
    memcpy(packet + 6, &seq_net, sizeof seq_net);
    memcpy(packet + kTokenOffset, probe->token, kTokenSize);
  }
  if (family == AF_INET6) return;
  uint16_t checksum = internet_checksum(packet, sizeof packet);
  memcpy(packet + 2, &checksum, sizeof checksum);
}

void bind_to(int s, const char* iface) {
  if (iface == nullptr || iface[0] == '\0') return;
  ifreq req;
  memset(&req, 0, sizeof req);
  strncpy(req.ifr_name, iface, IFNAMSIZ - 1);
  if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, &req, sizeof req) != 0)
    log_Debug("ping() make_icmp_socket() setsockopt SO_BINDTODEVICE %s fail",
              nvrkit::peer_text(iface).c_str());
}

bool parse_address(const char* address, sockaddr_in* to) {
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = 0;
  if (address != nullptr && inet_pton(AF_INET, address, &to->sin_addr) == 1) return true;
  int err = address == nullptr ? EINVAL : errno;
  log_Console("inet_pton for [%s] failed, errno=%d", nvrkit::peer_text(address).c_str(), err);
  return false;
}

// The address ping() sends to: dotted IPv4 as send_icmp_probe takes it, or
// an IPv6 literal, bare or in brackets, with a zone ("fe80::1%eth0") for a
// link-local one. A link-local address without a zone takes the zone of
// `iface` when one is given. Never a name: nothing here goes to DNS.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  const sockaddr_in& v4() const { return *reinterpret_cast<const sockaddr_in*>(&addr); }
  const sockaddr_in6& v6() const { return *reinterpret_cast<const sockaddr_in6*>(&addr); }
};

bool parse_target(const char* address, const char* iface, Target* to) {
  *to = Target{};
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (address != nullptr && inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
    memcpy(&to->addr, &v4, sizeof v4);
    to->len = sizeof v4;
    return true;
  }
  int err = address == nullptr ? EINVAL : errno;
  nvrkit::net::Address literal;
  if (address != nullptr && nvrkit::net::parse_literal(address, 0, &literal) &&
      literal.family() == AF_INET6) {
    sockaddr_in6 v6;
    memcpy(&v6, &literal.ss, sizeof v6);
    if (v6.sin6_scope_id == 0 && IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) && iface != nullptr && iface[0] != '\0')
      v6.sin6_scope_id = if_nametoindex(iface);
    if (v6.sin6_scope_id == 0 && IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) {
      // Every link has this address range: without a zone there is no
      // telling which link to send on.
      log_Console("ping %s: a link-local address needs a zone (%%eth0) or an interface",
                  nvrkit::peer_text(address).c_str());
      return false;
    }
    memcpy(&to->addr, &v6, sizeof v6);
    to->len = sizeof v6;
    return true;
  }
  log_Console("inet_pton for [%s] failed, errno=%d", nvrkit::peer_text(address).c_str(), err);
  return false;
}

// The sender's address as the log names it ("10.0.0.5", "fe80::2%a0").
std::string sender_text(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = "";
  if (from.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    return text;
  }
  const sockaddr_in6& s6 = *reinterpret_cast<const sockaddr_in6*>(&from);
  inet_ntop(AF_INET6, &s6.sin6_addr, text, INET6_ADDRSTRLEN);
  std::string out = text;
  char name[IF_NAMESIZE];
  if (s6.sin6_scope_id != 0 && if_indextoname(s6.sin6_scope_id, name) != nullptr)
    out += std::string("%") + name;
  return out;
}

// True when `from` is the address pinged. A reply to a link-local address
// must also come in on the link the request went out on.
bool same_sender(const sockaddr_storage& from, const Target& to) {
  if (from.ss_family != to.family()) return false;
  if (to.family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr == to.v4().sin_addr.s_addr;
  const sockaddr_in6& f = *reinterpret_cast<const sockaddr_in6*>(&from);
  if (memcmp(&f.sin6_addr, &to.v6().sin6_addr, sizeof f.sin6_addr) != 0) return false;
  return !IN6_IS_ADDR_LINKLOCAL(&to.v6().sin6_addr) || f.sin6_scope_id == to.v6().sin6_scope_id;
}

// Which socket a ping() runs on. A raw IPv4 socket hands over the IPv4
// header and every ICMP packet the host gets; a raw ICMPv6 socket hands over
// the ICMPv6 message alone, of every type the filter lets through; an ICMP
// datagram socket (either family) hands over only the message, and only
// echo replies whose identifier is the one the kernel gave the socket.
enum class Kind { kRaw, kDatagram };

// What one received packet is, for ping()'s own judging.
enum class Verdict { kAnswer, kShort, kNotReply, kAlien, kOtherSender, kOtherSequence, kOtherToken };

Verdict judge(Kind kind, const uint8_t* buf, ssize_t n, const sockaddr_storage& from, const Target& to,
              const Probe& probe) {
  const uint8_t* icmp = buf;
  ssize_t icmp_len = n;
  const bool v6 = to.family() == AF_INET6;
  if (kind == Kind::kRaw && !v6) {
    int header_words = n > 0 ? (buf[0] & 0x0f) : 0;
    int header_len = header_words * 4;
    if (header_words < 5 || n <= header_len + 7) return Verdict::kShort;
    icmp = buf + header_len;
    icmp_len = n - header_len;
  }
  if (icmp_len < 8) return Verdict::kShort;
  if (icmp[0] != (v6 ? kEcho6Reply : kEchoReply) || icmp[1] != 0) return Verdict::kNotReply;
  if (!same_sender(from, to)) return Verdict::kOtherSender;
  if (kind == Kind::kRaw) {
    // The identifier as the request carried it, compared with the whole of
    // `ident`, as recv_icmp does: a value above 65535 never matches.
    uint16_t id;
    memcpy(&id, icmp + 4, sizeof id);
    if (id != ident) return Verdict::kAlien;
  }
  uint16_t seq_net;
  memcpy(&seq_net, icmp + 6, sizeof seq_net);
  if (ntohs(seq_net) != probe.sequence) return Verdict::kOtherSequence;
  if (icmp_len < kTokenOffset + kTokenSize || memcmp(icmp + kTokenOffset, probe.token, kTokenSize) != 0)
    return Verdict::kOtherToken;
  return Verdict::kAnswer;
}

}  // namespace

bool send_icmp_probe(const char* address, int& sock, char* iface) {
  sockaddr_in to{};
  if (!parse_address(address, &to)) return false;
  log_Console("will make_icmp_socket=%d", sock);
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) {
    log_Console("create icmp socket failed, errno=%d", errno);
    sock = s;
    return false;
  }
  bind_to(s, iface);
  sock = s;
  log_Console("end make_icmp_socket=%d", sock);

  uint8_t packet[kEchoRequestSize];
  build_request(packet, nullptr);
  ssize_t sent =
      sendto(s, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  log_Console("end send ICMP packet, ret=%d...", static_cast<int>(sent));
  return true;
}

bool recv_icmp(int sock) {
  uint8_t buf[1024];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN) log_Console("recvfrom");
    return false;
  }
  if (n == 0) return false;
  int header_words = buf[0] & 0x0f;
  int header_len = header_words * 4;
  if (header_words < 5 || n <= header_len + 7) {
    log_Console("Too short packet reveiced");
    return false;
  }
  const uint8_t* icmp = buf + header_len;
  if (icmp[0] == kEchoRequest) return true;
  if (icmp[0] != kEchoReply) {
    log_Console("Other (%i) icmp type received", icmp[0]);
    return false;
  }
  uint16_t id;
  memcpy(&id, icmp + 4, sizeof id);
  if (id != ident) {
    log_Console("Alien echo-reply received");
    return false;
  }
  log_Console("Ping reply from %s", inet_ntoa(from.sin_addr));
  return true;
}

namespace {

// Opens ping()'s socket for `family`: raw when permitted, else the ICMP
// datagram socket (net.ipv4.ping_group_range admits its groups for both
// families). -1 with errno when neither can be made.
int open_icmp(int family, Kind* kind) {
  const int protocol = family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  *kind = Kind::kRaw;
  int s = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (s < 0 && (errno == EPERM || errno == EACCES)) {
    // Without CAP_NET_RAW: the ICMP datagram socket, which Linux grants to
    // the groups in net.ipv4.ping_group_range.
    *kind = Kind::kDatagram;
    s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  }
  if (s >= 0 && family == AF_INET6 && *kind == Kind::kRaw) {
    // A raw ICMPv6 socket gets every ICMPv6 message the host gets, neighbour
    // discovery included: only echo replies come through to the judging.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
  return s;
}

}  // namespace

bool ping(const char* address, int timeout_ms, char* iface) {
  // The time-out runs from the start of the call and covers every packet
  // skipped, so a flood of foreign ICMP cannot stretch it.
  const nvrkit::Deadline deadline = nvrkit::Deadline::after_ms(timeout_ms);
  log_Console("begin send_icmp_probe");
  Target to;
  if (!parse_target(address, iface, &to)) {
    errno = EINVAL;
    return false;
  }
  Probe probe;
  if (!fresh_probe(&probe)) {
    int err = errno;
    log_Console("ping %s: no random bytes for the request, errno=%d", address, err);
    errno = err;
    return false;
  }
  // The socket is made as send_icmp_probe makes it, from a socket variable
  // of -1, and logged the same way: log readers count on both lines.
  log_Console("will make_icmp_socket=%d", -1);
  Kind kind = Kind::kRaw;
  int s = open_icmp(to.family(), &kind);
  if (s < 0 && kind == Kind::kDatagram && (errno == EPERM || errno == EACCES)) {
    log_Console("ping %s: needs CAP_NET_RAW or a group in net.ipv4.ping_group_range", address);
    errno = EPERM;
    return false;
  }
  if (s < 0) {
    int err = errno;
    log_Console("create icmp socket failed, errno=%d", err);
    errno = err;
    return false;
  }
  bind_to(s, iface);
  log_Console("end make_icmp_socket=%d", s);

  uint8_t packet[kEchoRequestSize];
  build_request(packet, &probe, to.family());
  ssize_t sent =
      sendto(s, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
  log_Console("end send ICMP packet, ret=%d...", static_cast<int>(sent));

  bool answered = false;
  bool alien_logged = false;
  int skipped = 0;
  int forged = 0;  // from the address, with our sequence number, without our token
  while (!answered) {
    int left = static_cast<int>(deadline.remaining_ms());
    if (left <= 0) break;
    pollfd p{s, POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t buf[1024];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A reported ICMP error (unreachable, ...) is read once and cleared:
      // the answer may still come before the time-out.
      continue;
    }
    Verdict v = judge(kind, buf, n, from, to, probe);
    if (v == Verdict::kAnswer) {
      log_Console("Ping reply from %s", sender_text(from).c_str());
      answered = true;
      break;
    }
    ++skipped;
    if (v == Verdict::kOtherToken) ++forged;
    if (v == Verdict::kAlien && !alien_logged) {
      log_Console("Alien echo-reply received");
      alien_logged = true;
    }
  }
  close(s);
  log_Console("recv_icmp ret=%s", answered ? "SUCC" : "FAILED");
  if (!answered) {
    if (skipped > 0) log_Console("ping %s: no answer; %d other ICMP packets skipped", address, skipped);
    if (forged > 0)
      log_Console("ping %s: %d echo replies carried the request's sequence number but not its token", address,
                  forged);
    errno = ETIMEDOUT;
  }
  return answered;
}

CPing::CPing() = default;

CPing::~CPing() = default;

int CPing::Ping1(char const* address, PING_REPLY& /*reply*/, unsigned char, int, unsigned char) const {
  char no_interface[] = "";
  return ping(address, 3000, no_interface) ? 1 : 0;
}
