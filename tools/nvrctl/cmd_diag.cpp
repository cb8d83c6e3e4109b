// nvrctl ping, nics, nic, mac, eeprom-mac, discover: the recorder's view of
// its own network and of the cameras on it.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nvrkit/async_socket.h>
#include <nvrkit/mac_lookup.h>
#include <nvrkit/nic_info.h>
#include <nvrkit/ping.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "common.h"

namespace nvrctl {
namespace {

// Exit code of `ping` when the system lets this user send no echo at all
// (neither CAP_NET_RAW nor a group in net.ipv4.ping_group_range).
constexpr int kNotPermitted = 9;

bool dotted(const std::string& text, in_addr* addr) { return inet_pton(AF_INET, text.c_str(), addr) == 1; }

int run_ping(const Globals& g, const std::string& address, int timeout_ms, const std::string& iface) {
  in_addr addr{};
  if (!dotted(address, &addr)) return fail(kUsage, "ping takes a dotted IPv4 address, not " + address);
  auto ifc = c_text(iface);
  double start = now_ms();
  errno = 0;
  bool answered = ping(address.c_str(), timeout_ms, iface.empty() ? nullptr : ifc.data());
  const int err = errno;
  double ms = now_ms() - start;
  // Without CAP_NET_RAW the library falls back to the ICMP datagram socket;
  // only when that is refused too is there no test at all, a different
  // outcome from "no answer".
  const bool not_permitted = !answered && err == EPERM;
  if (g.json) {
    std::cout << "{\"address\":" << json_quote(address) << ",\"answered\":" << (answered ? "true" : "false");
    if (not_permitted) std::cout << ",\"error\":\"not permitted\"";
    std::cout << ",\"ms\":" << ms << "}\n";
  } else if (!not_permitted) {
    std::cout << address << (answered ? " answered" : " did not answer") << " (" << ms << " ms)\n";
  }
  if (not_permitted)
    return fail(kNotPermitted,
                "ping needs CAP_NET_RAW (or root), or this user's group in net.ipv4.ping_group_range "
                "(sysctl net.ipv4.ping_group_range)");
  return answered ? kOk : kUnreachable;
}

void print_nic(const Globals& g, const NIC_INFO& info, bool first) {
  if (g.json) {
    std::cout << (first ? "" : ",") << "{\"name\":" << json_quote(info.name) << ",\"mac\":" << json_quote(info.mac)
              << ",\"ip\":" << json_quote(info.ip) << ",\"netmask\":" << json_quote(info.netmask)
              << ",\"gateway\":" << json_quote(info.gateway) << ",\"broadcast\":" << json_quote(info.broadcast)
              << ",\"dstaddr\":" << json_quote(info.dstaddr) << "}";
  } else {
    std::printf("%-12s mac %-17s ip %-15s mask %-15s gw %-15s bcast %s\n", info.name, info.mac, info.ip,
                info.netmask, info.gateway, info.broadcast);
  }
}

int run_nics(const Globals& g) {
  netcom_nic_dev_name_st* list = nullptr;
  int n = netcom_NIC_Get_Dev_Name_List(&list);
  if (n != 0) return fail(kFailed, "cannot list the interfaces");
  if (g.json) std::cout << "{\"count\":" << netcom_NIC_Count_Interface() << ",\"interfaces\":[";
  bool first = true;
  for (netcom_nic_dev_name_st* d = list; d != nullptr; d = d->next) {
    NIC_INFO info{};
    auto name = c_text(d->name);
    if (netcom_NIC_Get_Info(name.data(), &info) < 0) std::snprintf(info.name, sizeof info.name, "%s", d->name);
    print_nic(g, info, first);
    first = false;
  }
  if (g.json) std::cout << "]}\n";
  netcom_NIC_Free_Dev_Name_List(list);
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
  std::string text = static_cast<char*>(mac);
  bool found = text != kNoRemoteMac;
  if (g.json) {
    std::cout << "{\"address\":" << json_quote(address) << ",\"mac\":" << json_quote(text) << "}\n";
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
    std::cout << "{\"name\":" << json_quote(name) << ",\"mac\":" << json_quote(info.mac) << "}\n";
  } else {
    std::cout << name << " factory MAC " << info.mac << "\n";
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
    for (const auto& a : answers) std::cout << a.first << "  " << a.second << "\n";
    std::cout << answers.size() << " answer(s) within " << o.timeout_ms << " ms\n";
  }
  return kOk;
}

void add_diag_commands(CLI::App& app, Globals& g, Action& action) {
  static std::string address, iface, name;
  static int timeout_ms = 1000;
  auto* p = app.add_subcommand("ping", "send one ICMP echo request and wait for its reply (no root needed where net.ipv4.ping_group_range admits the user)");
  p->add_option("address", address, "dotted IPv4 address")->required();
  p->add_option("-t,--timeout-ms", timeout_ms, "milliseconds to wait")->check(CLI::Range(1, 60000));
  p->add_option("-i,--iface", iface, "interface to send from");
  p->add_flag("--json", g.json, "print JSON");
  p->callback([&] { action = [&] { return run_ping(g, address, timeout_ms, iface); }; });

  auto* nics = app.add_subcommand("nics", "list the interfaces with their addresses");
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
  disc->add_option("-p,--port", d.port, "UDP port the devices listen on")->required()->check(CLI::Range(1, 65535));
  disc->add_option("-i,--iface", d.iface, "interface to broadcast from");
  disc->add_option("-m,--message", d.message, "datagram to send");
  disc->add_option("-t,--timeout-ms", d.timeout_ms, "milliseconds to collect answers")->check(CLI::Range(1, 60000));
  disc->add_option("--to", d.target, "destination address (default 255.255.255.255)");
  disc->add_flag("--json", g.json, "print JSON");
  disc->callback([&] { action = [&] { return run_discover(g, d); }; });
}

const Registrar registrar(40, add_diag_commands);

}  // namespace
}  // namespace nvrctl
