// Information on the machine's own network interfaces.
#ifndef NVRKIT_NIC_INFO_H
#define NVRKIT_NIC_INFO_H

#include <string>

#include "nvrkit/export.h"

/// Addresses of one interface as text; every field holds 32 bytes.
struct NIC_INFO {
  char name[32];       ///< the name the caller asked for
  char mac[32];        ///< "AA:BB:CC:DD:EE:FF", upper-case
  char ip[32];         ///< IPv4 address, dotted
  char netmask[32];    ///< netmask, dotted
  char gateway[32];    ///< default gateway through this interface, dotted
  char broadcast[32];  ///< broadcast address, dotted
  char dstaddr[32];    ///< point-to-point peer (the address itself otherwise)
};

/// One node of the sorted interface name list; allocated by the library.
struct netcom_nic_dev_name_st {
  char name[17];                 ///< at most 16 characters, always terminated
  bool broadcast;                ///< IFF_BROADCAST
  bool running;                  ///< IFF_RUNNING
  bool master;                   ///< IFF_MASTER
  bool slave;                    ///< IFF_SLAVE
  netcom_nic_dev_name_st* next;  ///< following node, null at the end
};

/// Factory MAC address read from the first bytes of an interface's EEPROM.
struct eeprom_info {
  char name[17];  ///< at most 16 characters of the name asked for
  char mac[32];   ///< "AA:BB:CC:DD:EE:FF", upper-case
};

/// netcom_Get_MAC result when the EEPROM cannot be read.
enum : int { kNicMacUnavailable = -2 };

/// Number of usable interfaces (a link-level entry that is up and not
/// loopback); 0 when the interface list cannot be read (logged).
NVRKIT_API int netcom_NIC_Count_Interface();

/// Fills `info` for interface `name`: first the prefill (name, MAC
/// "00:00:00:00:00:00", the five addresses "0.0.0.0", each field zero-padded
/// to 31 bytes, its last byte left as the caller had it), then the IPv4
/// addresses of the records that carry exactly this name, the default
/// gateway from "/proc/net/route" ("0.0.0.0" when there is none or the
/// table cannot be read) and the MAC. 0 when done; -1 for a null argument,
/// an unknown name or a failing request, `info` keeping what was filled so
/// far. Silent.
NVRKIT_API int netcom_NIC_Get_Info(char* name, NIC_INFO* info);

/// Builds the list of usable interfaces, sorted by strcmp of the names, and
/// stores its head in `*list`, which must be null on entry (otherwise -1,
/// logged, the list untouched). 0 when done (an empty list leaves the head
/// null); -1 when the interface list cannot be read or a node cannot be
/// allocated. The caller frees the list with netcom_NIC_Free_Dev_Name_List.
NVRKIT_API int netcom_NIC_Get_Dev_Name_List(netcom_nic_dev_name_st** list);

/// Frees every node of `list`; null does nothing.
NVRKIT_API void netcom_NIC_Free_Dev_Name_List(netcom_nic_dev_name_st* list);

/// Reads six bytes at offset 0 of the EEPROM of `name` through ethtool and
/// writes them into `info->mac`, after prefilling the name and the MAC
/// "00:00:00:00:00:00". 0 when done; -1 for a null argument or a failing
/// request (logged, the prefill kept).
NVRKIT_API int netcom_EEPROM_Get_Info(const char* name, eeprom_info* info);

/// Replaces `mac` with the EEPROM MAC of `name`: 0 when done,
/// kNicMacUnavailable (-2) when it cannot be read (`mac` unchanged).
NVRKIT_API int netcom_Get_MAC(char* name, std::string& mac);

#endif
