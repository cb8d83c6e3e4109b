// The interface-aware client connection: binding to the channel's interface,
// the connection wait, one fallback to an unbound connection, the failure
// marker and the automatic-interface record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/reason.h"
#include "net/tcp_internal.h"
#include "nvrkit/tcp_session.h"

namespace {

constexpr int kNamedInterfaceWaitSeconds = 5;
// Records younger than this (seconds) are left untouched.
constexpr long kRecordFreshSeconds = 10;
const char kRecordDir[] = "/var/auto_nic_info";
const char kRecordLock[] = "/var/.lock_auto_nic_inco";

void ensure_marker(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) f = fopen(path, "w");
  if (f != nullptr) fclose(f);
}

// Records the local address the routing picked for an automatically chosen
// interface, for the recorder's other processes.
void set_channel_auto_nic_ip(int sock, int channel) {
  char record[128];
  snprintf(record, sizeof(record), "/var/auto_nic_info/dev_ip_ch%d", channel);
  struct stat st;
  if (stat(record, &st) == 0 && time(nullptr) - st.st_mtime <= kRecordFreshSeconds) return;

  char ip[32] = {0};
  struct sockaddr_in local;
  socklen_t len = sizeof(local);
  memset(&local, 0, sizeof(local));
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET) {
    inet_ntop(AF_INET, &local.sin_addr, ip, sizeof(ip));
  }

  int handle = 0;
  vos_file_lock(kRecordLock, &handle);
  if (access(kRecordDir, F_OK) != 0 && mkdir(kRecordDir, 0777) != 0) {
    log_Debug("tcpsess: set_channel_auto_nic_ip() ch-%d mkdir fail, errno=%d", channel, errno);
  }
  FILE* f = fopen(record, "w");
  if (f != nullptr) {
    fputs(ip, f);
    fclose(f);
    log_Debug("tcpsess: set_channel_auto_nic_ip() ch-%d, auto dev ip-%s", channel, ip);
  }
  vos_file_unlock(&handle);
}

}  // namespace

TTCPSession::TTCPSession(char* host, int port, bool blocking_arg, int timeout, bool wait, char* iface,
                         int channel) {
  init();
  recv_timeout = timeout;

  // The two descriptor-set blocks live on this frame (about 100 KB).
  fdwatch_set read_set;
  fdwatch_set write_set;
  memset(&read_set, 0, sizeof(read_set));
  memset(&write_set, 0, sizeof(write_set));
  char marker[512];
  memset(marker, 0, sizeof(marker));

  const bool named = iface != nullptr && iface[0] != '\0' && strcmp(iface, "auto") != 0;
  // A name no interface can have never reaches a path.
  const bool marker_in_use = named && channel >= 0 && nvrkit_net::is_interface_name(iface);
  bool fallback_left = named;
  char* attempt_iface = iface;
  if (marker_in_use) snprintf(marker, sizeof(marker), "/var/nic_fail_ch_%d_%s", channel, iface);

  struct timeval limit;
  for (;;) {
    set_address(host, port, attempt_iface, channel);
    if (sock < 0) return;
    set_non_blocking();
    blocking = blocking_arg;
    int rc = connect(sock, reinterpret_cast<struct sockaddr*>(&remote_addr), sizeof(remote_addr));
    if (rc != 0 && errno == ENETUNREACH) {
      close(sock);
      sock = -1;
      nvrkit::set_last_reason(NvrReason::kConnectFailed);
      if (!fallback_left) return;
      if (marker_in_use) ensure_marker(marker);
      fallback_left = false;
      attempt_iface = nullptr;
      continue;
    }
    if (!wait) return;

    // Both attempts share the current call's deadline: each wait is cut to
    // what is left of it, and no fallback starts once it has passed.
    bool passed = false;
    const struct timeval* wait_limit = nvrkit_net::call_wait(
        timeout == 0 ? 0 : fallback_left ? kNamedInterfaceWaitSeconds : timeout, &limit, &passed);
    FDWATCH_ZERO(&read_set);
    FDWATCH_ZERO(&write_set);
    FDWATCH_SET_R(sock, &read_set);
    FDWATCH_SET_W(sock, &write_set);
    if (!passed && fdwatch_select(sock + 1, &read_set, &write_set, nullptr, wait_limit) > 0) break;

    log_Console("TCPSession::TCPSession(...): connect time-out, errno=%d", errno);
    close(sock);
    sock = -1;
    passed = nvrkit::deadline_passed();
    nvrkit::set_last_reason(passed ? NvrReason::kDeadlinePassed : NvrReason::kConnectTimedOut);
    if (!fallback_left || passed) return;
    if (marker_in_use) ensure_marker(marker);
    fallback_left = false;
    attempt_iface = nullptr;
  }

  // Connected, but unbound although an interface was named.
  if (marker_in_use && !nic_bound) ensure_marker(marker);

  if (blocking) {
    if (fcntl(sock, F_SETFL, 0) != 0) {
      log_Console("TCPSession::TCPSession(...): fcntl( %d, F_SETFL, 0) failed, errno=%d", sock, errno);
      close(sock);
      sock = -1;
      return;
    }
  }
  if (sock <= 0 || named || channel < 0) return;
  set_channel_auto_nic_ip(sock, channel);
}
