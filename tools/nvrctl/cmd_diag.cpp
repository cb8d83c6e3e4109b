// nvrctl ping, nics, nic, mac, eeprom-mac, discover (broadcast, or
// WS-Discovery with --onvif): the recorder's view of its own network and of
// the cameras on it.
#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nvrkit/async_socket.h>
#include <nvrkit/discovery.h>
#include <nvrkit/mac_lookup.h>
#include <nvrkit/nic_info.h>
#include <nvrkit/ping.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "common.h"

namespace nvrctl {
namespace {

bool dotted(const std::string& text, in_addr* addr) { return inet_pton(AF_INET, text.c_str(), addr) == 1; }

const char* const kPingTakes =
    "ping takes a dotted IPv4 address or an IPv6 address (a link-local one with its zone, fe80::1%eth0, or "
    "-i), not ";

int run_ping(const Globals& g, const std::string& address, int timeout_ms, const std::string& iface) {
  in_addr addr{};
  // A host name is never looked up: only an address can be pinged. An IPv6
  // literal is judged by the library, which refuses it with EINVAL.
  if (!dotted(address, &addr) && address.find(':') == std::string::npos)
    return fail(kUsage, kPingTakes + printable(address));
  // The library sends unbound when the binding fails: a name that is no
  // interface (or one that is down) is refused here first.
  if (int bad = check_interface(iface); bad != kOk) return bad;
  auto ifc = c_text(iface);
  double start = now_ms();
  errno = 0;
  bool answered = ping(address.c_str(), timeout_ms, iface.empty() ? nullptr : ifc.data());
  const int err = errno;
  if (!answered && err == EINVAL) return fail(kUsage, kPingTakes + printable(address));
  double ms = now_ms() - start;
  // Without CAP_NET_RAW the library falls back to the ICMP datagram socket;
  // only when that is refused too is there no test at all, a different
  // outcome from "no answer".
  const bool not_permitted = !answered && err == EPERM;
  const int code = answered ? kOk : not_permitted ? kNotPermitted : kUnreachable;
  const std::string message =
      not_permitted ? "ping needs CAP_NET_RAW (or root), or this user's group in net.ipv4.ping_group_range "
                      "(sysctl net.ipv4.ping_group_range)"
                    : address + " did not answer within " + std::to_string(timeout_ms) + " ms";
  if (g.json) {
    std::cout << "{\"address\":" << json_quote(address) << ",\"answered\":" << (answered ? "true" : "false");
    std::cout << ",\"ms\":" << ms_text(ms);
    // A failure's "error" is the exit code's name ("not permitted", "unreachable").
    if (code != kOk) std::cout << json_failure_fields(code, message);
    std::cout << "}\n";
  } else if (!not_permitted) {
    std::cout << address << (answered ? " answered" : " did not answer") << " (" << ms_text(ms) << " ms)\n";
  }
  if (not_permitted) return fail(kNotPermitted, message);
  return code;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void print_nic(const Globals& g, const NIC_INFO& info, bool first) {
  // MAC addresses in lower case, as ip(8) and the kernel write them.
  const std::string mac = lower(info.mac);
  if (g.json) {
    std::cout << (first ? "" : ",") << "{\"name\":" << json_quote(info.name) << ",\"mac\":" << json_quote(mac)
              << ",\"ip\":" << json_quote(info.ip) << ",\"netmask\":" << json_quote(info.netmask)
              << ",\"gateway\":" << json_quote(info.gateway)
              << ",\"broadcast\":" << json_quote(info.broadcast)
              << ",\"dstaddr\":" << json_quote(info.dstaddr) << "}";
  } else {
    std::printf("%-12s mac %-17s ip %-15s mask %-15s gw %-15s bcast %s\n", info.name, mac.c_str(), info.ip,
                info.netmask, info.gateway, info.broadcast);
  }
}

// One link as the kernel's routing netlink reports it.
struct Link {
  int index = 0;
  std::string name;
  std::string state = "UNKNOWN";
  unsigned mtu = 0;
  std::string mac;
  std::vector<std::string> addresses;  // "addr/prefix", IPv4 then IPv6 as the kernel lists them
};

const char* operstate_name(unsigned state) {
  static const char* const names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                      "TESTING", "DORMANT",    "UP"};
  return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

// Sends one dump request and hands every message of the answer to `take`.
template <typename F>
bool netlink_dump(int fd, uint16_t type, F&& take) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = type;
  request.body.rtgen_family = AF_UNSPEC;
  if (send(fd, &request, sizeof request, 0) < 0) return false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      take(h);
    }
  }
}

