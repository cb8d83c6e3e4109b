#include "nvrkit/ping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/host.h"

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

}  // namespace

bool send_icmp_probe(const char* address, int& sock, char* iface) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = 0;
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) {
    log_Console("inet_pton for [%s] failed, errno=%d", address, errno);
    return false;
  }
  log_Console("will make_icmp_socket=%d", sock);
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) {
    log_Console("create icmp socket failed, errno=%d", errno);
    sock = s;
    return false;
  }
  if (iface != nullptr && iface[0] != '\0') {
    ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, iface, IFNAMSIZ - 1);
    if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, &req, sizeof req) != 0)
      log_Debug("ping() make_icmp_socket() setsockopt SO_BINDTODEVICE %s fail", iface);
  }
  sock = s;
  log_Console("end make_icmp_socket=%d", sock);

  uint8_t packet[kEchoRequestSize] = {};
  packet[0] = kEchoRequest;
  packet[1] = 0;
  uint16_t id = static_cast<uint16_t>(ident & 0xffff);
  memcpy(packet + 4, &id, sizeof id);
  uint16_t checksum = internet_checksum(packet, sizeof packet);
  memcpy(packet + 2, &checksum, sizeof checksum);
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
  log_Console("begin send_icmp_probe");
  int sock = -1;
  if (!send_icmp_probe(address, sock, iface)) return false;
  pollfd p{};
  p.fd = sock;
  p.events = POLLIN | POLLERR | POLLHUP | POLLNVAL;
  int ready = poll(&p, 1, timeout_ms);
  if (ready <= 0 || p.revents == 0) {
    close(sock);
    return false;
  }
  bool answered = recv_icmp(sock);
  log_Console("recv_icmp ret=%s", answered ? "SUCC" : "FAILED");
  close(sock);
  return answered;
}

CPing::CPing() = default;

CPing::~CPing() = default;

int CPing::Ping1(char const* address, PING_REPLY& /*reply*/, unsigned char, int, unsigned char) const {
  char no_interface[] = "";
  return ping(address, 3000, no_interface) ? 1 : 0;
}
