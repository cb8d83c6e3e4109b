#include "nvrkit/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "net/address.h"
#include "netdiag/wsd_message.h"

namespace {

using nvrkit::Deadline;
namespace wsd = nvrkit::wsd;

constexpr int kRepeatAfterMs = 100;  // the second copy of each multicast probe
constexpr int kReceiveBuffer = 1 << 20;

struct Interface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
  bool has_v4 = false;
  in_addr v4{}, v4_mask{};
  bool has_v6_link_local = false;
  in6_addr v6_link_local{};
  std::vector<std::pair<in6_addr, in6_addr>> v6;  // address, mask
};

std::map<std::string, Interface> list_interfaces() {
  std::map<std::string, Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& i = out[a->ifa_name];
    i.name = a->ifa_name;
    i.flags = a->ifa_flags;
    if (i.index == 0) i.index = if_nametoindex(a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET && !i.has_v4) {
      i.has_v4 = true;
      i.v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      if (a->ifa_netmask) i.v4_mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      in6_addr addr = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      in6_addr mask{};
      if (a->ifa_netmask) mask = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr;
      i.v6.emplace_back(addr, mask);
      if (IN6_IS_ADDR_LINKLOCAL(&addr) && !i.has_v6_link_local) {
        i.has_v6_link_local = true;
        i.v6_link_local = addr;
      }
    }
  }
  freeifaddrs(list);
  return out;
}

// An interface a call uses when none is named: up, multicast-capable, not
// loopback, and holding an IPv4 address or, with `ipv6`, an IPv6 link-local
// one (a link may carry IPv6 alone).
bool usable(const Interface& i, bool ipv6) {
  return (i.flags & IFF_UP) && (i.flags & IFF_MULTICAST) && !(i.flags & IFF_LOOPBACK) &&
         (i.has_v4 || (ipv6 && i.has_v6_link_local));
}

// Picks the interfaces named, or every usable one. False with `error` for
// an unknown or down interface.
bool choose_interfaces(const std::vector<std::string>& names, bool ipv6, std::vector<Interface>* chosen,
                       std::string* error) {
  std::map<std::string, Interface> all = list_interfaces();
  if (names.empty()) {
    for (const auto& entry : all)
      if (usable(entry.second, ipv6)) chosen->push_back(entry.second);
    return true;
  }
  for (const std::string& name : names) {
    auto found = all.find(name);
    if (found == all.end() || found->second.index == 0) {
      *error = "no interface " + nvrkit::peer_text(name.c_str());
      return false;
    }
    if (!(found->second.flags & IFF_UP)) {
      *error = "interface " + name + " is down";
      return false;
    }
    chosen->push_back(found->second);
  }
  return true;
}

bool on_link_v4(const Interface& i, in_addr from) {
  return i.has_v4 && (from.s_addr & i.v4_mask.s_addr) == (i.v4.s_addr & i.v4_mask.s_addr);
}

bool on_link_v6(const Interface& i, const sockaddr_in6& from) {
  if (IN6_IS_ADDR_LINKLOCAL(&from.sin6_addr)) return from.sin6_scope_id == i.index;
  for (const auto& [addr, mask] : i.v6) {
    bool same = true;
    for (int b = 0; b < 16; ++b)
      if ((from.sin6_addr.s6_addr[b] & mask.s6_addr[b]) != (addr.s6_addr[b] & mask.s6_addr[b])) same = false;
    if (same && !IN6_IS_ADDR_LINKLOCAL(&addr)) return true;
  }
  return false;
}

std::string address_text(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
  if (from.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
  } else if (from.ss_family == AF_INET6) {
    const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, INET6_ADDRSTRLEN);
    char name[IF_NAMESIZE];
    if (s6->sin6_scope_id != 0 && if_indextoname(s6->sin6_scope_id, name) != nullptr) {
      std::strcat(text, "%");
      std::strcat(text, name);
    }
  }
  return text;
}

// A socket for one interface's multicast probe, or for the directed ones
// (`iface` null), or the listener.
struct Socket {
  int fd = -1;
  int family = AF_INET;
  const Interface* iface = nullptr;  // multicast: the interface probed
  bool directed = false;
  std::string message_id;
  std::string probe;
  sockaddr_storage to{};
  socklen_t to_len = 0;
};