// Every link of this network namespace with its state, MTU, hardware
// address and IPv4 and IPv6 addresses, in the kernel's order, as ip -br
// addr lists them. False when the kernel cannot be asked.
bool list_links(std::vector<Link>* links) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  std::map<int, size_t> by_index;
  bool ok = netlink_dump(fd, RTM_GETLINK, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.index = info->ifi_index;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
      const size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == IFLA_IFNAME) {
        link.name.assign(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
      } else if (a->rta_type == IFLA_MTU && size >= 4) {
        std::memcpy(&link.mtu, data, 4);
      } else if (a->rta_type == IFLA_OPERSTATE && size >= 1) {
        link.state = operstate_name(data[0]);
      } else if (a->rta_type == IFLA_ADDRESS) {
        for (size_t i = 0; i < size; ++i) {
          char hex[4];
          std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", data[i]);
          link.mac += hex;
        }
      }
    }
    by_index[link.index] = links->size();
    links->push_back(link);
  });
  ok = ok && netlink_dump(fd, RTM_GETADDR, [&](nlmsghdr* h) {
         if (h->nlmsg_type != RTM_NEWADDR) return;
         auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
         auto at = by_index.find(static_cast<int>(info->ifa_index));
         if (at == by_index.end() || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)) return;
         const void* local = nullptr;
         const void* address = nullptr;
         int len = static_cast<int>(IFA_PAYLOAD(h));
         for (rtattr* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
           if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
           if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
         }
         // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer's
         // on a point-to-point link); IPv6 gives IFA_ADDRESS only.
         const void* own = local != nullptr ? local : address;
         if (own == nullptr) return;
         char text[INET6_ADDRSTRLEN];
         if (inet_ntop(info->ifa_family, own, text, sizeof text) == nullptr) return;
         (*links)[at->second].addresses.push_back(std::string(text) + "/" +
                                                  std::to_string(info->ifa_prefixlen));
       });
  close(fd);
  return ok;
}

int run_nics(const Globals& g) {
  std::vector<Link> links;
  if (!list_links(&links))
    return fail(kFailed, std::string("cannot list the interfaces: ") + strerror(errno));
  const int usable = netcom_NIC_Count_Interface();
  if (g.json) {
    // count: the entries listed; usable: those the library would use (up,
    // not loopback).
    std::cout << "{\"count\":" << links.size() << ",\"usable\":" << usable << ",\"interfaces\":[";
    for (size_t i = 0; i < links.size(); ++i) {
      const Link& l = links[i];
      NIC_INFO info{};
      auto name = c_text(l.name);
      netcom_NIC_Get_Info(name.data(), &info);
      std::cout << (i ? "," : "") << "{\"name\":" << json_quote(l.name)
                << ",\"state\":" << json_quote(l.state) << ",\"mtu\":" << l.mtu
                << ",\"mac\":" << json_quote(l.mac) << ",\"addresses\":[";
      for (size_t k = 0; k < l.addresses.size(); ++k)
        std::cout << (k ? "," : "") << json_quote(l.addresses[k]);
      std::cout << "],\"ip\":" << json_quote(info.ip) << ",\"netmask\":" << json_quote(info.netmask)
                << ",\"gateway\":" << json_quote(info.gateway)
                << ",\"broadcast\":" << json_quote(info.broadcast) << "}";
    }
    std::cout << "]}\n";
    return kOk;
  }
  if (links.empty()) {
    std::cout << "no interfaces\n";
    return kOk;
  }
  for (const Link& l : links) {
    std::string addresses;
    for (const std::string& a : l.addresses) addresses += " " + a;
    std::printf("%-16s %-14s mtu %-6u %-17s%s\n", l.name.c_str(), l.state.c_str(), l.mtu,
                l.mac.empty() ? "-" : l.mac.c_str(), addresses.c_str());
  }
  // The library's interfaces are the links that are up and not loopback.
  if (usable == 0) std::cout << "no usable interfaces (every link is loopback or down)\n";
  return kOk;
}

int run_nic(const Globals& g, const std::string& name) {
  NIC_INFO info{};
  auto n = c_text(name);
  if (netcom_NIC_Get_Info(n.data(), &info) < 0) return fail(kNotFound, "no interface " + name);
  if (g.json) {
    print_nic(g, info, true);
    std::cout << "\n";
  } else {
    print_nic(g, info, true);
  }
  return kOk;
}

