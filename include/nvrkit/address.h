// Addresses of either family: every address of a host, a client session's
// peer address whole, and the text of an address.
#ifndef NVRKIT_ADDRESS_H
#define NVRKIT_ADDRESS_H

#include <sys/socket.h>

#include "nvrkit/export.h"

class TTCPSession;

/// Most addresses nvrkit_resolve_all hands back for one name.
enum : int { kNvrResolveAllMax = 8 };
/// Room for any address as text with a zone, brackets and a port
/// ("[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%<15 bytes>]:65535").
enum : int { kNvrAddressTextMax = 72 };

/// Every address of `host`, of both families, written into `out[0..max)`,
/// each a sockaddr_in or sockaddr_in6 (port 0). `host` is a name, dotted
/// IPv4, or an IPv6 literal, bare or in brackets, with an optional zone
/// after '%' (an interface name or a decimal index: "fe80::1%eth0"). A
/// literal gives itself and never goes to DNS; one that does not parse
/// (such as an unknown interface) gives nothing. A name is looked up for
/// IPv6 and IPv4 at once through the process-wide name cache of resolve_ip
/// (answers and failures kept kIpTableFreshMs), in the system's preferred
/// order (RFC 6724), at most kNvrResolveAllMax addresses. Inside a call with
/// a deadline it returns by that deadline (the look-up then goes on in the
/// background and fills the cache). Returns the number of addresses written
/// (at most `max`); 0 when there is none (unknown name, failed look-up, bad
/// literal, passed deadline); -1 for a null `host` or `out`, or `max` < 1.
NVRKIT_API int nvrkit_resolve_all(const char* host, struct sockaddr_storage* out, int max);

/// The peer address of client session `s` whole, as set_address or a
/// connecting constructor filled it in: IPv4 from remote_addr, IPv6 (with
/// its port and zone) from the side table the session keeps, since
/// remote_addr holds IPv4 only. Writes it to `out` and its length to `*len`
/// (when `len` is not null). A session whose remote_addr was copied from
/// another without its side entry gives its connected socket's peer. False,
/// `out` untouched, for a null session or `out`, a server or local-socket
/// session, or one without an address (remote_addr's address 0.0.0.0).
NVRKIT_API bool nvrkit_tcp_peer_address(const TTCPSession* s, struct sockaddr_storage* out, socklen_t* len);

/// Whether the `len` bytes at `text` are a host a request may name (and
/// every host argument and URL host the library takes must be): dotted IPv4,
/// an IPv6 literal, bare or in brackets, with an optional zone after '%' of
/// letters, digits, '-', '.' and '_' (under 16 bytes), or a name of letters,
/// digits, '-', '.' and '_' of at most 253 bytes starting with neither '.'
/// nor '-'. False for a null or empty text and for any other byte (CR, LF,
/// NUL, blanks, '@', '/', '?', '#', controls, bytes above 0x7e). A host the
/// library refuses this way fails as a name that does not resolve.
NVRKIT_API bool nvrkit_is_host_text(const char* text, size_t len);

/// Writes the text of `addr` (`len` bytes, AF_INET or AF_INET6) into `out`:
/// "192.0.2.1", "2001:db8::1", an IPv6 scope as its interface name (or
/// index) after '%': "fe80::1%eth0"; with `with_port`, "192.0.2.1:80" and
/// "[2001:db8::1]:80". kNvrAddressTextMax bytes always suffice. False, `out`
/// emptied when `size` > 0, for a null or short address, another family, or
/// a text that does not fit `size` with its terminator.
NVRKIT_API bool nvrkit_address_text(const struct sockaddr* addr, socklen_t len, char* out, int size,
                                    bool with_port);

#endif
