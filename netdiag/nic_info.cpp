#include "nvrkit/nic_info.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "netdiag/proc_parse.h"

namespace {

constexpr char kRouteTable[] = "/proc/net/route";
constexpr char kZeroMac[] = "00:00:00:00:00:00";
constexpr char kZeroAddress[] = "0.0.0.0";
constexpr int kFirstConfSize = 8192;

bool usable(const ifaddrs* entry) {
  return entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET &&
         (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
}

// The request record for `name`: at most 15 characters, always terminated.
void name_request(ifreq* req, const char* name) {
  memset(req, 0, sizeof *req);
  strncpy(req->ifr_name, name, IFNAMSIZ - 1);
}

// An address request on a copy of the record SIOCGIFCONF returned: the copy
// keeps the record's own address, by which the kernel picks this very
// address of the interface, not merely the first one with the same label.
bool address_of(int sock, unsigned long request, const ifreq& record, char* field) {
  ifreq req = record;
  if (ioctl(sock, request, &req) != 0) return false;
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
  snprintf(field, 32, "%s", inet_ntoa(sin->sin_addr));
  return true;
}

// The default gateway of `name`. A route table that cannot be opened reads as
// one without a default route.
void gateway_of(const char* name, char* field) {
  in_addr gateway{};
  bool found = false;
  if (FILE* route = fopen(kRouteTable, "r")) {
    found = nvrkit::netdiag::route_default_gateway(route, name, &gateway);
    fclose(route);
  }
  snprintf(field, 32, "%s", found ? inet_ntoa(gateway) : kZeroAddress);
}

// SIOCGIFCONF into a buffer that doubles while the answer may have been cut
// (less than one record of room left). Null when the request fails; the
// caller frees the buffer.
char* interface_conf(int sock, int* len) {
  int size = kFirstConfSize;
  for (;;) {
    char* buf = static_cast<char*>(calloc(1, size));
    if (buf == nullptr) return nullptr;
    ifconf conf{};
    conf.ifc_len = size;
    conf.ifc_buf = buf;
    if (ioctl(sock, SIOCGIFCONF, &conf) != 0) {
      free(buf);
      return nullptr;
    }
    if (conf.ifc_len + static_cast<int>(sizeof(ifreq)) < size) {
      *len = conf.ifc_len;
      return buf;
    }
    free(buf);
    if (size > (1 << 29)) return nullptr;  // no kernel answers with a gigabyte of records
    size *= 2;
  }
}

}  // namespace

int netcom_NIC_Count_Interface() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    log_Debug("getifaddrs failed.\n");
    return 0;
  }
  int count = 0;
  for (const ifaddrs* e = all; e != nullptr; e = e->ifa_next)
    if (usable(e)) ++count;
  freeifaddrs(all);
  return count;
}

int netcom_NIC_Get_Info(char* name, NIC_INFO* info) {
  if (name == nullptr || info == nullptr) return -1;
  strncpy(info->name, name, 31);
  strncpy(info->mac, kZeroMac, 31);
  strncpy(info->ip, kZeroAddress, 31);
  strncpy(info->netmask, kZeroAddress, 31);
  strncpy(info->gateway, kZeroAddress, 31);
  strncpy(info->broadcast, kZeroAddress, 31);
  strncpy(info->dstaddr, kZeroAddress, 31);

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  int len = 0;
  char* buf = interface_conf(sock, &len);
  if (buf == nullptr) {
    close(sock);
    return -1;
  }
  int result = 0;
  const ifreq* records = reinterpret_cast<const ifreq*>(buf);
  int count = len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < count && result == 0; ++i) {
    char record_name[IFNAMSIZ + 1] = {};
    memcpy(record_name, records[i].ifr_name, IFNAMSIZ);
    if (strcmp(record_name, name) != 0) continue;
    if (!address_of(sock, SIOCGIFADDR, records[i], info->ip) ||
        !address_of(sock, SIOCGIFNETMASK, records[i], info->netmask)) {
      result = -1;
      break;
    }
    gateway_of(name, info->gateway);
    if (!address_of(sock, SIOCGIFBRDADDR, records[i], info->broadcast) ||
        !address_of(sock, SIOCGIFDSTADDR, records[i], info->dstaddr))
      result = -1;
  }
  if (result == 0) {
    ifreq req;
    name_request(&req, name);
    if (ioctl(sock, SIOCGIFHWADDR, &req) != 0) {
      result = -1;
    } else {
      const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
      snprintf(info->mac, 32, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    }
  }
  free(buf);
  close(sock);
  return result;
}

