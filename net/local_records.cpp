#include "net/local_records.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/atomic_file.h"
#include "core/host.h"

namespace nvrkit::net {

namespace {

// Records younger than this (seconds) are left untouched.
constexpr long kRecordFreshSeconds = 10;
const char kRecordDir[] = "/var/auto_nic_info";
const char kRecordLock[] = "/var/.lock_auto_nic_inco";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool owned_by_us(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The record folder, opened without following a link; -1 (logged) when it
// cannot be made or must not be used.
int open_record_dir(int channel) {
  const bool made = mkdir(kRecordDir, kDirMode) == 0;
  if (!made && errno != EEXIST) {
    log_Debug("tcpsess: set_channel_auto_nic_ip() ch-%d mkdir fail, errno=%d", channel, errno);
    return -1;
  }
  int dir = open(kRecordDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    log_Console("tcpsess: set_channel_auto_nic_ip() ch-%d %s not used: cannot open it as a folder, errno=%d",
                channel, kRecordDir, errno);
    return -1;
  }
  struct stat st;
  if (fstat(dir, &st) != 0 || !owned_by_us(st.st_uid)) {
    // Whoever owns the folder could swap the record for a link to any file.
    log_Console("tcpsess: set_channel_auto_nic_ip() ch-%d %s not used: owner uid=%u mode=%03o", channel,
                kRecordDir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    close(dir);
    return -1;
  }
  // Just made (the umask narrowed it), or left wider by an older writer
  // (world-writable without the sticky bit, say): 0755. A folder that its
  // owner narrowed on purpose stays as it is.
  if ((made && (st.st_mode & 07777) != kDirMode) || (st.st_mode & 07777 & ~kDirMode) != 0)
    fchmod(dir, kDirMode);
  return dir;
}

}  // namespace

void leave_marker(const char* path) {
  // O_EXCL: an existing marker, or a link planted in its place, stays as it is.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) return;
  fchmod(fd, kFileMode);
  close(fd);
}

void record_auto_interface_address(int sock, int channel) {
  char name[32];
  snprintf(name, sizeof(name), "dev_ip_ch%d", channel);
  char record[128];
  snprintf(record, sizeof(record), "%s/%s", kRecordDir, name);
  struct stat st;
  if (lstat(record, &st) == 0 && S_ISREG(st.st_mode) && time(nullptr) - st.st_mtime <= kRecordFreshSeconds)
    return;

  // Room for either family's text; an IPv6 address is written without
  // brackets, port or zone, as inet_ntop writes it.
  char ip[INET6_ADDRSTRLEN] = {0};
  struct sockaddr_storage local;
  socklen_t len = sizeof(local);
  memset(&local, 0, sizeof(local));
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&local)->sin_addr, ip, sizeof(ip));
    } else if (local.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_addr, ip, sizeof(ip));
    }
  }

  int handle = 0;
  vos_file_lock(kRecordLock, &handle);
  int dir = open_record_dir(channel);
  if (dir >= 0) {
    if (nvrkit::replace_file_at(dir, name, ip, strlen(ip), kFileMode, false)) {
      log_Debug("tcpsess: set_channel_auto_nic_ip() ch-%d, auto dev ip-%s", channel, ip);
    }
    close(dir);
  }
  vos_file_unlock(&handle);
}

}  // namespace nvrkit::net
