#include "nvrkit/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/host.h"
#include "core/scoped_lock.h"

namespace {

constexpr int kNameMax = 1023;
constexpr int kIpMax = 63;
// Callers hand in 32-byte buffers for the address text.
constexpr size_t kIpOutMax = 31;
// Sleeps while another thread's look-up of the same name is pending.
constexpr int kPendingSleepsKnown = 10;
constexpr int kPendingSleepsNew = 12;

struct IpEntry {
  char name[kNameMax + 1];
  char ip[kIpMax + 1];
  int64_t stamp;
};

IpEntry ip_table[kIpTableSlots];
pthread_mutex_t ip_table_lock = PTHREAD_MUTEX_INITIALIZER;

bool is_stale(const IpEntry& e, int64_t now) { return now - e.stamp > kIpTableFreshMs; }

// Names are kept cut to 1023 characters and compared in that form.
bool same_name(const IpEntry& e, const char* name) { return strncmp(e.name, name, kNameMax) == 0; }

void copy_text(char* dst, const char* src, size_t max) {
  size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void claim(IpEntry& e, const char* name, int64_t now) {
  copy_text(e.name, name, kNameMax);
  e.ip[0] = '\0';
  e.stamp = now;
}

}  // namespace

bool is_domain_name(char* text) {
  if (text == nullptr) return false;
  char copy[kNameMax + 1];
  copy_text(copy, text, kNameMax);
  bool any_label = false;
  bool any_alpha = false;
  char* save = nullptr;
  for (char* label = strtok_r(copy, ".", &save); label != nullptr; label = strtok_r(nullptr, ".", &save)) {
    any_label = true;
    size_t n = strlen(label);
    if (strstr(label, "--") != nullptr || label[0] == '-' || label[n - 1] == '-') return false;
    for (size_t i = 0; i < n && !any_alpha; ++i) {
      if (isalpha(static_cast<unsigned char>(label[i]))) any_alpha = true;
    }
  }
  return any_label && any_alpha;
}

namespace {

// get_from_ip_table, telling apart the one case where the table has no room
// for the name (every slot holds another fresh name): `*full` set.
int lookup_slot(char* name, char* ip_out, bool* full) {
  *full = false;
  if (ip_out == nullptr) return kIpTableNoLookup;
  ip_out[0] = '\0';
  if (name == nullptr) return kIpTableNoLookup;

  // Step 1: the name is known; serve it, take over its stale entry, or wait
  // for the thread that claimed it.
  bool known = false;
  for (int attempt = 0; attempt < kPendingSleepsKnown; ++attempt) {
    {
      nvrkit::ScopedLock hold(&ip_table_lock);
      int64_t now = current_time_stamp();
      int found = -1;
      for (int i = 0; i < kIpTableSlots; ++i) {
        if (ip_table[i].name[0] == '\0') break;
        if (same_name(ip_table[i], name)) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        known = false;
        break;
      }
      known = true;
      IpEntry& e = ip_table[found];
      if (e.ip[0] != '\0') {
        if (!is_stale(e, now)) {
          copy_text(ip_out, e.ip, kIpOutMax);
          return kIpTableNoLookup;
        }
        e.ip[0] = '\0';
        e.stamp = now;
        return found;
      }
    }
    // Pending: never sleep with the lock held.
    sleep(1);
  }
  if (known) return kIpTableNoLookup;

  // Step 2: claim an empty slot, or wait for a thread that added the name
  // meanwhile, remembering the last stale slot for step 3.
  nvrkit::ScopedLock hold(&ip_table_lock);
  int64_t now = current_time_stamp();
  int candidate = -1;
  for (int i = 0; i < kIpTableSlots; ++i) {
    IpEntry& e = ip_table[i];
    if (e.name[0] == '\0') {
      claim(e, name, now);
      return i;
    }
    if (same_name(e, name)) {
      for (int sleeps = 0;; ++sleeps) {
        if (e.ip[0] != '\0') {
          copy_text(ip_out, e.ip, kIpOutMax);
          return kIpTableNoLookup;
        }
        if (sleeps == kPendingSleepsNew) break;
        hold.unlock();
        sleep(1);
        hold.lock();
        // While the lock was free the slot may have gone stale and been
        // re-labelled to another name: its address is not ours to hand out.
        if (!same_name(e, name)) return kIpTableNoLookup;
      }
      return i;
    }
    if (is_stale(e, now)) candidate = i;
  }
  // Step 3: all four slots hold other names.
  if (candidate >= 0) {
    claim(ip_table[candidate], name, now);
    return candidate;
  }
  *full = true;
  return kIpTableNoLookup;
}

// One system look-up of `name`: dotted IPv4 text in `ip_out` (at most 31
// characters), or false.
bool system_lookup(char* name, char* ip_out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool ok = false;
  if (result->ai_family == AF_INET && result->ai_addr != nullptr) {
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    copy_text(ip_out, text, kIpOutMax);
    ok = true;
  }
  freeaddrinfo(result);
  return ok;
}

}  // namespace

int get_from_ip_table(char* name, char* ip_out) {
  bool full = false;
  return lookup_slot(name, ip_out, &full);
}

int set_into_ip_table(int idx, char* name, char* ip) {
  if (name == nullptr || ip == nullptr || idx < 0 || idx >= kIpTableSlots) return 0;
  nvrkit::ScopedLock hold(&ip_table_lock);
  IpEntry& e = ip_table[idx];
  copy_text(e.name, name, kNameMax);
  copy_text(e.ip, ip, kIpMax);
  e.stamp = current_time_stamp();
  return 0;
}

bool resolve_ip(char* ip_out, char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  bool full = false;
  int slot = lookup_slot(name, ip_out, &full);
  if (slot == kIpTableNoLookup && full) {
    // Every slot holds another fresh name: resolve this one without caching
    // it, so a site with more than four cameras by name still reaches them.
    ip_out[0] = '\0';
    if (system_lookup(name, ip_out)) {
      log_Console("resolve_ip succ (not cached, table full): [%s] -> [%s]", name, ip_out);
      return true;
    }
    log_Console("resolve_ip fail (not cached, table full): [%s] -> []", name);
    copy_text(ip_out, "-", kIpOutMax);
    return false;
  }
  if (slot == kIpTableNoLookup) return ip_out[0] != '\0' && ip_out[0] != '-';

  ip_out[0] = '\0';
  char failed[] = "-";
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
    log_Console("resolve_ip fail: [%s] -> []", name);
    set_into_ip_table(slot, name, failed);
    return false;
  }
  bool ok = false;
  if (result->ai_family == AF_INET && result->ai_addr != nullptr) {
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    copy_text(ip_out, text, kIpOutMax);
    log_Console("resolve_ip succ: [%s] -> [%s]", name, ip_out);
    set_into_ip_table(slot, name, text);
    ok = true;
  } else {
    log_Debug("resolve_ip: [%s] not IPv4", name);
    set_into_ip_table(slot, name, failed);
  }
  freeaddrinfo(result);
  return ok;
}

unsigned int get_host_address(char* name) {
  if (name == nullptr) return 0;
  struct hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list == nullptr ||
      host->h_addr_list[0] == nullptr) {
    return 0;
  }
  unsigned int addr = 0;
  memcpy(&addr, host->h_addr_list[0], sizeof(addr));
  return addr;
}
