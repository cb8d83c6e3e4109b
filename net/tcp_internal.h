// Helpers shared by the TCP session sources. Internal: not exported.
#ifndef NVRKIT_NET_TCP_INTERNAL_H
#define NVRKIT_NET_TCP_INTERNAL_H

#include <sys/time.h>

#include <cstdint>

class TTCPSession;

namespace nvrkit::net {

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
