// Helpers shared by the TCP session sources. Internal: not exported.
#ifndef NVRKIT_NET_TCP_INTERNAL_H
#define NVRKIT_NET_TCP_INTERNAL_H

#include <sys/time.h>

#include <cstdint>

class TTCPSession;

namespace nvrkit::net {

struct Address;

/// Records `a` as the peer of client session `s`: an IPv6 peer goes into
/// the side table beside the frozen layout, with remote_addr's family set
/// to AF_INET6 and its address 0 (so get_ip_address gives 0 and ip_text
/// only what fits); an IPv4 peer fills remote_addr as it always does and
/// leaves no side entry.
void set_peer(TTCPSession& s, const Address& a);
/// The peer set_peer recorded, or remote_addr's IPv4 address; false when
/// the session has neither.
bool peer_of(const TTCPSession& s, Address* out);
/// Drops the side entry of `s` (init and the destructor).
void forget_peer(const TTCPSession* s);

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
