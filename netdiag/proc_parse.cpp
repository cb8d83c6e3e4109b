#include "netdiag/proc_parse.h"

#include <cstdlib>
#include <cstring>

namespace nvrkit::netdiag {
namespace {

constexpr char kNoMac[] = "00:00:00:00:00:00";

// fmemopen refuses a zero-sized buffer; an empty table reads as an empty
// file would (no header, nothing found).
FILE* open_text(const char* text, size_t len) {
  if (text == nullptr || len == 0) return nullptr;
  return fmemopen(const_cast<char*>(text), len, "r");
}

}  // namespace

bool route_default_gateway(FILE* route, const char* name, in_addr* gateway) {
  char line[256];
  if (fgets(line, sizeof line, route) == nullptr) return false;  // column header
  bool found = false;
  while (fgets(line, sizeof line, route) != nullptr) {
    char* save = nullptr;
    const char* iface = strtok_r(line, " \t\n", &save);
    if (iface == nullptr || strcmp(iface, name) != 0) continue;
    const char* destination = strtok_r(nullptr, " \t\n", &save);
    if (destination == nullptr || strtoul(destination, nullptr, 16) != 0) continue;
    const char* via = strtok_r(nullptr, " \t\n", &save);
    if (via == nullptr) continue;
    gateway->s_addr = static_cast<in_addr_t>(strtoul(via, nullptr, 16));
    found = true;
  }
  return found;
}

bool route_default_gateway_text(const char* text, size_t len, const char* name, in_addr* gateway) {
  FILE* f = open_text(text, len);
  if (f == nullptr) return false;
  bool found = route_default_gateway(f, name, gateway);
  fclose(f);
  return found;
}

std::string arp_hw_address(FILE* arp, const char* dotted) {
  char line[1024];
  if (fgets(line, sizeof line, arp) == nullptr) return kNoMac;  // column header
  while (fgets(line, sizeof line, arp) != nullptr) {
    char* save = nullptr;
    const char* address = strtok_r(line, " ", &save);
    if (address == nullptr || strcmp(address, dotted) != 0) continue;
    const char* column = nullptr;
    for (int i = 0; i < 3; ++i) {
      column = strtok_r(nullptr, " ", &save);
      if (column == nullptr) return kNoMac;
    }
    return column;
  }
  return kNoMac;
}

std::string arp_hw_address_text(const char* text, size_t len, const char* dotted) {
  FILE* f = open_text(text, len);
  if (f == nullptr) return kNoMac;
  std::string mac = arp_hw_address(f, dotted);
  fclose(f);
  return mac;
}

}  // namespace nvrkit::netdiag
