// WS-Discovery messages: building a Probe and parsing what comes back, with
// pugixml and prefixes resolved to namespace URIs (never text search).
// Internal; the fuzz harness and the tests drive it directly.
#ifndef NVRKIT_NETDIAG_WSD_MESSAGE_H
#define NVRKIT_NETDIAG_WSD_MESSAGE_H

#include <cstddef>
#include <string>
#include <vector>

#include "nvrkit/discovery.h"

namespace nvrkit {
namespace wsd {

extern const char* const kSoapNs;
extern const char* const kAddressingNs;
extern const char* const kDiscoveryNs;
extern const char* const kDevprofNs;
extern const char* const kOnvifDeviceNs;
extern const char* const kOnvifNetworkNs;

enum class Kind { kProbe, kProbeMatches, kHello, kBye, kOther };

enum class Drop { kNone, kOversized, kMalformed, kHostile, kUnexpected };

struct Entry {
  std::string endpoint;
  std::vector<WsdQName> types;
  std::vector<std::string> scopes;
  std::vector<std::string> xaddrs;
  unsigned metadata_version = 0;
};

struct Message {
  Kind kind = Kind::kOther;
  std::string message_id;
  std::string relates_to;
  /// ProbeMatches: one per ProbeMatch; Hello, Bye: one; Probe: the types
  /// and scopes asked for in entries[0].
  std::vector<Entry> entries;
};

/// Limits no honest device comes near; a message past one is hostile.
constexpr std::size_t kMaxEntries = 256;
constexpr std::size_t kMaxItems = 64;   // types, scopes or XAddrs in one entry
constexpr std::size_t kMaxText = 4096;  // one URI, endpoint or identifier
/// Text one entry, and one message, may carry with every type's prefix
/// resolved to its namespace URI. A prefix bound to a long URI once could
/// otherwise make a 64 KiB datagram fill megabytes of types.
constexpr std::size_t kMaxEntryText = 16 * 1024;
constexpr std::size_t kMaxMessageText = 64 * 1024;

/// The text an entry holds: endpoint, types (namespace URI and local
/// name), scopes and XAddrs.
std::size_t text_size(const Entry& entry);

/// Parses one datagram. kNone with `out` filled, or the reason it is dropped.
Drop parse(const char* data, std::size_t len, Message* out);

/// A fresh random UUID URN ("urn:uuid:<v4 uuid>") from getrandom.
std::string new_message_id();

/// The Probe for `types` (known namespaces under their customary prefixes
/// tds, dn, wsdp) and `scopes` (none: no Scopes element).
std::string build_probe(const std::string& message_id, const std::vector<WsdQName>& types,
                        const std::vector<std::string>& scopes);

/// %XX decoding (a malformed escape is kept as it is).
std::string url_decode(const std::string& text);

/// Fills the device fields that come from the entry: scopes parsed into
/// name, hardware and location, the manufacturer, and XAddrs whose host is
/// 0.0.0.0 or link-local rewritten to `from_host` (an IPv4 address, or an
/// IPv6 address with its zone). An XAddr URL whose host is no host text
/// (net::is_host_text), or that net::parse_url refuses, is left out.
void fill_device(const Entry& entry, const std::string& from_host, WsdDevice* device);

}  // namespace wsd
}  // namespace nvrkit

#endif
