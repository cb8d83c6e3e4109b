#include "nvrkit/ping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/random.h"

int ident = 0;

namespace {

constexpr int kEchoRequestSize = 28;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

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
// zero data).
void build_request(uint8_t (&packet)[kEchoRequestSize], const Probe* probe) {
  memset(packet, 0, sizeof packet);
  packet[0] = kEchoRequest;
  uint16_t id = static_cast<uint16_t>(ident & 0xffff);
  memcpy(packet + 4, &id, sizeof id);
  if (probe != nullptr) {
    uint16_t seq_net = htons(probe->sequence);
    memcpy(packet + 6, &seq_net, sizeof seq_net);
    memcpy(packet + kTokenOffset, probe->token, kTokenSize);
  }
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

// Which socket a ping() runs on. A raw socket hands over the IPv4 header and
// every ICMP packet the host gets; an ICMP datagram socket hands over only
// the ICMP message, and only echo replies whose identifier is the one the
// kernel gave the socket.
enum class Kind { kRaw, kDatagram };

// What one received packet is, for ping()'s own judging.
enum class Verdict { kAnswer, kShort, kNotReply, kAlien, kOtherSender, kOtherSequence, kOtherToken };

Verdict judge(Kind kind, const uint8_t* buf, ssize_t n, const sockaddr_in& from, const sockaddr_in& to,
              const Probe& probe) {
  const uint8_t* icmp = buf;
  ssize_t icmp_len = n;
  if (kind == Kind::kRaw) {
    int header_words = n > 0 ? (buf[0] & 0x0f) : 0;
    int header_len = header_words * 4;
    if (header_words < 5 || n <= header_len + 7) return Verdict::kShort;
    icmp = buf + header_len;
    icmp_len = n - header_len;
  }
  if (icmp_len < 8) return Verdict::kShort;
  if (icmp[0] != kEchoReply || icmp[1] != 0) return Verdict::kNotReply;
  if (from.sin_addr.s_addr != to.sin_addr.s_addr) return Verdict::kOtherSender;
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

bool ping(const char* address, int timeout_ms, char* iface) {
  // The time-out runs from the start of the call and covers every packet
  // skipped, so a flood of foreign ICMP cannot stretch it.
  const nvrkit::Deadline deadline = nvrkit::Deadline::after_ms(timeout_ms);
  log_Console("begin send_icmp_probe");
  sockaddr_in to{};
  if (!parse_address(address, &to)) {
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
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0 && (errno == EPERM || errno == EACCES)) {
    // Without CAP_NET_RAW: the ICMP datagram socket, which Linux grants to
    // the groups in net.ipv4.ping_group_range.
    kind = Kind::kDatagram;
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0 && (errno == EPERM || errno == EACCES)) {
      log_Console("ping %s: needs CAP_NET_RAW or a group in net.ipv4.ping_group_range", address);
      errno = EPERM;
      return false;
    }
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
  build_request(packet, &probe);
  ssize_t sent =
      sendto(s, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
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
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A reported ICMP error (unreachable, ...) is read once and cleared:
      // the answer may still come before the time-out.
      continue;
    }
    Verdict v = judge(kind, buf, n, from, to, probe);
    if (v == Verdict::kAnswer) {
      log_Console("Ping reply from %s", inet_ntoa(from.sin_addr));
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
