#include "nvrkit/mac_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "netdiag/proc_parse.h"

namespace {

constexpr char kNeighbourTable[] = "/proc/net/arp";
// An entry exists only once other traffic made the kernel resolve the
// neighbour, so the lookup polls for a while: 20 looks, 200 ms apart.
constexpr int kLooks = 20;
constexpr useconds_t kLookPauseUs = 200000;

}  // namespace

CString do_FindRemoteMAC(unsigned int ip) {
  in_addr address{};
  address.s_addr = ip;
  char dotted[INET_ADDRSTRLEN];
  snprintf(dotted, sizeof dotted, "%s", inet_ntoa(address));
  FILE* table = fopen(kNeighbourTable, "r");
  if (table == nullptr) return CString(kNoRemoteMac);
  std::string mac = nvrkit::netdiag::arp_hw_address(table, dotted);
  fclose(table);
  return CString(mac.c_str());
}

CString FindRemoteMAC(unsigned int ip) {
  for (int look = 0; look < kLooks; ++look) {
    CString mac = do_FindRemoteMAC(ip);
    if (mac != kNoRemoteMac) return mac;
    usleep(kLookPauseUs);
  }
  return CString(kNoRemoteMac);
}