int open_udp(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = kReceiveBuffer;
  // Many answers arrive at once; root may pass the system's ceiling.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int on = 1;
  if (family == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  return fd;
}

void bind_device(int fd, const std::string& name) {
  // Best effort: the source address and the multicast interface already
  // pick the interface; the binding also keeps replies routed elsewhere out.
  setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size()));
}

bool open_multicast_v4(const Interface& i, int port, Socket* s) {
  s->fd = open_udp(AF_INET);
  if (s->fd < 0) return false;
  bind_device(s->fd, i.name);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = i.v4;
  ip_mreqn mreq{};
  mreq.imr_ifindex = static_cast<int>(i.index);
  mreq.imr_address = i.v4;
  unsigned char ttl = 1;
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0 ||
      setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    close(s->fd);
    s->fd = -1;
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  std::memcpy(&s->to, &to, sizeof to);
  s->to_len = sizeof to;
  s->family = AF_INET;
  s->iface = &i;
  return true;
}

bool open_multicast_v6(const Interface& i, int port, Socket* s) {
  s->fd = open_udp(AF_INET6);
  if (s->fd < 0) return false;
  bind_device(s->fd, i.name);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = i.v6_link_local;
  local.sin6_scope_id = i.index;
  int index = static_cast<int>(i.index);
  int hops = 1;
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(s->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
      setsockopt(s->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
    close(s->fd);
    s->fd = -1;
    return false;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, "ff02::c", &to.sin6_addr);
  to.sin6_scope_id = i.index;
  std::memcpy(&s->to, &to, sizeof to);
  s->to_len = sizeof to;
  s->family = AF_INET6;
  s->iface = &i;
  return true;
}

// The key a directed target and the answers from it share: the address as
// text, with its zone when it is link-local (elsewhere a zone picks no link
// and an answer carries none).
std::string directed_key(const nvrkit::net::Address& a) {
  bool zone = false;
  if (a.family() == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr;
    zone = IN6_IS_ADDR_LINKLOCAL(&v6);
  }
  return nvrkit::net::address_text(a, zone ? nvrkit::net::kTextZone : nvrkit::net::kTextPlain);
}

// Expands the directed targets: IPv4 addresses and CIDR subnets (every host
// address; a /31 or /32 is taken whole), and IPv6 literals, bare or in
// brackets, a link-local one with its zone. False with `error` when one is
// none of these or the whole passes kWsdMaxDirected.
bool expand_targets(const std::vector<std::string>& targets, std::vector<nvrkit::net::Address>* out,
                    std::string* error) {
  std::set<std::string> seen;
  auto add = [&](const nvrkit::net::Address& a) {
    if (seen.insert(directed_key(a)).second) out->push_back(a);
    if (out->size() <= kWsdMaxDirected) return true;
    *error = "more than " + std::to_string(kWsdMaxDirected) + " addresses to probe";
    return false;
  };
  for (const std::string& target : targets) {
    size_t slash = target.find('/');
    std::string host = target.substr(0, slash);
    in_addr base{};
    if (inet_pton(AF_INET, host.c_str(), &base) != 1) {
      nvrkit::net::Address v6;
      if (slash != std::string::npos || !nvrkit::net::parse_literal(target.c_str(), 0, &v6) ||
          v6.family() != AF_INET6) {
        *error = "not an IPv4 address or subnet, nor an IPv6 address: " + nvrkit::peer_text(target.c_str());
        return false;
      }
      const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(&v6.ss);
      if (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr) && s6->sin6_scope_id == 0) {
        *error = "a link-local address needs its zone (fe80::1%eth0): " + nvrkit::peer_text(target.c_str());
        return false;
      }
      if (!add(v6)) return false;
      continue;
    }
    uint32_t first = ntohl(base.s_addr), last = first;
    if (slash != std::string::npos) {
      const std::string bits_text = target.substr(slash + 1);
      char* end = nullptr;
      long bits = std::strtol(bits_text.c_str(), &end, 10);
      if (bits_text.empty() || *end != '\0' || bits < 0 || bits > 32) {
        *error = "bad prefix length in " + nvrkit::peer_text(target.c_str());
        return false;
      }
      uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
      first &= mask;
      last = first | ~mask;
      if (bits < 31) {
        ++first;  // network and broadcast addresses hold no device
        --last;
      }
      if (static_cast<uint64_t>(last) - first + 1 > kWsdMaxDirected) {
        *error = target + " holds more than " + std::to_string(kWsdMaxDirected) + " addresses";
        return false;
      }
    }
    for (uint64_t a = first; a <= last; ++a) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(static_cast<uint32_t>(a));
      nvrkit::net::Address v4;
      nvrkit::net::address_from(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, &v4);
      if (!add(v4)) return false;
    }
  }
  return true;
}

