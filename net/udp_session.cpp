#include "nvrkit/udp_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/host.h"
#include "net/stream.h"
#include "nvrkit/resolve.h"

TUDPSession::TUDPSession(char* host, int port) : sock(-1) {
  memset(&peer_addr, 0, sizeof peer_addr);
  sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    log_Console("TUDPSession::socket failed, errno=%d", errno);
    sock = -1;
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;  // the system picks an ephemeral port
  if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    log_Console("bind failed, errno=%d", errno);
    nvrkit::net::close_fd(&sock);
    return;
  }
  char address[32] = {};
  if (is_domain_name(host)) {
    if (!resolve_ip(address, host)) {
      nvrkit::net::close_fd(&sock);
      return;
    }
  } else {
    strncpy(address, host, sizeof address - 1);
  }
  peer_addr.sin_family = AF_INET;
  peer_addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  peer_addr.sin_addr.s_addr = inet_addr(address);
}

TUDPSession::~TUDPSession() { nvrkit::net::close_fd(&sock); }

int TUDPSession::Send(unsigned char* buf, int len) {
  if (sock < 0) return -1;
  ssize_t n = sendto(sock, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&peer_addr),
                     sizeof peer_addr);
  if (n < 0) {
    log_Console("sendto failed, errno=%d", errno);
    return -1;
  }
  return static_cast<int>(n);
}

int TUDPSession::Recv(unsigned char* buf, int len) {
  if (sock < 0) return -1;
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(sock, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  peer_addr = from;
  return static_cast<int>(n);
}

int TUDPSession::get_send_port() {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  int ret = getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
  if (ret != 0) {
    log_Debug("TUDPSession::get_send_port failed, ret=%d", ret);
    return ret;
  }
  return ntohs(local.sin_port);
}

int TUDPSession::set_non_blocking(bool on) {
  int ret = fcntl(sock, F_SETFL, on ? O_NONBLOCK : 0);
  if (ret < 0) log_Console("TUDPSession fcntl( %d, set_non_blocking failed, errno=%d", sock, errno);
  return ret;
}
