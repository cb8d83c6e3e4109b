// The process-wide name cache and its pool of background look-ups.
#include "net/name_cache.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "net/address.h"
#include "nvrkit/resolve.h"

namespace nvrkit::net {
namespace {

// Pool threads left idle this long end (they are made again when needed).
constexpr int kIdleThreadMs = 30000;
// At exit, how long look-ups under way may take to end before the process
// goes on without them (a look-up cannot be cut short).
constexpr int kExitWaitMs = 200;

struct Entry {
  bool in_flight = false;
  NameAnswer answer;                     // valid once not in flight
  std::list<std::string>::iterator lru;  // position among the names, newest first
};

// Never destroyed: a pool thread still inside getaddrinfo while the process
// exits must find its lock and its entries where they were.
struct Cache {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t answered;  // any look-up ended
  pthread_cond_t work;      // the queue has a name, or the pool stops
  std::unordered_map<std::string, Entry> names;
  std::list<std::string> lru;
  std::deque<std::string> queue;
  int threads = 0;
  int idle = 0;
  bool stopping = false;
  bool exit_hook = false;
  long lookups = 0;
  NameFill fill = nullptr;

  Cache() { init_conds(); }
  void init_conds() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&answered, &attr);
    pthread_cond_init(&work, &attr);
    pthread_condattr_destroy(&attr);
  }
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// Set once the process exits: a look-up that ends afterwards logs nothing.
std::atomic<bool> g_exiting{false};

// Names are kept cut to 1023 characters, as the table keeps them.
std::string key_of(const char* name) { return std::string(name, strnlen(name, 1023)); }

bool fresh(const NameAnswer& a) { return current_time_stamp() - a.stamp <= kIpTableFreshMs; }

struct timespec after_ms(int64_t ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Milliseconds a wait may take: `max_ms` (-1: none) cut to the call's
// deadline; -1 for no limit at all.
int64_t wait_budget(int max_ms) {
  const nvrkit::Deadline& d = nvrkit::current_call_deadline();
  if (!d.bounded()) return max_ms;
  int64_t left = d.remaining_ms(INT32_MAX);
  return max_ms >= 0 && max_ms < left ? max_ms : left;
}

// Whether this host has an IPv6 address other than loopback. Without one,
// no IPv6 address of a name is usable, and a look-up asks for IPv4 alone,
// exactly as on a host without IPv6: no AAAA query (which some resolvers
// leave unanswered until their time-out). Asked at every look-up (at most
// one per name a minute): the interfaces change, namespaces differ.
bool host_has_ipv6() {
  bool found = false;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr);
    found = !IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
  }
  freeifaddrs(list);
  return found;
}

// One system look-up of both families (IPv4 alone on a host without IPv6):
// up to kNameAddrs addresses in the system's order, the first IPv4 one also as text for the IP table. Logged
// as the IP table logs its look-ups; a name without an IPv4 address is a
// failure there.
NameAnswer system_lookup(const std::string& name) {
  NameAnswer a;
  a.have = true;
  if (!is_host_text(name)) {
    // The system resolver takes any bytes, and a DNS server may answer
    // them: a name outside the host grammar fails here, never asked, and is
    // logged only as printable text.
    if (!g_exiting.load())
      log_Console("resolve_ip fail: [%s] -> [] (not a host name)", nvrkit::peer_text(name.c_str()).c_str());
    a.stamp = current_time_stamp();
    return a;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = host_has_ipv6() ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  const bool rc = getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0 && result != nullptr;
  for (const struct addrinfo* r = rc ? result : nullptr; r != nullptr && a.count < kNameAddrs;
       r = r->ai_next) {
    if (r->ai_addr == nullptr) continue;
    NameAddr& slot = a.addrs[a.count];
    if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(slot.v4)) {
      memcpy(&slot.v4, r->ai_addr, sizeof(slot.v4));
      if (!a.ok) {
        inet_ntop(AF_INET, &slot.v4.sin_addr, a.ip, sizeof(a.ip));
        a.ok = true;
      }
    } else if (r->ai_family == AF_INET6 && r->ai_addrlen >= sizeof(slot.v6)) {
      memcpy(&slot.v6, r->ai_addr, sizeof(slot.v6));
    } else {
      continue;
    }
    ++a.count;
  }
  const bool quiet = g_exiting.load();
  if (!quiet && a.ok) {
    log_Console("resolve_ip succ: [%s] -> [%s]", name.c_str(), a.ip);
  } else if (!quiet) {
    log_Console("resolve_ip fail: [%s] -> []", name.c_str());
    if (a.count > 0) log_Debug("resolve_ip: [%s] has IPv6 addresses only", name.c_str());
  }
  if (result != nullptr) freeaddrinfo(result);
  a.stamp = current_time_stamp();
  return a;
}