bool valid_local_name(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok =
        std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && (std::isdigit(c) || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// One received datagram: bytes, sender, arrival interface. False when
// nothing was read; `oversized` when it passed kWsdMaxDatagram.
struct Datagram {
  std::vector<char> data = std::vector<char>(kWsdMaxDatagram + 1);
  size_t len = 0;
  bool oversized = false;
  sockaddr_storage from{};
  unsigned arrival_index = 0;
};

bool receive(int fd, Datagram* d) {
  iovec iov{d->data.data(), d->data.size()};
  char control[256];
  msghdr msg{};
  msg.msg_name = &d->from;
  msg.msg_namelen = sizeof d->from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return false;
  d->oversized = static_cast<size_t>(n) > kWsdMaxDatagram;
  d->len = d->oversized ? 0 : static_cast<size_t>(n);
  d->arrival_index = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d->arrival_index = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d->arrival_index = info.ipi6_ifindex;
    }
  }
  return true;
}

void count(WsdDropCounts* dropped, wsd::Drop why) {
  switch (why) {
    case wsd::Drop::kOversized:
      ++dropped->oversized;
      break;
    case wsd::Drop::kMalformed:
      ++dropped->malformed;
      break;
    case wsd::Drop::kHostile:
      ++dropped->hostile;
      break;
    case wsd::Drop::kUnexpected:
      ++dropped->unexpected;
      break;
    case wsd::Drop::kNone:
      break;
  }
}

const char* drop_name(wsd::Drop why) {
  switch (why) {
    case wsd::Drop::kOversized:
      return "oversized";
    case wsd::Drop::kMalformed:
      return "malformed";
    case wsd::Drop::kHostile:
      return "hostile";
    case wsd::Drop::kUnexpected:
      return "unexpected message";
    case wsd::Drop::kNone:
      break;
  }
  return "";
}

// Parses a datagram, counting and logging the reason it is dropped.
bool parse_datagram(const Datagram& d, wsd::Message* msg, WsdDropCounts* dropped) {
  wsd::Drop why = d.oversized ? wsd::Drop::kOversized : wsd::parse(d.data.data(), d.len, msg);
  if (why == wsd::Drop::kNone) return true;
  count(dropped, why);
  log_Debug("ws-discovery: datagram from %s dropped: %s", address_text(d.from).c_str(), drop_name(why));
  return false;
}

std::string host_of(const sockaddr_storage& from) { return address_text(from); }

// The results of one probe or listen under the caps, with who sent them and
// which endpoints came from more than one sender address. Every container
// here grows only with a kept result, so a flood of answers costs counts,
// not memory.
class Collector {
 public:
  // `verb` for the log: "answered" or "announced".
  explicit Collector(const char* verb) : verb_(verb) {}

  // Counts a result for `endpoint` from `from` against the caps. True: the
  // caller keeps it, as result number kept() - 1.
  bool admit(const std::string& from, const std::string& endpoint) {
    auto sender = sender_index_.find(from);
    if (sender != sender_index_.end() && senders_[sender->second].kept >= kWsdMaxPerSender) {
      ++over_cap_.per_sender;
      ++senders_[sender->second].over_cap;
      return false;
    }
    if (conflict_.size() >= kWsdMaxResults) {
      ++over_cap_.total;
      if (sender != sender_index_.end()) ++senders_[sender->second].over_cap;
      return false;
    }
    if (sender == sender_index_.end()) {
      sender = sender_index_.emplace(from, senders_.size()).first;
      senders_.push_back(WsdSenderCount{from, 0, 0});
    }
    ++senders_[sender->second].kept;
    const size_t index = conflict_.size();
    conflict_.push_back(false);
    Endpoint& e = endpoints_[endpoint];
    e.results.push_back(index);
    if (e.senders.empty()) e.first_from = from;
    if (e.senders.insert(from).second && e.senders.size() > 1) {
      // Anyone on the link can answer with a camera's EndpointReference and
      // its own XAddrs; at most one of the senders is the device.
      log_Console("ws-discovery: endpoint %s %s from %s, and before from %s: in conflict",
                  nvrkit::peer_text(endpoint.c_str()).c_str(), verb_, from.c_str(), e.first_from.c_str());
      if (e.senders.size() == 2) {
        conflicts_.push_back(endpoint);
        for (size_t i : e.results) conflict_[i] = true;
      }
    }
    if (e.senders.size() > 1) conflict_[index] = true;
    return true;
  }

