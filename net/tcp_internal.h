// Helpers shared by the TCP session sources. Internal: not exported.
#ifndef NVRKIT_NET_TCP_INTERNAL_H
#define NVRKIT_NET_TCP_INTERNAL_H

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "net/address.h"

class TTCPSession;

namespace nvrkit::net {

/// Records `a` as the peer of client session `s`: an IPv6 peer goes into
/// the side table beside the frozen layout, with remote_addr's family set
/// to AF_INET6 and its address 0 (so get_ip_address gives 0 and ip_text
/// only what fits); an IPv4 peer fills remote_addr as it always does and
/// leaves no side entry.
void set_peer(TTCPSession& s, const Address& a);
/// The address a connection of `s` goes to: the IPv6 peer set_peer
/// recorded, or remote_addr as it stands; false for another family, or an
/// IPv6 marker without its side entry.
bool peer_of(const TTCPSession& s, Address* out);
/// Drops the side entry of `s` (init and the destructor).
void forget_peer(const TTCPSession* s);

/// set_address for a client: the host's addresses (a literal, or every
/// address of a name, IPv4 through resolve_ip and the IP table as always),
/// the first of them as the peer, `ip_text` and a socket of its family,
/// bound to `iface` as open_stream binds. `*all` (when not null) gets every
/// address in the resolver's order. No socket when the host has none.
void fill_peer(TTCPSession& s, char* host, int port, char* iface, std::vector<Address>* all);
/// A TCP socket for `peer`, bound to `iface` when binds_interface(iface,
/// host) holds and the peer is not IPv6 loopback (::1 never leaves the
/// host either). A failed binding clears `s.nic_bound` and keeps the
/// socket. -1 when no socket can be made.
int open_stream(TTCPSession& s, const Address& peer, char* iface, const char* host);
/// Writes the peer's text into ip_text when it fits (31 bytes), else
/// leaves it empty: dotted IPv4, IPv6 with its zone.
void set_ip_text(TTCPSession& s, const Address& peer);

/// One or more decimal digits, value at most 255, non-zero or exactly "0".
bool is_ipv4_octet(const char* label);
/// At most 15 characters, exactly four dot-separated labels (empty labels
/// skipped), each an octet.
bool is_dotted_ipv4(const char* text);
/// A name a Linux interface can have, so safe inside a marker path: 1 to 15
/// bytes, no '/', no "..".
bool is_interface_name(const char* name);
/// Whether a connection is asked to go through interface `iface`: a name,
/// neither empty nor "auto".
bool names_interface(const char* iface);
/// Whether a connection to `host` is bound to the named interface: not to
/// 127.0.0.1 or localhost, which never leave the host.
bool binds_interface(const char* iface, const char* host);
/// The tag printed with carry-over messages: remote_addr's address for a
/// plain client session, else 0.
uint32_t address_tag(const TTCPSession& s);

}  // namespace nvrkit::net

#endif
