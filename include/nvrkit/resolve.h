// Host-name classification, the process-wide cached IP table and the name
// cache behind it.
#ifndef NVRKIT_RESOLVE_H
#define NVRKIT_RESOLVE_H

#include "nvrkit/export.h"

/// Slots of the process-wide IP table.
enum : int { kIpTableSlots = 4 };
/// Milliseconds an IP table entry (a success or a failure) stays fresh.
enum : int { kIpTableFreshMs = 60000 };
/// Names the process-wide name cache behind the IP table holds: resolve_ip
/// keeps every name's last answer (an address or a failure) there for
/// kIpTableFreshMs, whether or not the name has a table slot; past this
/// many names the least recently used answer is dropped.
enum : int { kNameCacheNames = 4096 };
/// Threads that look names up in the background at most: the pool that
/// serves resolve_ip inside calls with a deadline. They start when needed
/// and end after 30 s idle. A forked child inherits neither them nor the
/// look-ups they were making (it looks such a name up again). At exit they
/// take no more names, and a look-up under way is waited for at most 200 ms.
enum : int { kNameLookupThreads = 8 };
/// get_from_ip_table result: the caller must not resolve (the answer, if any,
/// is already in its buffer).
enum : int { kIpTableNoLookup = -1 };

/// True when `text` looks like a host name rather than a dotted address: its
/// dot-separated labels (empty ones skipped) have no "--", none begins or ends
/// with '-', and at least one holds a letter. False for the empty text.
/// `text` must not be null; only its first 1023 characters are examined.
NVRKIT_API bool is_domain_name(char* text);

/// Looks `name` up in the IP table; `ip_out` is first made empty.
/// Returns kIpTableNoLookup (-1) when the caller must not resolve: `ip_out`
/// then holds the cached text (dotted address, or "-" for a cached failure)
/// or stays empty (table full of fresh names, or another thread's look-up of
/// the same name did not finish within ten seconds). Returns a slot 0-3 when
/// the caller must resolve `name` and store the outcome with
/// set_into_ip_table. May sleep (in one-second steps) while another thread
/// resolves the same name. Writes at most 31 characters and a terminator
/// into `ip_out` (callers pass 32-byte buffers).
NVRKIT_API int get_from_ip_table(char* name, char* ip_out);

/// Stores `name` (up to 1023 characters) and `ip` (up to 63) into slot `idx`
/// and stamps it with the current time. Does nothing when either text is
/// null or `idx` is outside 0-3. Always returns 0.
NVRKIT_API int set_into_ip_table(int idx, char* name, char* ip);

/// Resolves `name` to dotted IPv4 text in `ip_out` through the IP table and
/// the name cache behind it: one system look-up (IPv6 and IPv4 at once; the
/// cache keeps both, for nvrkit_resolve_all) per name per minute, for
/// any number of names (up to kNameCacheNames), failures cached for a
/// minute too. While every slot holds another fresh name, `name` is served
/// by the name cache without a slot (get_from_ip_table still returns -1 for
/// it). A thread asking for a name another thread is looking up wakes when
/// the answer arrives, within the table's bounds. Inside a call with a
/// deadline (an HTTP or REST call) it returns by that deadline: the look-up
/// then goes on in the pool (kNameLookupThreads) and fills the cache and the
/// table when it ends, and this call fails with the reason kDeadlinePassed.
/// A name outside the host grammar (nvrkit_is_host_text, nvrkit/address.h)
/// never reaches the system resolver: its look-up fails at once.
/// False for a null or empty name (`ip_out` untouched), a failed or cached
/// failed look-up (`ip_out` "-"; empty for the look-up that failed, when the
/// name has a slot), which a name with IPv6 addresses only is too, a passed
/// deadline, or a look-up another caller of
/// get_from_ip_table left unfinished for ten seconds (`ip_out` empty).
/// Writes at most 31 characters and a terminator into `ip_out`.
/// Note the order: output first, name second.
NVRKIT_API bool resolve_ip(char* ip_out, char* name);

/// Uncached look-up through the system host database: the first IPv4
/// address in network byte order, or 0 on failure (a name with IPv6
/// addresses only included). Not thread-safe (it uses
/// the system's non-reentrant host database call).
NVRKIT_API unsigned int get_host_address(char* name);

#endif