int run_mac(const Globals& g, const std::string& address) {
  in_addr addr{};
  if (!dotted(address, &addr))
    return fail(kUsage, "mac takes a dotted IPv4 address, not " + printable(address));
  CString mac = FindRemoteMAC(addr.s_addr);
  std::string text = lower(static_cast<char*>(mac));
  bool found = text != kNoRemoteMac;
  if (g.json) {
    // A miss is null: 00:00:00:00:00:00 is no one's address.
    std::cout << "{\"address\":" << json_quote(address) << ",\"mac\":" << (found ? json_quote(text) : "null")
              << (found ? ""
                        : json_failure_fields(kUnreachable, "no complete neighbour entry for " + address))
              << "}\n";
  } else {
    std::cout << address << " is at " << (found ? text : "(no complete neighbour entry)") << "\n";
  }
  return found ? kOk : kUnreachable;
}

int run_eeprom(const Globals& g, const std::string& name) {
  eeprom_info info{};
  if (if_nametoindex(name.c_str()) == 0) return fail(kNotFound, "no interface " + name);
  if (netcom_EEPROM_Get_Info(name.c_str(), &info) < 0)
    return fail(kFailed, "no factory MAC address for " + name + " (the driver does not give one)");
  if (g.json) {
    std::cout << "{\"name\":" << json_quote(name) << ",\"mac\":" << json_quote(lower(info.mac)) << "}\n";
  } else {
    std::cout << name << " factory MAC " << lower(info.mac) << "\n";
  }
  return kOk;
}

struct DiscoverOptions {
  int port = 0;
  std::vector<std::string> ifaces;
  std::string message = "DISCOVER";
  int timeout_ms = 0;  // 0: the mode's default (1000 broadcast, 3000 WS-Discovery)
  std::vector<std::string> to;
  bool onvif = false;
  std::vector<std::string> types;
  std::vector<std::string> scopes;
  int listen_s = 0;
  bool no_ipv6 = false;
  bool no_multicast = false;
};

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string clark(const WsdQName& q) { return "{" + q.ns + "}" + q.local; }

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_quote(items[i]);
  return out + "]";
}

std::string device_json(const WsdDevice& d, bool conflict) {
  std::vector<std::string> types;
  for (const WsdQName& t : d.types) types.push_back(clark(t));
  return "{\"endpoint\":" + json_quote(d.endpoint) + ",\"xaddrs\":" + json_list(d.xaddrs) +
         ",\"types\":" + json_list(types) + ",\"scopes\":" + json_list(d.scopes) +
         ",\"name\":" + json_quote(d.name) + ",\"hardware\":" + json_quote(d.hardware) +
         ",\"location\":" + json_quote(d.location) +
         ",\"manufacturer_id\":" + std::to_string(d.manufacturer_id) +
         ",\"manufacturer\":" + json_quote(d.manufacturer) +
         ",\"interface\":" + json_quote(d.interface_name) + ",\"from\":" + json_quote(d.from) +
         ",\"conflict\":" + (conflict ? "true" : "false") + "}";
}

std::string device_line(const WsdDevice& d) {
  std::string line = printable(d.endpoint);
  line += "  " + (d.xaddrs.empty() ? std::string("-") : printable(d.xaddrs[0]));
  if (!d.name.empty() || !d.hardware.empty()) line += "  " + printable(d.name) + " " + printable(d.hardware);
  if (d.manufacturer_id != 0) line += "  (manufacturer " + std::to_string(d.manufacturer_id) + ")";
  line += "  on " + printable(d.interface_name) + " from " + printable(d.from);
  return line;
}

// The senders other than `d`'s that gave the same endpoint, for a result
// in conflict: "  CONFLICT: also from 10.0.0.9".
template <typename Entries>
std::string conflict_text(const WsdDevice& d, bool conflict, const Entries& all) {
  if (!conflict) return "";
  std::vector<std::string> others;
  for (const auto& e : all)
    if (e.device.endpoint == d.endpoint && e.device.from != d.from &&
        std::find(others.begin(), others.end(), e.device.from) == others.end())
      others.push_back(e.device.from);
  return "  CONFLICT: also from " + printable(join_names(others));
}