int netcom_NIC_Get_Dev_Name_List(netcom_nic_dev_name_st** list) {
  if (list == nullptr) return -1;  // nowhere to store the list
  if (*list != nullptr) {
    log_Debug("NETCOM_NIC_DEV_NAME != NULL\n");
    return -1;
  }
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    log_Debug("getifaddrs failed.\n");
    return -1;
  }
  netcom_nic_dev_name_st* head = nullptr;
  for (const ifaddrs* e = all; e != nullptr; e = e->ifa_next) {
    if (!usable(e)) continue;
    netcom_nic_dev_name_st** at = &head;
    while (*at != nullptr && strcmp((*at)->name, e->ifa_name) < 0) at = &(*at)->next;
    if (*at != nullptr && strncmp((*at)->name, e->ifa_name, 16) == 0) continue;
    auto* node = static_cast<netcom_nic_dev_name_st*>(calloc(1, sizeof(netcom_nic_dev_name_st)));
    if (node == nullptr) {
      netcom_NIC_Free_Dev_Name_List(head);
      freeifaddrs(all);
      return -1;
    }
    strncpy(node->name, e->ifa_name, 16);
    node->broadcast = (e->ifa_flags & IFF_BROADCAST) != 0;
    node->running = (e->ifa_flags & IFF_RUNNING) != 0;
    node->master = (e->ifa_flags & IFF_MASTER) != 0;
    node->slave = (e->ifa_flags & IFF_SLAVE) != 0;
    node->next = *at;
    *at = node;
  }
  freeifaddrs(all);
  *list = head;
  return 0;
}

void netcom_NIC_Free_Dev_Name_List(netcom_nic_dev_name_st* list) {
  while (list != nullptr) {
    netcom_nic_dev_name_st* next = list->next;
    free(list);
    list = next;
  }
}

int netcom_EEPROM_Get_Info(const char* name, eeprom_info* info) {
  static const char kFunction[] = "netcom_EEPROM_Get_Info";
  if (name == nullptr || info == nullptr) return -1;
  strncpy(info->name, name, 16);
  strncpy(info->mac, kZeroMac, 31);

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    log_Debug("%s socket failed errno=[%d]", kFunction, errno);
    return -1;
  }
  constexpr int kMacBytes = 6;
  auto* eeprom = static_cast<ethtool_eeprom*>(calloc(1, sizeof(ethtool_eeprom) + kMacBytes));
  if (eeprom == nullptr) {
    log_Debug("%s calloc failed errno=[%d]", kFunction, errno);
    close(sock);
    return -1;
  }
  eeprom->cmd = ETHTOOL_GEEPROM;
  eeprom->magic = 0;
  eeprom->offset = 0;
  eeprom->len = kMacBytes;
  ifreq req;
  name_request(&req, name);
  req.ifr_data = reinterpret_cast<char*>(eeprom);
  int result = 0;
  if (ioctl(sock, SIOCETHTOOL, &req) == 0) {
    const unsigned char* d = eeprom->data;
    snprintf(info->mac, 32, "%02X:%02X:%02X:%02X:%02X:%02X", d[0], d[1], d[2], d[3], d[4], d[5]);
  } else {
    log_Debug("%s ioctl SIOCETHTOOL failed errno=[%d]", kFunction, errno);
    result = -1;
  }
  free(eeprom);
  close(sock);
  return result;
}

int netcom_Get_MAC(char* name, std::string& mac) {
  eeprom_info info;
  memset(&info, 0, sizeof info);
  if (netcom_EEPROM_Get_Info(name, &info) != 0) return kNicMacUnavailable;
  mac = info.mac;
  return 0;
}
