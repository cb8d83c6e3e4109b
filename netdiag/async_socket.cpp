#include "nvrkit/async_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/host.h"

unsigned int CAsyncSocket::src_net_address = 0;
unsigned int CAsyncSocket::src_broadcast_address = 0xFFFFFFFFu;
std::string CAsyncSocket::src_net_interface_name;

CAsyncSocket::CAsyncSocket() : fd(-1) {}

CAsyncSocket::~CAsyncSocket() { Close(); }

int CAsyncSocket::Create(unsigned int port, int socket_type, long /*events*/,
                         const char* /*socket_address*/) {
  if (socket_type != SOCK_DGRAM) return fd >= 0 ? 1 : 0;
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    int err = errno;
    log_Debug("CAsyncSocket::Create() error: socket() errno=%d, strerror=%s", err, strerror(err));
    return 0;
  }
  const int on = 1;
  bool ok = false;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    log_Debug("CAsyncSocket::Create() setsockopt (SO_REUSEADDR) failed");
  } else if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log_Debug("CAsyncSocket::Create() setsockopt (SO_BROADCAST) failed");
  } else if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, src_net_interface_name.data(),
                        static_cast<socklen_t>(src_net_interface_name.size())) != 0) {
    log_Debug("CAsyncSocket::Create() setsockopt (SO_BINDTODEVICE) failed, Device interface=%s",
              src_net_interface_name.c_str());
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      log_Debug("CAsyncSocket::Create() bind error!!!");
    else
      ok = true;
  }
  if (!ok) {
    close(fd);
    fd = -1;
    return 0;
  }
  return 1;
}

int CAsyncSocket::SendTo(const void* buf, int len, const sockaddr* to, int to_len, int flags) {
  if (fd < 0) return -1;
  return static_cast<int>(
      sendto(fd, buf, static_cast<size_t>(len), flags, to, static_cast<socklen_t>(to_len)));
}

int CAsyncSocket::ReceiveFrom(void* buf, int len, sockaddr* from, int* from_len, int flags) {
  if (fd < 0) return -1;
  socklen_t size = from_len != nullptr ? static_cast<socklen_t>(*from_len) : 0;
  int n = static_cast<int>(
      recvfrom(fd, buf, static_cast<size_t>(len), flags, from, from_len != nullptr ? &size : nullptr));
  if (from_len != nullptr) *from_len = static_cast<int>(size);
  return n;
}

bool CAsyncSocket::SetSockOpt(int option, const void* value, int value_len, int level) {
  if (fd < 0) return false;
  return setsockopt(fd, level, option, value, static_cast<socklen_t>(value_len)) == 0;
}

bool CAsyncSocket::GetSockOpt(int option, void* value, int* value_len, int level) {
  if (fd < 0) return false;
  socklen_t size = value_len != nullptr ? static_cast<socklen_t>(*value_len) : 0;
  int r = getsockopt(fd, level, option, value, value_len != nullptr ? &size : nullptr);
  if (value_len != nullptr) *value_len = static_cast<int>(size);
  return r == 0;
}

void CAsyncSocket::Close() {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int CAsyncSocket::OnReceive(int /*error_code*/) { return 0; }

void CAsyncSocket::SetSrcNetAddress(unsigned int address) { src_net_address = address; }
void CAsyncSocket::SetSrcBroadcastAddress(unsigned int address) { src_broadcast_address = address; }
void CAsyncSocket::SetSrcInterfaceName(char* name) { src_net_interface_name = name; }
unsigned int CAsyncSocket::GetSrcNetAddress() { return src_net_address; }
unsigned int CAsyncSocket::GetSrcBroadcastAddress() { return src_broadcast_address; }
std::string CAsyncSocket::GetSrcInterfaceName() { return src_net_interface_name; }