std::string caps_json(const WsdCapCounts& over_cap, const std::vector<WsdSenderCount>& senders,
                      const std::vector<std::string>& conflicts) {
  std::string out = ",\"conflicts\":" + json_list(conflicts) +
                    ",\"over_cap\":{\"per_sender\":" + std::to_string(over_cap.per_sender) +
                    ",\"total\":" + std::to_string(over_cap.total) + "},\"senders\":[";
  for (size_t i = 0; i < senders.size(); ++i)
    out += std::string(i ? "," : "") + "{\"from\":" + json_quote(senders[i].from) +
           ",\"kept\":" + std::to_string(senders[i].kept) +
           ",\"over_cap\":" + std::to_string(senders[i].over_cap) + "}";
  return out + "]";
}

std::string caps_text(const WsdCapCounts& over_cap, const std::vector<std::string>& conflicts) {
  std::string out;
  if (!conflicts.empty())
    out += "; " + std::to_string(conflicts.size()) +
           " endpoint(s) in CONFLICT (answered from more than one address)";
  if (over_cap.per_sender + over_cap.total > 0)
    out += "; past the caps " + std::to_string(over_cap.per_sender + over_cap.total) + " dropped (" +
           std::to_string(over_cap.per_sender) + " from senders past " + std::to_string(kWsdMaxPerSender) +
           " each, " + std::to_string(over_cap.total) + " past " + std::to_string(kWsdMaxResults) +
           " in all)";
  return out;
}

std::string drops_json(const WsdDropCounts& c) {
  return "{\"oversized\":" + std::to_string(c.oversized) + ",\"malformed\":" + std::to_string(c.malformed) +
         ",\"hostile\":" + std::to_string(c.hostile) + ",\"unexpected\":" + std::to_string(c.unexpected) +
         ",\"wrong_relates_to\":" + std::to_string(c.wrong_relates_to) +
         ",\"unprobed_sender\":" + std::to_string(c.unprobed_sender) +
         ",\"off_link\":" + std::to_string(c.off_link) + ",\"duplicates\":" + std::to_string(c.duplicates) +
         "}";
}

std::string drops_text(const WsdDropCounts& c) {
  unsigned total = c.oversized + c.malformed + c.hostile + c.unexpected + c.wrong_relates_to +
                   c.unprobed_sender + c.off_link;
  if (total == 0) return "";
  return "; dropped " + std::to_string(total) + " (oversized " + std::to_string(c.oversized) +
         ", malformed " + std::to_string(c.malformed) + ", hostile " + std::to_string(c.hostile) +
         ", unexpected " + std::to_string(c.unexpected) + ", wrong RelatesTo " +
         std::to_string(c.wrong_relates_to) + ", unprobed sender " + std::to_string(c.unprobed_sender) +
         ", off link " + std::to_string(c.off_link) + ")";
}

int run_discover_onvif(const Globals& g, const DiscoverOptions& o) {
  const int port = o.port == 0 ? 3702 : o.port;
  if (o.listen_s > 0) {
    WsdListenReport r;
    if (!wsd_listen_report(o.listen_s * 1000, o.ifaces, !o.no_ipv6, port, &r))
      return fail(kFailed, printable(r.error));
    if (g.json) {
      std::cout << "{\"announcements\":[";
      for (size_t i = 0; i < r.announcements.size(); ++i)
        std::cout << (i ? "," : "") << "{\"kind\":\"" << (r.announcements[i].hello ? "hello" : "bye")
                  << "\",\"device\":" << device_json(r.announcements[i].device, r.announcements[i].conflict)
                  << "}";
      std::cout << "],\"interfaces\":" << json_list(r.interfaces) << ",\"dropped\":" << drops_json(r.dropped)
                << caps_json(r.over_cap, r.senders, r.conflicts) << "}\n";
    } else {
      for (const WsdHeardAnnouncement& a : r.announcements)
        std::cout << (a.hello ? "hello " : "bye   ") << device_line(a.device)
                  << conflict_text(a.device, a.conflict, r.announcements) << "\n";
      note(std::to_string(r.announcements.size()) + " announcement(s) in " + std::to_string(o.listen_s) +
           " s" + drops_text(r.dropped) + caps_text(r.over_cap, r.conflicts));
    }
    return kOk;
  }
  WsdProbeOptions options;
  options.interfaces = o.ifaces;
  options.directed = o.to;
  options.multicast = !o.no_multicast;
  options.ipv6 = !o.no_ipv6;
  options.port = port;
  options.timeout_ms = o.timeout_ms == 0 ? 3000 : o.timeout_ms;
  options.scopes = o.scopes;
  for (const std::string& t : o.types) {
    WsdQName q;
    if (!wsd_parse_clark(t, &q))
      return fail(kUsage, "--type takes Clark notation {namespace-URI}LocalName, not " + printable(t));
    options.types.push_back(q);
  }
  WsdProbeReport r;
  if (!wsd_probe_report(options, &r))
    return fail(r.error.rfind("no probe", 0) == 0 ? kFailed : kUsage, printable(r.error));
  if (g.json) {
    std::cout << "{\"devices\":[";
    for (size_t i = 0; i < r.devices.size(); ++i)
      std::cout << (i ? "," : "") << device_json(r.devices[i].device, r.devices[i].conflict);
    std::cout << "],\"interfaces\":" << json_list(r.probed_interfaces) << ",\"probes_sent\":" << r.probes_sent
              << ",\"dropped\":" << drops_json(r.dropped) << caps_json(r.over_cap, r.senders, r.conflicts)
              << "}\n";
  } else {
    for (const WsdFoundDevice& f : r.devices)
      std::cout << device_line(f.device) << conflict_text(f.device, f.conflict, r.devices) << "\n";
    note(std::to_string(r.devices.size()) + " device(s)" +
         (r.probed_interfaces.empty() ? "" : " on " + printable(join_names(r.probed_interfaces))) +
         drops_text(r.dropped) + caps_text(r.over_cap, r.conflicts));
  }
  return kOk;
}

