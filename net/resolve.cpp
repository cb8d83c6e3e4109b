#include "nvrkit/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/reason.h"
#include "core/scoped_lock.h"
#include "net/name_cache.h"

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

using nvrkit::net::NameAnswer;
using nvrkit::net::NameClaim;

// How resolve_ip's look-up in the table went beyond its result: what the
// name cache said when a slot was handed over, and whether a wait gave up
// at the call's deadline.
struct Resolving {
  NameClaim claim = NameClaim::kMine;
  NameAnswer answer;
  bool gave_up = false;
};

// One step of waiting for a pending entry. The table's own callers sleep a
// second; resolve_ip (`r` set) waits on the name cache instead, and wakes
// when the answer arrives. False when the wait is over: the answer is in
// `ip_out`, or the call's deadline passed (`r->gave_up`).
bool pending_step(char* name, char* ip_out, Resolving* r) {
  if (r == nullptr) {
    sleep(1);
    return true;
  }
  bool in_flight = false;
  NameAnswer a = nvrkit::net::name_wait(name, 1000, &in_flight);
  if (a.have) {
    copy_text(ip_out, a.ok ? a.ip : "-", kIpOutMax);
    return false;
  }
  if (nvrkit::deadline_passed()) {
    r->gave_up = true;
    return false;
  }
  if (!in_flight) {
    // Claimed by a caller of get_from_ip_table, whose answer arrives only
    // through set_into_ip_table.
    if (nvrkit::current_call_deadline().bounded())
      nvrkit::net::name_pause(nvrkit::cut_wait_ms(1));
    else
      sleep(1);
    if (nvrkit::deadline_passed()) {
      r->gave_up = true;
      return false;
    }
  }
  return true;
}

// Hands slot `i` to a caller that must resolve (the table lock held); for
// resolve_ip, asks the name cache first, so that another thread waiting on
// the entry finds the look-up under way there.
int hand_over(int i, char* name, Resolving* r) {
  if (r != nullptr) r->claim = nvrkit::net::name_claim(name, &r->answer);
  return i;
}

// get_from_ip_table, telling apart the one case where the table has no room
// for the name (every slot holds another fresh name): `*full` set. `r` is
// set for resolve_ip.
int lookup_slot(char* name, char* ip_out, bool* full, Resolving* r) {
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
        return hand_over(found, name, r);
      }
    }
    // Pending: never wait with the lock held.
    if (!pending_step(name, ip_out, r)) return kIpTableNoLookup;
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
      return hand_over(i, name, r);
    }
    if (same_name(e, name)) {
      for (int sleeps = 0;; ++sleeps) {
        if (e.ip[0] != '\0') {
          copy_text(ip_out, e.ip, kIpOutMax);
          return kIpTableNoLookup;
        }
        if (sleeps == kPendingSleepsNew) break;
        hold.unlock();
        bool more = pending_step(name, ip_out, r);
        hold.lock();
        if (!more) return kIpTableNoLookup;
        // While the lock was free the slot may have gone stale and been
        // re-labelled to another name: its address is not ours to hand out.
        if (!same_name(e, name)) return kIpTableNoLookup;
      }
      return hand_over(i, name, r);
    }
    if (is_stale(e, now)) candidate = i;
  }
  // Step 3: all four slots hold other names.
  if (candidate >= 0) {
    claim(ip_table[candidate], name, now);
    return hand_over(candidate, name, r);
  }
  *full = true;
  return kIpTableNoLookup;
}

// Stores an answer of the name cache into slot `idx` with the answer's own
// time stamp, so the slot is fresh exactly as long as the answer.
void store_answer(int idx, char* name, const NameAnswer& a) {
  nvrkit::ScopedLock hold(&ip_table_lock);
  IpEntry& e = ip_table[idx];
  copy_text(e.name, name, kNameMax);
  copy_text(e.ip, a.ok ? a.ip : "-", kIpMax);
  e.stamp = a.stamp;
}

// A look-up of the name cache ended: every slot waiting for the name (its
// claimant may have given up at a deadline) takes the answer.
void fill_waiting_slots(const char* name, const NameAnswer& a) {
  nvrkit::ScopedLock hold(&ip_table_lock);
  for (IpEntry& e : ip_table) {
    if (e.name[0] != '\0' && e.ip[0] == '\0' && same_name(e, name)) {
      copy_text(e.ip, a.ok ? a.ip : "-", kIpMax);
      e.stamp = a.stamp;
    }
  }
}

// Forks: both locks are taken around the fork, the table's first. In the
// child no other thread exists, so no claimed entry will ever be completed:
// each becomes a stale failure, which the next caller resolves again.
void before_fork() {
  pthread_mutex_lock(&ip_table_lock);
  nvrkit::net::name_cache_before_fork();
}
void after_fork_parent() {
  nvrkit::net::name_cache_after_fork_parent();
  pthread_mutex_unlock(&ip_table_lock);
}
void after_fork_child() {
  nvrkit::net::name_cache_after_fork_child();
  for (IpEntry& e : ip_table) {
    if (e.name[0] != '\0' && e.ip[0] == '\0') {
      copy_text(e.ip, "-", kIpMax);
      e.stamp = current_time_stamp() - kIpTableFreshMs - 1;
    }
  }
  pthread_mutex_unlock(&ip_table_lock);
}

const bool g_hooks = [] {
  nvrkit::net::name_cache_set_fill(fill_waiting_slots);
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  return true;
}();

}  // namespace

int get_from_ip_table(char* name, char* ip_out) {
  bool full = false;
  return lookup_slot(name, ip_out, &full, nullptr);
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
  (void)g_hooks;
  bool full = false;
  Resolving r;
  int slot = lookup_slot(name, ip_out, &full, &r);
  if (slot == kIpTableNoLookup && !full) {
    if (r.gave_up) nvrkit::set_last_reason(NvrReason::kDeadlinePassed);
    return ip_out[0] != '\0' && ip_out[0] != '-';
  }
  // Every slot holds another fresh name: the name cache alone serves it.
  if (full) r.claim = nvrkit::net::name_claim(name, &r.answer);

  NameAnswer a = r.answer;
  for (int tries = 0; tries < 2 && r.claim != NameClaim::kAnswered; ++tries) {
    if (r.claim == NameClaim::kMine) {
      a = nvrkit::net::name_resolve_claimed(name);
      break;
    }
    bool in_flight = false;
    a = nvrkit::net::name_wait(name, -1, &in_flight);
    // The other look-up ended and its answer is already gone: look again.
    if (a.have || in_flight || nvrkit::deadline_passed()) break;
    r.claim = nvrkit::net::name_claim(name, &a);
  }

  ip_out[0] = '\0';
  if (!a.have) {
    // The deadline came first. A look-up under way fills the slot when it
    // ends; without one, the slot is left stale for the next caller.
    bool in_flight = false;
    nvrkit::net::name_wait(name, 0, &in_flight);
    if (slot >= 0 && !in_flight) {
      NameAnswer stale;
      stale.stamp = current_time_stamp() - kIpTableFreshMs - 1;
      store_answer(slot, name, stale);
    }
    nvrkit::set_last_reason(NvrReason::kDeadlinePassed);
    return false;
  }
  if (slot >= 0) store_answer(slot, name, a);
  if (a.ok) {
    copy_text(ip_out, a.ip, kIpOutMax);
    return true;
  }
  if (full) copy_text(ip_out, "-", kIpOutMax);
  return false;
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
