// The route and neighbour table parsers, fed with table texts in memory.
#include "netdiag/proc_parse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using nvrkit::netdiag::arp_hw_address_text;
using nvrkit::netdiag::route_default_gateway_text;

const char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route_line(const char* iface, const char* dst, const char* gw) {
  return std::string(iface) + "\t" + dst + "\t" + gw + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

// The gateway the parser finds for `name`, dotted, or "none".
std::string gateway(const std::string& table, const char* name) {
  in_addr gw{};
  gw.s_addr = 0x01020304;
  if (!route_default_gateway_text(table.data(), table.size(), name, &gw)) {
    EXPECT_EQ(0x01020304u, gw.s_addr) << "a table without a default route must not touch the result";
    return "none";
  }
  return inet_ntoa(gw);
}

TEST(RouteTable, DefaultGatewayOfTheNamedInterface) {
  struct Case {
    const char* what;
    std::string table;
    const char* name;
    const char* expected;
  };
  const std::string header = kRouteHeader;
  const Case cases[] = {
      {"little-endian gateway column", header + route_line("eth0", "00000000", "0101A8C0"), "eth0",
       "192.168.1.1"},
      {"the header line is never a route",
       "eth0\t00000000\t0101A8C0\n" + route_line("eth1", "00000000", "FE00000A"), "eth0", "none"},
      {"another interface's default route", header + route_line("eth1", "00000000", "0101A8C0"), "eth0",
       "none"},
      {"a name is compared whole", header + route_line("eth01", "00000000", "0101A8C0"), "eth0", "none"},
      {"a prefix of the name does not match", header + route_line("eth", "00000000", "0101A8C0"), "eth0",
       "none"},
      {"a network route is not a default route", header + route_line("eth0", "0001A8C0", "0101A8C0"), "eth0",
       "none"},
      {"a default route without a gateway column", header + "eth0 00000000\n", "eth0", "none"},
      {"the last default route wins",
       header + route_line("eth0", "00000000", "0101A8C0") + route_line("eth0", "0000000A", "0100000A") +
           route_line("eth0", "00000000", "FE01A8C0"),
       "eth0", "192.168.1.254"},
      {"spaces separate columns too", header + "eth0 00000000   0A01A8C0 0003\n", "eth0", "192.168.1.10"},
      {"a last line without its line end", header + "eth0\t00000000\t0B01A8C0", "eth0", "192.168.1.11"},
      {"only the header", header, "eth0", "none"},
      {"an empty table", "", "eth0", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, gateway(c.table, c.name)) << c.what;
}

TEST(RouteTable, OverlongLineIsReadInPieces) {
  // The line is read 255 bytes at a time: its head still counts as a route,
  // and the rest (a piece of padding) is judged as a line of its own.
  std::string table = kRouteHeader;
  table += "eth0\t00000000\t0101A8C0\t" + std::string(600, 'x') + "\n";
  EXPECT_EQ("192.168.1.1", gateway(table, "eth0"));
  EXPECT_EQ("none", gateway(table, std::string(200, 'x').c_str()));
}

TEST(NeighbourTable, HardwareAddressOfTheFirstMatchingEntry) {
  const std::string header =
      "IP address       HW type     Flags       HW address            Mask     Device\n";
  const std::string entry20 =
      "192.168.1.20     0x1         0x2         00:11:22:aa:bb:cc     *        eth0\n";
  const std::string entry2 = "192.168.1.2      0x1         0x2         00:11:22:dd:ee:ff     *        eth0\n";
  struct Case {
    const char* what;
    std::string table;
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      {"an entry in the kernel's layout", header + entry20, "192.168.1.20", "00:11:22:aa:bb:cc"},
      {"a shorter address is not a prefix match", header + entry20, "192.168.1.2", "00:00:00:00:00:00"},
      {"a longer address is not a prefix match", header + entry2, "192.168.1.20", "00:00:00:00:00:00"},
      {"each of two neighbours by its own address", header + entry2 + entry20, "192.168.1.20",
       "00:11:22:aa:bb:cc"},
      {"each of two neighbours by its own address", header + entry20 + entry2, "192.168.1.2",
       "00:11:22:dd:ee:ff"},
      {"an incomplete entry",
       header + "192.168.1.20     0x1         0x0         00:00:00:00:00:00     *        eth0\n",
       "192.168.1.20", "00:00:00:00:00:00"},
      {"the first matching line decides",
       header + "10.0.0.9 0x1 0x2 aa:aa:aa:aa:aa:aa * eth0\n10.0.0.9 0x1 0x2 bb:bb:bb:bb:bb:bb * eth1\n",
       "10.0.0.9", "aa:aa:aa:aa:aa:aa"},
      {"a matching line with too few columns ends the look",
       header + "10.0.0.9 0x1 0x2\n10.0.0.9 0x1 0x2 bb:bb:bb:bb:bb:bb * eth1\n", "10.0.0.9",
       "00:00:00:00:00:00"},
      {"the header line is never an entry", "10.0.0.9 0x1 0x2 aa:aa:aa:aa:aa:aa * eth0\n", "10.0.0.9",
       "00:00:00:00:00:00"},
      {"tabs do not separate columns", header + "10.0.0.9\t0x1 0x2 aa:aa:aa:aa:aa:aa * eth0\n", "10.0.0.9",
       "00:00:00:00:00:00"},
      {"an empty table", "", "10.0.0.9", "00:00:00:00:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, arp_hw_address_text(c.table.data(), c.table.size(), c.address)) << c.what;
}

}  // namespace