int run_discover(const Globals& g, DiscoverOptions o) {
  for (const std::string& iface : o.ifaces)
    if (int bad = check_interface(iface); bad != kOk) return bad;
  if (o.onvif) return run_discover_onvif(g, o);
  if (o.port == 0) return fail(kUsage, "discover needs -p PORT (or --onvif)");
  if (o.ifaces.size() > 1) return fail(kUsage, "the broadcast goes out on one interface: give -i once");
  if (o.to.size() > 1) return fail(kUsage, "the broadcast has one destination: give --to once");
  if (!o.types.empty() || !o.scopes.empty() || o.listen_s != 0)
    return fail(kUsage, "--type, --scope and --listen need --onvif");
  if (o.timeout_ms == 0) o.timeout_ms = 1000;
  const std::string iface = o.ifaces.empty() ? "" : o.ifaces[0];
  const std::string target_text = o.to.empty() ? "255.255.255.255" : o.to[0];
  in_addr target{};
  if (!dotted(target_text, &target))
    return fail(kUsage, "the broadcast target must be a dotted IPv4 address");
  auto ifc = c_text(iface);
  CAsyncSocket::SetSrcInterfaceName(ifc.data());
  CAsyncSocket sock;
  if (sock.Create(0, SOCK_DGRAM, 0, nullptr) != 1)
    return fail(kFailed, "cannot open a broadcast socket" + (iface.empty() ? "" : " on " + iface));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  to.sin_addr = target;
  if (sock.SendTo(o.message.data(), static_cast<int>(o.message.size()), reinterpret_cast<sockaddr*>(&to),
                  sizeof to, 0) < 0)
    return fail(kUnreachable, std::string("the broadcast could not be sent: ") + strerror(errno));
  std::vector<std::pair<std::string, std::string>> answers;
  const double deadline = now_ms() + o.timeout_ms;
  for (;;) {
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0) break;
    pollfd p{sock.fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[1500];
    sockaddr_in from{};
    int from_len = sizeof from;
    int n = sock.ReceiveFrom(buf, sizeof buf - 1, reinterpret_cast<sockaddr*>(&from), &from_len, 0);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    answers.emplace_back(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)),
                         std::string(buf, static_cast<size_t>(n)));
  }
  if (g.json) {
    std::cout << "{\"answers\":[";
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << (i ? "," : "") << "{\"from\":" << json_quote(answers[i].first)
                << ",\"reply\":" << json_quote(answers[i].second) << "}";
    std::cout << "]}\n";
  } else {
    for (const auto& a : answers) std::cout << a.first << "  " << printable(a.second) << "\n";
    std::cout << answers.size() << " answer(s) within " << o.timeout_ms << " ms\n";
  }
  return kOk;
}

