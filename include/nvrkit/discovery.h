// WS-Discovery: finding cameras (and other devices) by SOAP-over-UDP probes,
// multicast on each interface and directed at addresses across routers, and
// listening for their Hello and Bye announcements.
//
// Messages are parsed with pugixml, a real XML parser. It has no DTD
// processing at all: it never loads external entities and never expands
// entities a document declares, so a datagram cannot make it fetch files or
// blow up in memory; a datagram that carries a document type declaration is
// dropped outright.
#ifndef NVRKIT_DISCOVERY_H
#define NVRKIT_DISCOVERY_H

#include <cstddef>
#include <string>
#include <vector>

#include "nvrkit/export.h"

/// A qualified name: namespace URI and local name.
struct WsdQName {
  std::string ns;
  std::string local;
  bool operator==(const WsdQName& o) const { return ns == o.ns && local == o.local; }
};

/// The ONVIF device types a probe carries when the caller names none:
/// {http://www.onvif.org/ver10/device/wsdl}Device and
/// {http://www.onvif.org/ver10/network/wsdl}NetworkVideoTransmitter.
NVRKIT_API std::vector<WsdQName> wsd_onvif_types();

/// Parses Clark notation, "{namespace-URI}LocalName", into `out`. False (and
/// `out` untouched) when the braces are missing, either part is empty, or
/// the local name is not an XML name without a colon.
NVRKIT_API bool wsd_parse_clark(const std::string& text, WsdQName* out);

/// What a probe or a listen found about one device.
struct WsdDevice {
  /// EndpointReference address, e.g. "urn:uuid:..."; the key wsd_probe's
  /// results are deduplicated by (wsd_probe_report's: with `from`).
  std::string endpoint;
  /// Transport addresses, as URLs. A host of 0.0.0.0, 169.254.x.x or an
  /// IPv6 link-local address (with or without the device's own zone, "%25"
  /// or '%') is replaced by the address the answer came from. An IPv6 host
  /// is in brackets, its zone (this host's interface) written as a URL
  /// writes it, "%25" and the name (RFC 6874):
  /// "http://[fe80::1%25eth1]:8080/onvif/device_service", the URL form
  /// the library reads a zone in. A URL whose host holds a byte outside
  /// the host grammar (nvrkit_is_host_text) is left out.
  std::vector<std::string> xaddrs;
  /// The types it announced, resolved to namespace URI and local name.
  std::vector<WsdQName> types;
  /// Every scope URI as sent.
  std::vector<std::string> scopes;
  /// URL-decoded from the onvif://www.onvif.org/name/, hardware/ and
  /// location/ scopes (empty when absent).
  std::string name;
  std::string hardware;
  std::string location;
  /// The manufacturer code CDeviceInformation::SetManufacturerName gives
  /// the name scope, or failing that the hardware scope; 0 when neither is
  /// recognised. `manufacturer` is the name it recognised.
  int manufacturer_id = 0;
  std::string manufacturer;
  unsigned metadata_version = 0;
  /// Interface the answer arrived on, and the sender's address ("10.0.0.5",
  /// "fe80::1%eth1").
  std::string interface_name;
  std::string from;
};

/// Datagrams that were dropped, by reason, and duplicates that were merged.
struct WsdDropCounts {
  unsigned oversized = 0;  ///< over 64 KiB
  unsigned malformed = 0;  ///< not well-formed XML, or no SOAP envelope with the parts needed
  unsigned hostile = 0;  ///< a document type declaration, or more items or longer texts than any device sends
  unsigned unexpected = 0;        ///< a well-formed message of another kind (a Probe, a Resolve, ...)
  unsigned wrong_relates_to = 0;  ///< a match whose RelatesTo names no probe sent from that socket
  unsigned unprobed_sender = 0;   ///< a match to a directed probe from an address that was not probed
  unsigned off_link = 0;          ///< from an address outside the receiving interface's link
  unsigned duplicates = 0;        ///< a further answer for an endpoint already found (not a drop)
};

/// Largest datagram the discovery reads; longer ones are dropped as oversized.
constexpr std::size_t kWsdMaxDatagram = 64 * 1024;
/// Directed probes leave at most this many per second.
constexpr int kWsdDirectedPerSecond = 100;
/// Most addresses a call may probe directly (a /20 subnet, say).
constexpr std::size_t kWsdMaxDirected = 4096;

