// The route-table and neighbour-table parsers behind the gateway and MAC
// look-ups, over text in the style of /proc/net/route and /proc/net/arp.
// Tables built from random rows are checked against what the rows say
// (the last default route of the interface, the first row of the address);
// raw random text must parse without crash or overread.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "netdiag/proc_parse.h"

namespace {

const char* const kIfaces[] = {"eth0", "eth1", "lo", "wlan0", "eth0.1"};
const char* const kAddrs[] = {"192.168.1.1", "192.168.1.10", "10.0.0.1", "10.0.0.12", "127.0.0.1"};

std::string hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string mac_of(FuzzedDataProvider& in) {
  char b[32];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", in.ConsumeIntegral<uint8_t>(),
           in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
           in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // Route table from rows.
    const char* name = kIfaces[in.ConsumeIntegralInRange<int>(0, 4)];
    std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    bool found = false;
    uint32_t gateway = 0;
    int rows = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < rows; ++i) {
      const char* iface = kIfaces[in.ConsumeIntegralInRange<int>(0, 4)];
      uint32_t dest = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
      uint32_t via = in.ConsumeIntegral<uint32_t>();
      bool short_row = in.ConsumeIntegralInRange<int>(0, 7) == 0;
      text += std::string(iface) + "\t" + hex8(dest);
      if (!short_row) text += "\t" + hex8(via) + "\t0003\t0\t0\t100\t00000000\t0\t0\t0";
      text += "\n";
      if (strcmp(iface, name) == 0 && dest == 0 && !short_row) {
        found = true;
        gateway = via;
      }
    }
    in_addr got{};
    got.s_addr = 0x5a5a5a5a;
    bool ok = nvrkit::netdiag::route_default_gateway_text(text.data(), text.size(), name, &got);
    CHECK(ok == found);
    CHECK(got.s_addr == (found ? gateway : 0x5a5a5a5au));
  } else {
    // Neighbour table from rows.
    const char* want_addr = kAddrs[in.ConsumeIntegralInRange<int>(0, 4)];
    std::string text = "IP address       HW type     Flags       HW address            Mask     Device\n";
    std::string expect = "00:00:00:00:00:00";
    bool decided = false;
    int rows = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < rows; ++i) {
      const char* addr = kAddrs[in.ConsumeIntegralInRange<int>(0, 4)];
      std::string mac = mac_of(in);
      bool short_row = in.ConsumeIntegralInRange<int>(0, 7) == 0;
      std::string row = std::string(addr) + "     0x1         0x2";
      if (!short_row) row += "         " + mac + "     *        eth0";
      text += row + "\n";
      if (!decided && strcmp(addr, want_addr) == 0) {
        decided = true;
        if (!short_row) expect = mac;
      }
    }
    CHECK(nvrkit::netdiag::arp_hw_address_text(text.data(), text.size(), want_addr) == expect);
  }

  // Raw text through both parsers.
  std::string raw = in.ConsumeRemainingBytesAsString();
  in_addr g{};
  (void)nvrkit::netdiag::route_default_gateway_text(raw.data(), raw.size(), "eth0", &g);
  std::string mac = nvrkit::netdiag::arp_hw_address_text(raw.data(), raw.size(), "10.0.0.1");
  CHECK(!mac.empty() && mac.size() < 1024);
  return 0;
}