void add_diag_commands(CLI::App& app, Globals& g, Action& action) {
  static std::string address, iface, name;
  static int timeout_ms = 1000;
  auto* p = app.add_subcommand("ping",
                               "send one ICMP (IPv6: ICMPv6) echo request and wait for its reply (no root "
                               "needed where net.ipv4.ping_group_range admits the user, for both families)");
  p->add_option("address", address,
                "dotted IPv4 or IPv6 address; a link-local IPv6 address with its zone (fe80::1%eth0) or -i")
      ->required();
  p->add_option("-t,--timeout-ms", timeout_ms, "how long to wait for the answer, in milliseconds")
      ->type_name("MS")
      ->check(CLI::Range(1, 60000));
  p->add_option("-i,--iface", iface, "interface to send from (default: the routing table's choice)")
      ->type_name("IFACE");
  p->add_flag("--json", g.json, "print JSON");
  p->callback([&] { action = [&] { return run_ping(g, address, timeout_ms, iface); }; });

  auto* nics = app.add_subcommand(
      "nics", "list every link as ip -br addr does: state, MTU, MAC, IPv4 and IPv6 addresses");
  nics->add_flag("--json", g.json, "print JSON");
  nics->callback([&] { action = [&] { return run_nics(g); }; });

  auto* nic = app.add_subcommand("nic", "show one interface");
  nic->add_option("name", name, "interface name")->required();
  nic->add_flag("--json", g.json, "print JSON");
  nic->callback([&] { action = [&] { return run_nic(g, name); }; });

  auto* mac = app.add_subcommand("mac", "find a neighbour's MAC address in the kernel's neighbour table");
  mac->add_option("address", address, "dotted IPv4 address")->required();
  mac->add_flag("--json", g.json, "print JSON");
  mac->callback([&] { action = [&] { return run_mac(g, address); }; });

  auto* eeprom = app.add_subcommand("eeprom-mac", "read an interface's factory MAC address (ethtool)");
  eeprom->add_option("name", name, "interface name")->required();
  eeprom->add_flag("--json", g.json, "print JSON");
  eeprom->callback([&] { action = [&] { return run_eeprom(g, name); }; });

  static DiscoverOptions d;
  auto* disc = app.add_subcommand(
      "discover", "broadcast a datagram and list who answers, or find cameras by WS-Discovery (--onvif)");
  disc->add_option("-p,--port", d.port, "UDP port the devices listen on (--onvif: default 3702)")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  disc->add_option("-i,--iface", d.ifaces,
                   "interface to send from (default: the routing table's choice; --onvif: repeatable, "
                   "default every usable interface: with an IPv4 address, or an IPv6 link-local one)")
      ->type_name("IFACE");
  disc->add_option("-m,--message", d.message, "datagram to send")->type_name("TEXT");
  disc->add_option(
          "-t,--timeout-ms", d.timeout_ms,
          "how long to collect answers, in milliseconds (default 1000; --onvif: 3000, after the last probe)")
      ->type_name("MS")
      ->default_str("1000")
      ->check(CLI::Range(1, 60000));
  disc->add_option("--to", d.to,
                   "destination IPv4 address; --onvif: unicast IPv4 or IPv6 address (a link-local one with "
                   "its zone, fe80::1%eth0) or IPv4 CIDR subnet (IPV4/PREFIX) to probe directly, "
                   "repeatable, " +
                       std::to_string(kWsdDirectedPerSecond) + " probes per second")
      ->type_name("IPV4")
      ->default_str("255.255.255.255");
  disc->add_flag("--onvif", d.onvif,
                 "WS-Discovery: multicast probe on every interface (and FF02::C on IPv6)");
  disc->add_option(
          "--type", d.types,
          "--onvif: type to probe for in Clark notation {URI}Name, repeatable (default tds:Device and "
          "dn:NetworkVideoTransmitter)")
      ->type_name("{URI}NAME");
  disc->add_option("--scope", d.scopes, "--onvif: scope URI to probe for, repeatable (default none)")
      ->type_name("URI");
  disc->add_option("--listen", d.listen_s, "--onvif: listen SECONDS for Hello and Bye instead of probing")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600));
  disc->add_flag("--no-ipv6", d.no_ipv6, "--onvif: IPv4 only");
  disc->add_flag("--no-multicast", d.no_multicast, "--onvif: directed probes (--to) only");
  disc->add_flag("--json", g.json, "print JSON");
  disc->callback([&] { action = [&] { return run_discover(g, d); }; });
}

const Registrar registrar(40, add_diag_commands);

}  // namespace
}  // namespace nvrctl