struct WsdProbeOptions {
  /// Interfaces to probe by multicast; empty: every interface that is up,
  /// not loopback, multicast-capable and holds an IPv4 address or, with
  /// `ipv6`, an IPv6 link-local address (an IPv6-only link is probed on
  /// FF02::C alone).
  std::vector<std::string> interfaces;
  /// False: directed probes only.
  bool multicast = true;
  /// Also probe FF02::C on those interfaces that hold an IPv6 link-local address.
  bool ipv6 = true;
  /// Types to probe for; empty: wsd_onvif_types().
  std::vector<WsdQName> types;
  /// Scope URIs to probe for; empty: the probe carries no Scopes.
  std::vector<std::string> scopes;
  /// Addresses to probe directly, at kWsdDirectedPerSecond: unicast IPv4
  /// addresses, IPv4 CIDR subnets ("10.2.0.0/24": every host address in
  /// it), and IPv6 addresses, bare or in brackets, a link-local one with its
  /// zone ("fe80::1%eth1", or the interface's index). IPv6 subnets are not
  /// expanded.
  std::vector<std::string> directed;
  /// Answers are collected for this long after the last probe left.
  int timeout_ms = 3000;
  /// Destination port (3702, the WS-Discovery port; another for tests).
  int port = 3702;
};

struct WsdProbeResult {
  /// One entry per endpoint, in the order first heard.
  std::vector<WsdDevice> devices;
  WsdDropCounts dropped;
  /// Interfaces a multicast probe went out on ("eth1", "eth1/ipv6").
  std::vector<std::string> probed_interfaces;
  /// Probe datagrams sent (each multicast probe is sent twice with the same
  /// MessageID, as the protocol repeats over UDP).
  unsigned probes_sent = 0;
  /// Why the call failed; empty on success.
  std::string error;
};

/// Probes for devices and collects their ProbeMatches until `timeout_ms`
/// after the last probe left. Every probe carries a fresh random UUID as
/// MessageID; a match counts only when its RelatesTo names the probe sent
/// from the socket it arrived on. Multicast probes go to
/// 239.255.255.250 (and FF02::C) with TTL / hop limit 1, one socket per
/// interface; their answers count only from an address on that interface's
/// link. Directed answers count only from the address probed (a link-local
/// one: from that address on its zone's link). Results are
/// deduplicated by endpoint address: the first answer for an endpoint is
/// listed, and a later one is merged (counted in `duplicates`). When that
/// later answer came from another sender address, the two are in conflict:
/// anyone on the link can answer first with a camera's EndpointReference
/// and its own XAddrs. Each conflict is logged in one line, and
/// wsd_probe_report lists both answers, marked. Answers past the caps
/// (kWsdMaxPerSender from one address, kWsdMaxResults in all) are dropped,
/// with one log line that counts them. Blocks for the whole time-out.
/// False with `error` set when the options are unusable (an unknown
/// interface, a bad address or subnet, a link-local address without a zone,
/// more than kWsdMaxDirected addresses, nothing to probe) or no probe could
/// be sent; true otherwise, with or without devices.
NVRKIT_API bool wsd_probe(const WsdProbeOptions& options, WsdProbeResult* result);

/// One Hello or Bye heard while listening.
struct WsdAnnouncement {
  bool hello = true;  ///< false: Bye
  WsdDevice device;
};

struct WsdListenResult {
  /// In arrival order; a repeated announcement (same MessageID) appears once.
  std::vector<WsdAnnouncement> announcements;
  WsdDropCounts dropped;
  std::vector<std::string> interfaces;
  std::string error;
};

/// Listens for `listen_ms` milliseconds on UDP `port` (3702) for Hello and
/// Bye announcements to 239.255.255.250 (and FF02::C when `ipv6`) on the
/// named interfaces, or on every usable one when `interfaces` is empty (as
/// for WsdProbeOptions::interfaces).
/// Announcements from addresses outside the arrival interface's link are
/// dropped as off_link. An endpoint announced from more than one sender
/// address is in conflict: each conflict is logged in one line, and
/// wsd_listen_report marks the announcements. Announcements past the caps
/// (kWsdMaxPerSender from one address, kWsdMaxResults in all) are dropped,
/// with one log line that counts them. False with `error` when the port or
/// groups cannot be used.
NVRKIT_API bool wsd_listen(int listen_ms, const std::vector<std::string>& interfaces, bool ipv6, int port,
                           WsdListenResult* result);

