// The address layer: host arguments, URL authorities and socket addresses of
// either family, parsed and printed in one place. Internal: not exported.
//
// A host argument is dotted IPv4, an IPv6 literal (bare or in brackets) with
// an optional zone after '%' (an interface name or index, RFC 4007), or a
// name. A literal never goes to DNS. In a URL the zone's '%' is written
// "%25" (RFC 6874) and the zone itself may be percent-encoded.
#ifndef NVRKIT_NET_ADDRESS_H
#define NVRKIT_NET_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace nvrkit::net {

/// One socket address, IPv4 or IPv6 (family AF_UNSPEC when empty).
struct Address {
  struct sockaddr_storage ss {};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  const struct sockaddr* sa() const { return reinterpret_cast<const struct sockaddr*>(&ss); }
  struct sockaddr* sa() {
    return reinterpret_cast<struct sockaddr*>(&ss);
  }
  /// Sets the port (host byte order) of either family.
  void set_port(int port);
  /// The port in host byte order; 0 when empty.
  int port() const;
};

/// Builds an Address from a socket address of either family (false for
/// another family or a short length).
bool address_from(const struct sockaddr* sa, socklen_t len, Address* out);

/// Whether `host` is written as an IPv6 literal: it holds a ':' or starts
/// with '['. Such a host is parsed, never looked up.
bool is_ipv6_form(const char* host);

/// Whether the `len` bytes at `text` are host text a request, a log line or
/// a file name may carry: dotted IPv4 (is_dotted_ipv4), an IPv6 literal,
/// bare or in brackets, with an optional zone after '%' of interface-name
/// characters (letters, digits, '-', '.', '_'; under IFNAMSIZ bytes), or a
/// name of letters, digits, '-', '.' and '_' (RFC 3986 reg-name, RFC 1123)
/// of at most 253 bytes that starts with neither '.' nor '-'. False for an
/// empty or null text and for any other byte: CR, LF, NUL, blanks, '@',
/// '/', '?', '#', '%' outside a zone, controls and bytes above 0x7e. Every
/// host that enters the address layer (parse_literal, split_host_port,
/// parse_url, host_addresses and the name cache's look-up) passes it.
bool is_host_text(const char* text, size_t len);
inline bool is_host_text(const std::string& text) { return is_host_text(text.data(), text.size()); }

/// Parses a literal host argument with `port`: dotted IPv4 (is_dotted_ipv4),
/// or IPv6 text, bare or in brackets ("[::1]"), with an optional zone
/// ("fe80::1%eth0", "fe80::1%2"). A zone names an existing interface or is
/// a decimal index; an unknown interface name fails. False for names and
/// anything else; `out` is then untouched.
bool parse_literal(const char* host, int port, Address* out);

/// Splits a "host[:port]" argument: "10.0.0.1:80", "[::1]:8080", "[::1]",
/// "fe80::1%eth0" (more than one ':' without brackets: no port), "cam:80",
/// "cam". `*host` gets the host without brackets (zone kept), `*port` the
/// port (0-65535) or -1 when none is written. False for an empty host, an
/// unclosed bracket, text after "]" other than ":port", or a bad port.
bool split_host_port(const std::string& text, std::string* host, int* port);

/// The parts of an absolute URL "scheme://[userinfo@]host[:port][/path]".
struct UrlParts {
  std::string scheme;  ///< lower-cased, without "://"
  std::string host;    ///< without brackets; an IPv6 zone follows '%', decoded
  int port = -1;       ///< -1 when none (or empty) is written
  std::string path;    ///< from the first '/', '?' or '#'; "/" when none
  bool bracketed = false;
};

/// Parses `url` (RFC 3986 with RFC 6874 zones): an IP literal in brackets
/// must hold an IPv6 address, its zone introduced by "%25" (a bare '%' not
/// followed by two hex digits is taken as the zone's start too, as written
/// by hand). False for a missing scheme or host, a bad literal or zone, or a
/// port that is not 0-65535.
bool parse_url(const char* url, UrlParts* out);

/// Text forms of an address.
enum AddressText : unsigned {
  kTextPlain = 0,      ///< "192.0.2.1", "2001:db8::1"
  kTextZone = 1u,      ///< IPv6 with a scope: "fe80::1%eth0" (the index when no name)
  kTextBrackets = 2u,  ///< IPv6 in brackets: "[::1]"
  kTextPort = 4u,      ///< ":port" after (IPv6 then always bracketed)
};
/// The address as text under `flags` (kText* bits); empty for an empty or
/// unknown family.
std::string address_text(const Address& a, unsigned flags);

/// Every address of `host` with `port`: a literal gives itself; a name is
/// looked up through the name cache (IPv6 and IPv4, in the system's order).
/// Empty for an empty or null host, an unknown name or a bad literal; a
/// host written as an IPv6 literal (is_ipv6_form) never reaches DNS.
std::vector<Address> host_addresses(const char* host, int port);

}  // namespace nvrkit::net

#endif