// Makes room for one more name (the lock held): the least recently used
// answer goes; names under way never do. False when every name is under way.
bool make_room(Cache& c) {
  if (c.names.size() < static_cast<size_t>(kNameCacheNames)) return true;
  for (auto it = c.lru.end(); it != c.lru.begin();) {
    --it;
    auto found = c.names.find(*it);
    if (found != c.names.end() && !found->second.in_flight) {
      c.names.erase(found);
      c.lru.erase(it);
      return true;
    }
  }
  return false;
}

void touch(Cache& c, Entry& e) { c.lru.splice(c.lru.begin(), c.lru, e.lru); }

// Stores the answer of a look-up that ended (the lock held); false when the
// name is no longer under way (the pool stopped, or a fork forgot it).
bool store(Cache& c, const std::string& name, const NameAnswer& a) {
  ++c.lookups;
  auto it = c.names.find(name);
  if (it == c.names.end() || !it->second.in_flight) return false;
  it->second.in_flight = false;
  it->second.answer = a;
  touch(c, it->second);
  pthread_cond_broadcast(&c.answered);
  return true;
}

void finish(Cache& c, const std::string& name, const NameAnswer& a) {
  pthread_mutex_lock(&c.lock);
  bool stored = !c.stopping && store(c, name, a);
  NameFill fill = c.fill;
  pthread_mutex_unlock(&c.lock);
  if (stored && fill != nullptr) fill(name.c_str(), a);
}

void stop_pool_at_exit() {
  Cache& c = cache();
  g_exiting = true;
  pthread_mutex_lock(&c.lock);
  c.stopping = true;
  c.queue.clear();
  pthread_cond_broadcast(&c.work);
  // Idle threads end at once; a look-up under way gets a moment.
  struct timespec until = after_ms(kExitWaitMs);
  while (c.threads > 0) {
    if (pthread_cond_timedwait(&c.answered, &c.lock, &until) != 0) break;
  }
  pthread_mutex_unlock(&c.lock);
}

void* pool_thread(void*) {
  Cache& c = cache();
  pthread_mutex_lock(&c.lock);
  for (;;) {
    if (c.stopping) break;
    if (c.queue.empty()) {
      ++c.idle;
      struct timespec until = after_ms(kIdleThreadMs);
      int rc = pthread_cond_timedwait(&c.work, &c.lock, &until);
      --c.idle;
      if (rc != 0 && c.queue.empty()) break;
      continue;
    }
    std::string name = c.queue.front();
    c.queue.pop_front();
    pthread_mutex_unlock(&c.lock);
    NameAnswer a = system_lookup(name);
    finish(c, name, a);
    pthread_mutex_lock(&c.lock);
  }
  --c.threads;
  pthread_cond_broadcast(&c.answered);
  pthread_mutex_unlock(&c.lock);
  return nullptr;
}

// Queues `name` for the pool (the lock held), starting a thread when none
// is idle and the pool has room for one.
void queue_lookup(Cache& c, const std::string& name) {
  c.queue.push_back(name);
  if (!c.exit_hook) {
    c.exit_hook = true;
    atexit(stop_pool_at_exit);
  }
  if (c.idle > 0 || c.threads >= kNameLookupThreads) {
    pthread_cond_signal(&c.work);
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, pool_thread, nullptr) == 0) ++c.threads;
  pthread_attr_destroy(&attr);
}

// Waits (the lock held) until `name` is no longer under way or the budget
// (-1: none) is spent; the answer when one is there.
NameAnswer wait_for(Cache& c, const std::string& name, int64_t budget_ms) {
  struct timespec until = after_ms(budget_ms < 0 ? 0 : budget_ms);
  for (;;) {
    auto it = c.names.find(name);
    if (it == c.names.end()) return NameAnswer();
    if (!it->second.in_flight) return it->second.answer;
    int rc = budget_ms < 0 ? pthread_cond_wait(&c.answered, &c.lock)
                           : pthread_cond_timedwait(&c.answered, &c.lock, &until);
    if (rc != 0) return NameAnswer();
  }
}

}  // namespace