/// Most results one probe or one listen keeps, from all senders together:
/// devices for a probe, announcements for a listen. Each entry a message
/// carries is held to 16 KiB of text (and a message to 64 KiB), so a call's
/// results stay within a few tens of MiB however many hosts answer.
constexpr std::size_t kWsdMaxResults = 1024;
/// Most results one probe or one listen keeps from one sender address. A
/// camera answers a probe with one device, and announces itself when it
/// starts, stops or changes; a sender past this is flooding.
constexpr std::size_t kWsdMaxPerSender = 16;

/// What one sender address gave one probe or listen.
struct WsdSenderCount {
  std::string from;       ///< as WsdDevice::from
  unsigned kept = 0;      ///< its results that were kept
  unsigned over_cap = 0;  ///< its results dropped past kWsdMaxPerSender or kWsdMaxResults
};

/// Results dropped because a cap was reached, each counted once.
struct WsdCapCounts {
  unsigned per_sender = 0;  ///< its sender already had kWsdMaxPerSender results kept
  unsigned total = 0;       ///< otherwise: the call already had kWsdMaxResults results kept
};

/// One device a probe found, as an answer from one sender address.
struct WsdFoundDevice {
  WsdDevice device;
  /// True when the same report holds the same endpoint from another sender
  /// address (WsdDevice::from): at most one of them is the device. A camera
  /// that answers both the IPv4 and the IPv6 probe shows the same way;
  /// compare the entries' XAddrs and interfaces.
  bool conflict = false;
};

struct WsdProbeReport {
  /// One entry per distinct pair of endpoint and sender address, in the
  /// order first heard; at most kWsdMaxPerSender per sender and
  /// kWsdMaxResults in all.
  std::vector<WsdFoundDevice> devices;
  /// As for wsd_probe, except that `duplicates` counts further answers for
  /// a pair already listed.
  WsdDropCounts dropped;
  /// Answers dropped past the caps.
  WsdCapCounts over_cap;
  /// Every sender address with an answer kept, in the order first heard;
  /// answers from other senders after the total cap count only in
  /// `over_cap.total`.
  std::vector<WsdSenderCount> senders;
  /// The endpoints in conflict, each once, in the order the conflict arose.
  std::vector<std::string> conflicts;
  /// As in WsdProbeResult.
  std::vector<std::string> probed_interfaces;
  unsigned probes_sent = 0;
  std::string error;
};

/// wsd_probe, keeping every distinct answer: the same probes, the same
/// checks of each answer and the same result (true, or false with `error`),
/// with the devices kept per pair of endpoint and sender address and those
/// that share an endpoint marked `conflict`. Logs each conflict in one line,
/// as wsd_probe does. Blocks for the whole time-out.
NVRKIT_API bool wsd_probe_report(const WsdProbeOptions& options, WsdProbeReport* report);

/// One Hello or Bye heard while listening, with its conflict mark.
struct WsdHeardAnnouncement {
  bool hello = true;  ///< false: Bye
  /// True when the same report holds an announcement of the same endpoint
  /// from another sender address.
  bool conflict = false;
  WsdDevice device;
};

struct WsdListenReport {
  /// In arrival order; an announcement repeated by its sender (same
  /// MessageID from the same address) appears once; at most
  /// kWsdMaxPerSender per sender and kWsdMaxResults in all.
  std::vector<WsdHeardAnnouncement> announcements;
  /// As for wsd_listen, except that `duplicates` counts repeats by the same
  /// sender.
  WsdDropCounts dropped;
  WsdCapCounts over_cap;
  /// As in WsdProbeReport.
  std::vector<WsdSenderCount> senders;
  std::vector<std::string> conflicts;
  std::vector<std::string> interfaces;
  std::string error;
};

/// wsd_listen, keeping every distinct announcement and marking conflicts:
/// the same sockets, checks and result. Logs each conflict in one line, as
/// wsd_listen does. Blocks for `listen_ms`.
NVRKIT_API bool wsd_listen_report(int listen_ms, const std::vector<std::string>& interfaces, bool ipv6,
                                  int port, WsdListenReport* report);

#endif