  size_t kept() const { return conflict_.size(); }
  bool conflict(size_t index) const { return conflict_[index]; }

  // Hands over the counts, and logs the caps' drops in one line.
  void finish(WsdCapCounts* over_cap, std::vector<WsdSenderCount>* senders,
              std::vector<std::string>* conflicts) {
    if (over_cap_.per_sender + over_cap_.total > 0)
      log_Console(
          "ws-discovery: %u results dropped past the caps: %u from senders past %zu each, %u past %zu in all",
          over_cap_.per_sender + over_cap_.total, over_cap_.per_sender, kWsdMaxPerSender, over_cap_.total,
          kWsdMaxResults);
    *over_cap = over_cap_;
    *senders = std::move(senders_);
    *conflicts = std::move(conflicts_);
  }

 private:
  struct Endpoint {
    std::string first_from;
    std::set<std::string> senders;
    std::vector<size_t> results;
  };
  const char* verb_;
  std::map<std::string, size_t> sender_index_;
  std::vector<WsdSenderCount> senders_;
  std::map<std::string, Endpoint> endpoints_;
  std::vector<bool> conflict_;  // one per kept result
  std::vector<std::string> conflicts_;
  WsdCapCounts over_cap_;
};

}  // namespace

std::vector<WsdQName> wsd_onvif_types() {
  return {WsdQName{wsd::kOnvifDeviceNs, "Device"}, WsdQName{wsd::kOnvifNetworkNs, "NetworkVideoTransmitter"}};
}

bool wsd_parse_clark(const std::string& text, WsdQName* out) {
  if (text.size() < 4 || text[0] != '{') return false;
  size_t close = text.find('}');
  if (close == std::string::npos || close == 1) return false;
  std::string local = text.substr(close + 1);
  if (!valid_local_name(local)) return false;
  out->ns = text.substr(1, close - 1);
  out->local = local;
  return true;
}

