// The process-wide name cache behind the IP table: every name's last answer
// (its addresses of both families, or a failure) for the table's one minute, one system
// look-up per name at a time, waiters woken when the answer arrives, and a
// bounded pool of background look-ups for calls with a deadline. Internal.
#ifndef NVRKIT_NET_NAME_CACHE_H
#define NVRKIT_NET_NAME_CACHE_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace nvrkit::net {

/// One address of a name, of either family (port 0).
union NameAddr {
  struct sockaddr sa;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
};
/// Addresses an answer keeps, in the system's order (RFC 6724).
constexpr int kNameAddrs = 8;

/// One answer of the cache: one system look-up of both families.
struct NameAnswer {
  bool have = false;  ///< false: no answer (none fresh, or the deadline came first)
  bool ok = false;    ///< an IPv4 address (true) or none: failed, or IPv6 only
  char ip[32] = {0};  ///< dotted text of the first IPv4 address when ok
  int64_t stamp = 0;  ///< current_time_stamp() when the answer arrived
  int count = 0;      ///< addresses in `addrs`, both families
  NameAddr addrs[kNameAddrs] = {};
};

/// What name_claim found.
enum class NameClaim {
  kAnswered,  ///< a fresh answer, in the NameAnswer
  kMine,      ///< nothing fresh: the caller now owns the look-up (name_resolve_claimed)
  kTheirs,    ///< another look-up of the name is under way (name_wait)
};

/// Looks `name` up in the cache. May be called with the IP table's lock
/// held (the cache takes its own lock after it, never before).
NameClaim name_claim(const char* name, NameAnswer* out);

/// Performs the look-up the caller claimed: on the calling thread, or, when
/// the current call has a deadline (core/call_deadline.h), on the pool,
/// waiting for it only until the deadline (`have` false then; the look-up
/// finishes in the background and fills the cache and the table).
NameAnswer name_resolve_claimed(const char* name);

/// Waits until the look-up of `name` under way ends, `max_ms` passes (-1:
/// no limit of its own) or the current call's deadline passes. `have` with
/// the answer when it arrived; `*in_flight` false when no look-up of the
/// name was under way at all (nothing was waited for).
NameAnswer name_wait(const char* name, int max_ms, bool* in_flight);

/// The answer for `name` as a caller without the IP table sees it: fresh
/// from the cache, else after the look-up (its own, or the one under way),
/// within the current call's deadline (`have` false when it came first).
NameAnswer name_lookup(const char* name);

/// The fresh answer the cache holds for `name`, if any: no look-up, no wait.
bool name_peek(const char* name, NameAnswer* out);

/// Waits `ms` or until any answer arrives, whichever comes first.
void name_pause(int ms);

/// Called (without the cache's lock) whenever a look-up ends, with its
/// answer: the IP table fills the slots that wait for the name. Set once.
using NameFill = void (*)(const char* name, const NameAnswer& answer);
void name_cache_set_fill(NameFill fill);

/// Fork handlers, run by the IP table's own (it takes its lock around them):
/// before the fork the cache's lock is taken; in the parent released; in the
/// child the cache forgets every look-up under way (their threads do not
/// exist there) and its pool, keeping the answers.
void name_cache_before_fork();
void name_cache_after_fork_parent();
void name_cache_after_fork_child();

/// Test and benchmark view: system look-ups made, look-ups on the pool
/// threads now running, and names held.
struct NameCacheStats {
  long lookups;
  int pool_threads;
  int names;
};
NameCacheStats name_cache_stats();

}  // namespace nvrkit::net

#endif