NameClaim name_claim(const char* name, NameAnswer* out) {
  Cache& c = cache();
  std::string key = key_of(name);
  pthread_mutex_lock(&c.lock);
  NameClaim claim;
  auto it = c.names.find(key);
  if (it != c.names.end() && it->second.in_flight) {
    claim = NameClaim::kTheirs;
  } else if (it != c.names.end() && fresh(it->second.answer)) {
    *out = it->second.answer;
    touch(c, it->second);
    claim = NameClaim::kAnswered;
  } else if (it != c.names.end() || make_room(c)) {
    if (it == c.names.end()) {
      c.lru.push_front(key);
      it = c.names.emplace(key, Entry()).first;
      it->second.lru = c.lru.begin();
    }
    it->second.in_flight = true;
    claim = NameClaim::kMine;
  } else {
    // Thousands of names under way at once: this one is looked up uncached.
    claim = NameClaim::kMine;
  }
  pthread_mutex_unlock(&c.lock);
  return claim;
}

NameAnswer name_resolve_claimed(const char* name) {
  Cache& c = cache();
  std::string key = key_of(name);
  if (!nvrkit::current_call_deadline().bounded()) {
    NameAnswer a = system_lookup(key);
    finish(c, key, a);
    return a;
  }
  pthread_mutex_lock(&c.lock);
  NameAnswer a;
  auto it = c.names.find(key);
  if (it == c.names.end() || !it->second.in_flight) {
    // Not held in the cache (it is full of names under way): the deadline
    // cannot be kept without it.
    pthread_mutex_unlock(&c.lock);
    return a;
  }
  queue_lookup(c, key);
  a = wait_for(c, key, wait_budget(-1));
  pthread_mutex_unlock(&c.lock);
  return a;
}

NameAnswer name_wait(const char* name, int max_ms, bool* in_flight) {
  Cache& c = cache();
  std::string key = key_of(name);
  pthread_mutex_lock(&c.lock);
  auto it = c.names.find(key);
  *in_flight = it != c.names.end() && it->second.in_flight;
  NameAnswer a;
  if (*in_flight) {
    a = wait_for(c, key, wait_budget(max_ms));
  } else if (it != c.names.end() && fresh(it->second.answer)) {
    a = it->second.answer;
  }
  pthread_mutex_unlock(&c.lock);
  return a;
}

bool name_peek(const char* name, NameAnswer* out) {
  Cache& c = cache();
  std::string key = key_of(name);
  pthread_mutex_lock(&c.lock);
  auto it = c.names.find(key);
  bool found = it != c.names.end() && !it->second.in_flight && fresh(it->second.answer);
  if (found) *out = it->second.answer;
  pthread_mutex_unlock(&c.lock);
  return found;
}

NameAnswer name_lookup(const char* name) {
  NameAnswer a;
  NameClaim claim = name_claim(name, &a);
  for (int tries = 0; tries < 2 && claim != NameClaim::kAnswered; ++tries) {
    if (claim == NameClaim::kMine) return name_resolve_claimed(name);
    bool in_flight = false;
    a = name_wait(name, -1, &in_flight);
    // The other look-up ended and its answer is already gone: look again.
    if (a.have || in_flight || nvrkit::deadline_passed()) return a;
    claim = name_claim(name, &a);
  }
  return a;
}

void name_pause(int ms) {
  Cache& c = cache();
  pthread_mutex_lock(&c.lock);
  struct timespec until = after_ms(ms);
  pthread_cond_timedwait(&c.answered, &c.lock, &until);
  pthread_mutex_unlock(&c.lock);
}

void name_cache_set_fill(NameFill fill) {
  Cache& c = cache();
  pthread_mutex_lock(&c.lock);
  c.fill = fill;
  pthread_mutex_unlock(&c.lock);
}

void name_cache_before_fork() { pthread_mutex_lock(&cache().lock); }

void name_cache_after_fork_parent() { pthread_mutex_unlock(&cache().lock); }

void name_cache_after_fork_child() {
  Cache& c = cache();
  // Only the forking thread exists here: no pool thread, no waiter, and no
  // look-up under way will ever end.
  for (auto it = c.names.begin(); it != c.names.end();) {
    if (it->second.in_flight) {
      c.lru.erase(it->second.lru);
      it = c.names.erase(it);
    } else {
      ++it;
    }
  }
  c.queue.clear();
  c.threads = 0;
  c.idle = 0;
  c.init_conds();
  pthread_mutex_unlock(&c.lock);
}

NameCacheStats name_cache_stats() {
  Cache& c = cache();
  pthread_mutex_lock(&c.lock);
  NameCacheStats s{c.lookups, c.threads, static_cast<int>(c.names.size())};
  pthread_mutex_unlock(&c.lock);
  return s;
}

}  // namespace nvrkit::net
