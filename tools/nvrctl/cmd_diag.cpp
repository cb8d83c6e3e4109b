// nvrctl ping, nics, nic, mac, eeprom-mac, discover: the recorder's view of
// its own network and of the cameras on it.
#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nvrkit/async_socket.h>
#include <nvrkit/mac_lookup.h>
#include <nvrkit/nic_info.h>
#include <nvrkit/ping.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "common.h"

namespace nvrctl {
namespace {

bool dotted(const std::string& text, in_addr* addr) { return inet_pton(AF_INET, text.c_str(), addr) == 1; }

int run_ping(const Globals& g, const std::string& address, int timeout_ms, const std::string& iface) {
  in_addr addr{};
  if (!dotted(address, &addr)) return fail(kUsage, "ping takes a dotted IPv4 address, not " + address);
  auto ifc = c_text(iface);
  double start = now_ms();
  bool answered = ping(address.c_str(), timeout_ms, iface.empty() ? nullptr : ifc.data());
  double ms = now_ms() - start;
  if (g.json) {
    std::cout << "{\"address\":" << json_quote(address) << ",\"answered\":" << (answered ? "true" : "false")
              << ",\"ms\":" << ms_text(ms) << "}\n";
  } else {
    std::cout << address << (answered ? " answered" : " did not answer") << " (" << ms_text(ms) << " ms)\n";
  }
  if (!answered && geteuid() != 0) note("ping needs raw sockets (root or CAP_NET_RAW)");
  return answered ? kOk : kUnreachable;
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
    std::cout << "{\"count\":" << usable << ",\"interfaces\":[";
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
  if (!dotted(address, &addr)) return fail(kUsage, "mac takes a dotted IPv4 address, not " + address);
  CString mac = FindRemoteMAC(addr.s_addr);
  std::string text = lower(static_cast<char*>(mac));
  bool found = text != kNoRemoteMac;
  if (g.json) {
    // A miss is null: 00:00:00:00:00:00 is no one's address.
    std::cout << "{\"address\":" << json_quote(address) << ",\"mac\":" << (found ? json_quote(text) : "null")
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
  std::string iface;
  std::string message = "DISCOVER";
  int timeout_ms = 1000;
  std::string target = "255.255.255.255";
};

int run_discover(const Globals& g, const DiscoverOptions& o) {
  in_addr target{};
  if (!dotted(o.target, &target)) return fail(kUsage, "the broadcast target must be a dotted IPv4 address");
  auto ifc = c_text(o.iface);
  CAsyncSocket::SetSrcInterfaceName(ifc.data());
  CAsyncSocket sock;
  if (sock.Create(0, SOCK_DGRAM, 0, nullptr) != 1)
    return fail(kFailed, "cannot open a broadcast socket" + (o.iface.empty() ? "" : " on " + o.iface));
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
  auto* p = app.add_subcommand("ping", "send one ICMP echo request and wait for the first answer");
  p->add_option("address", address, "dotted IPv4 address")->required();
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
  auto* disc = app.add_subcommand("discover", "broadcast a datagram and list who answers");
  disc->add_option("-p,--port", d.port, "UDP port the devices listen on")
      ->type_name("PORT")
      ->required()
      ->check(CLI::Range(1, 65535));
  disc->add_option("-i,--iface", d.iface, "interface to broadcast from (default: the routing table's choice)")
      ->type_name("IFACE");
  disc->add_option("-m,--message", d.message, "datagram to send")->type_name("TEXT");
  disc->add_option("-t,--timeout-ms", d.timeout_ms, "how long to collect answers, in milliseconds")
      ->type_name("MS")
      ->check(CLI::Range(1, 60000));
  disc->add_option("--to", d.target, "destination address")->type_name("IPV4");
  disc->add_flag("--json", g.json, "print JSON");
  disc->callback([&] { action = [&] { return run_discover(g, d); }; });
}

const Registrar registrar(40, add_diag_commands);

}  // namespace
}  // namespace nvrctl