bool wsd_probe_report(const WsdProbeOptions& options, WsdProbeReport* result) {
  *result = WsdProbeReport();
  if (options.port <= 0 || options.port > 65535) {
    result->error = "bad port";
    return false;
  }
  const std::vector<WsdQName> types = options.types.empty() ? wsd_onvif_types() : options.types;
  for (const WsdQName& t : types)
    if (t.ns.empty() || !valid_local_name(t.local)) {
      result->error = "bad type name " + nvrkit::peer_text(t.local.c_str());
      return false;
    }
  std::vector<Interface> interfaces;
  if (options.multicast && !choose_interfaces(options.interfaces, options.ipv6, &interfaces, &result->error))
    return false;
  std::vector<nvrkit::net::Address> targets;
  if (!expand_targets(options.directed, &targets, &result->error)) return false;

  std::vector<Socket> sockets;
  for (const Interface& i : interfaces) {
    Socket s;
    if (i.has_v4 && open_multicast_v4(i, options.port, &s)) {
      sockets.push_back(s);
      result->probed_interfaces.push_back(i.name);
    } else if (i.has_v4) {
      log_Debug("ws-discovery: no multicast socket on %s, errno=%d", i.name.c_str(), errno);
    }
    Socket s6;
    if (options.ipv6 && i.has_v6_link_local && open_multicast_v6(i, options.port, &s6)) {
      sockets.push_back(s6);
      result->probed_interfaces.push_back(i.name + "/ipv6");
    }
  }
  std::map<std::string, std::string> directed_ids;  // directed_key of a target -> MessageID of its probe
  // One directed socket per family the targets hold: [0] IPv4, [1] IPv6.
  Socket directed[2];
  for (const nvrkit::net::Address& t : targets) {
    Socket& d = directed[t.family() == AF_INET ? 0 : 1];
    if (d.fd < 0) {
      d.fd = open_udp(t.family());
      d.family = t.family();
      d.directed = true;
      if (d.fd < 0) {
        result->error = std::string("cannot open a socket: ") + strerror(errno);
        for (Socket& s : sockets) close(s.fd);
        for (Socket& other : directed)
          if (other.fd >= 0) close(other.fd);
        return false;
      }
    }
    directed_ids[directed_key(t)] = wsd::new_message_id();
  }
  if (sockets.empty() && targets.empty()) {
    result->error = "nothing to probe: no usable interface and no address";
    return false;
  }
  for (Socket& s : sockets) {
    s.message_id = wsd::new_message_id();
    s.probe = wsd::build_probe(s.message_id, types, options.scopes);
  }

  const int64_t start = Deadline::now_ms();
  const int64_t last_send =
      start + std::max<int64_t>(sockets.empty() ? 0 : kRepeatAfterMs,
                                targets.empty() ? 0 : (targets.size() - 1) * 1000 / kWsdDirectedPerSecond);
  const Deadline deadline = Deadline::after_ms(last_send - start + std::max(0, options.timeout_ms));
  bool any_sent = false;
  auto send_multicast = [&] {
    for (Socket& s : sockets) {
      if (sendto(s.fd, s.probe.data(), s.probe.size(), 0, reinterpret_cast<sockaddr*>(&s.to), s.to_len) ==
          static_cast<ssize_t>(s.probe.size())) {
        ++result->probes_sent;
        any_sent = true;
      } else {
        log_Debug("ws-discovery: probe on %s not sent, errno=%d", s.iface->name.c_str(), errno);
      }
    }
  };
  send_multicast();
  bool repeated = sockets.empty();
  size_t next_target = 0;

  Collector collector("answered");
  std::set<std::pair<std::string, std::string>> pairs;  // endpoint, sender: each kept once
  Datagram d;
  std::vector<pollfd> fds;
  std::vector<Socket*> polled;  // the socket of each entry in fds
  for (Socket& s : sockets) polled.push_back(&s);
  for (Socket& s : directed)
    if (s.fd >= 0) polled.push_back(&s);
  for (const Socket* s : polled) fds.push_back(pollfd{s->fd, POLLIN, 0});

  for (;;) {
    const int64_t now = Deadline::now_ms();
    if (!repeated && now >= start + kRepeatAfterMs) {
      send_multicast();
      repeated = true;
    }
    while (next_target < targets.size() &&
           now >= start + static_cast<int64_t>(next_target) * 1000 / kWsdDirectedPerSecond) {
      nvrkit::net::Address to = targets[next_target];
      to.set_port(options.port);
      const Socket& via = directed[to.family() == AF_INET ? 0 : 1];
      std::string probe = wsd::build_probe(directed_ids[directed_key(to)], types, options.scopes);
      if (sendto(via.fd, probe.data(), probe.size(), 0, to.sa(), to.len) ==
          static_cast<ssize_t>(probe.size())) {
        ++result->probes_sent;
        any_sent = true;
      }
      ++next_target;
    }
    if (deadline.passed()) break;
    int64_t wait = deadline.remaining_ms();
    if (!repeated) wait = std::min<int64_t>(wait, start + kRepeatAfterMs - now);
    if (next_target < targets.size())
      wait = std::min<int64_t>(
          wait, start + static_cast<int64_t>(next_target) * 1000 / kWsdDirectedPerSecond - now);
    if (wait < 0) wait = 0;
    int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      Socket& s = *polled[k];
      // Drain what is queued, a bounded number at a time so no socket starves.
      for (int burst = 0; burst < 64 && receive(s.fd, &d); ++burst) {
        wsd::Message msg;
        if (!parse_datagram(d, &msg, &result->dropped)) continue;
        if (msg.kind != wsd::Kind::kProbeMatches) {
          ++result->dropped.unexpected;
          continue;
        }
        std::string iface_name;
        if (s.directed) {
          nvrkit::net::Address sender;
          auto probed = directed_ids.end();
          if (nvrkit::net::address_from(reinterpret_cast<const sockaddr*>(&d.from), sizeof d.from, &sender))
            probed = directed_ids.find(directed_key(sender));
          if (probed == directed_ids.end()) {
            ++result->dropped.unprobed_sender;
            continue;
          }
          if (msg.relates_to != probed->second) {
            ++result->dropped.wrong_relates_to;
            continue;
          }
          char name[IF_NAMESIZE] = "";
          if (d.arrival_index != 0 && if_indextoname(d.arrival_index, name) != nullptr) iface_name = name;
        } else {
          bool link = d.arrival_index == 0 || d.arrival_index == s.iface->index;
          if (link && s.family == AF_INET)
            link = on_link_v4(*s.iface, reinterpret_cast<const sockaddr_in*>(&d.from)->sin_addr);
          if (link && s.family == AF_INET6)
            link = on_link_v6(*s.iface, *reinterpret_cast<const sockaddr_in6*>(&d.from));
          if (!link) {
            ++result->dropped.off_link;
            continue;
          }
          if (msg.relates_to != s.message_id) {
            ++result->dropped.wrong_relates_to;
            continue;
          }
          iface_name = s.iface->name;
        }
        const std::string from = address_text(d.from);
        for (const wsd::Entry& entry : msg.entries) {
          if (pairs.count({entry.endpoint, from}) != 0) {
            ++result->dropped.duplicates;
            continue;
          }
          if (!collector.admit(from, entry.endpoint)) continue;
          pairs.emplace(entry.endpoint, from);
          WsdFoundDevice found;
          wsd::fill_device(entry, host_of(d.from), &found.device);
          found.device.interface_name = iface_name;
          found.device.from = from;
          result->devices.push_back(std::move(found));
        }
      }
    }
  }
  for (Socket& s : sockets) close(s.fd);
  for (Socket& s : directed)
    if (s.fd >= 0) close(s.fd);
  for (size_t i = 0; i < result->devices.size(); ++i) result->devices[i].conflict = collector.conflict(i);
  collector.finish(&result->over_cap, &result->senders, &result->conflicts);
  if (!any_sent) {
    result->error = "no probe could be sent";
    return false;
  }
  return true;
}

bool wsd_probe(const WsdProbeOptions& options, WsdProbeResult* result) {
  WsdProbeReport report;
  const bool ok = wsd_probe_report(options, &report);
  *result = WsdProbeResult();
  result->dropped = report.dropped;
  // One device per endpoint, the first heard; a later sender's answer was
  // logged as a conflict when it was kept.
  std::set<std::string> listed;
  for (WsdFoundDevice& found : report.devices) {
    if (!listed.insert(found.device.endpoint).second) {
      ++result->dropped.duplicates;
      continue;
    }
    result->devices.push_back(std::move(found.device));
  }
  result->probed_interfaces = std::move(report.probed_interfaces);
  result->probes_sent = report.probes_sent;
  result->error = std::move(report.error);
  return ok;
}

namespace {

// wsd_listen_report, and the MessageID of each announcement kept.
bool listen_for_announcements(int listen_ms, const std::vector<std::string>& names, bool ipv6, int port,
                              WsdListenReport* result, std::vector<std::string>* message_ids) {
  *result = WsdListenReport();
  message_ids->clear();
  if (port <= 0 || port > 65535) {
    result->error = "bad port";
    return false;
  }
  std::vector<Interface> interfaces;
  if (!choose_interfaces(names, ipv6, &interfaces, &result->error)) return false;
  if (interfaces.empty()) {
    result->error = "no usable interface";
    return false;
  }
  const Deadline deadline = Deadline::after_ms(listen_ms);
  int fds_open[2] = {-1, -1};
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !ipv6) continue;
    int fd = open_udp(family);
    if (fd < 0) continue;
    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_storage local{};
    socklen_t len;
    if (family == AF_INET) {
      // Only the groups this socket joins, not every group the host is in.
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
      auto* l = reinterpret_cast<sockaddr_in*>(&local);
      l->sin_family = AF_INET;
      l->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *l;
    } else {
      auto* l = reinterpret_cast<sockaddr_in6*>(&local);
      l->sin6_family = AF_INET6;
      l->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *l;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
      if (family == AF_INET)
        result->error = "cannot listen on port " + std::to_string(port) + ": " + strerror(errno);
      close(fd);
      continue;
    }
    int joined = 0;
    for (const Interface& i : interfaces) {
      if (family == AF_INET && i.has_v4) {
        ip_mreqn mreq{};
        inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
        mreq.imr_ifindex = static_cast<int>(i.index);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
          ++joined;
          result->interfaces.push_back(i.name);
        }
      } else if (family == AF_INET6 && i.has_v6_link_local) {
        ipv6_mreq mreq{};
        inet_pton(AF_INET6, "ff02::c", &mreq.ipv6mr_multiaddr);
        mreq.ipv6mr_interface = i.index;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0) {
          ++joined;
          result->interfaces.push_back(i.name + "/ipv6");
        }
      }
    }
    if (joined == 0) {
      close(fd);
      continue;
    }
    fds_open[family == AF_INET ? 0 : 1] = fd;
  }
  if (fds_open[0] < 0 && fds_open[1] < 0) {
    if (result->error.empty()) result->error = "no multicast group could be joined";
    return false;
  }
  result->error.clear();
  std::vector<pollfd> fds;
  for (int fd : fds_open)
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  Collector collector("announced");
  std::set<std::pair<std::string, std::string>> seen_ids;  // sender, MessageID: each kept once
  Datagram d;
  while (!deadline.passed()) {
    int ready = poll(fds.data(), fds.size(), static_cast<int>(deadline.remaining_ms()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      for (int burst = 0; burst < 64 && receive(p.fd, &d); ++burst) {
        const Interface* arrival = nullptr;
        for (const Interface& i : interfaces)
          if (i.index == d.arrival_index) arrival = &i;
        bool link = arrival != nullptr;
        if (link && d.from.ss_family == AF_INET)
          link = on_link_v4(*arrival, reinterpret_cast<const sockaddr_in*>(&d.from)->sin_addr);
        if (link && d.from.ss_family == AF_INET6)
          link = on_link_v6(*arrival, *reinterpret_cast<const sockaddr_in6*>(&d.from));
        if (!link) {
          ++result->dropped.off_link;
          continue;
        }
        wsd::Message msg;
        if (!parse_datagram(d, &msg, &result->dropped)) continue;
        if (msg.kind != wsd::Kind::kHello && msg.kind != wsd::Kind::kBye) {
          ++result->dropped.unexpected;
          continue;
        }
        const std::string from = address_text(d.from);
        if (!msg.message_id.empty() && seen_ids.count({from, msg.message_id}) != 0) {
          ++result->dropped.duplicates;
          continue;
        }
        if (!collector.admit(from, msg.entries[0].endpoint)) continue;
        if (!msg.message_id.empty()) seen_ids.emplace(from, msg.message_id);
        WsdHeardAnnouncement a;
        a.hello = msg.kind == wsd::Kind::kHello;
        wsd::fill_device(msg.entries[0], host_of(d.from), &a.device);
        a.device.interface_name = arrival->name;
        a.device.from = from;
        result->announcements.push_back(std::move(a));
        message_ids->push_back(msg.message_id);
      }
    }
  }
  for (int fd : fds_open)
    if (fd >= 0) close(fd);
  for (size_t i = 0; i < result->announcements.size(); ++i)
    result->announcements[i].conflict = collector.conflict(i);
  collector.finish(&result->over_cap, &result->senders, &result->conflicts);
  return true;
}

}  // namespace

bool wsd_listen_report(int listen_ms, const std::vector<std::string>& interfaces, bool ipv6, int port,
                       WsdListenReport* report) {
  std::vector<std::string> message_ids;
  return listen_for_announcements(listen_ms, interfaces, ipv6, port, report, &message_ids);
}

bool wsd_listen(int listen_ms, const std::vector<std::string>& interfaces, bool ipv6, int port,
                WsdListenResult* result) {
  WsdListenReport report;
  std::vector<std::string> message_ids;
  const bool ok = listen_for_announcements(listen_ms, interfaces, ipv6, port, &report, &message_ids);
  *result = WsdListenResult();
  result->dropped = report.dropped;
  // A MessageID appears once, whoever repeated it.
  std::set<std::string> seen;
  for (size_t i = 0; i < report.announcements.size(); ++i) {
    if (!message_ids[i].empty() && !seen.insert(message_ids[i]).second) {
      ++result->dropped.duplicates;
      continue;
    }
    WsdHeardAnnouncement& heard = report.announcements[i];
    result->announcements.push_back(WsdAnnouncement{heard.hello, std::move(heard.device)});
  }
  result->interfaces = std::move(report.interfaces);
  result->error = std::move(report.error);
  return ok;
}
