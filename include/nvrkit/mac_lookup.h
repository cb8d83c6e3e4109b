// Hardware address of a neighbour, from the kernel's neighbour table.
#ifndef NVRKIT_MAC_LOOKUP_H
#define NVRKIT_MAC_LOOKUP_H

#include "nvrkit/cstring.h"
#include "nvrkit/export.h"

/// The text every lookup returns when it found nothing usable (an incomplete
/// neighbour entry carries the same text).
inline constexpr char kNoRemoteMac[] = "00:00:00:00:00:00";

/// One look at "/proc/net/arp" for the IPv4 address `ip` (network byte
/// order, as in in_addr::s_addr): the HW address column of the first entry
/// whose address equals it, as the kernel writes it (lower-case hex), or
/// kNoRemoteMac. Sends nothing and logs nothing; never blocks.
NVRKIT_API CString do_FindRemoteMAC(unsigned int ip);

/// Up to 20 looks, 200 milliseconds apart, returning at once the first
/// result other than kNoRemoteMac. Worst case: 20 looks and four seconds.
NVRKIT_API CString FindRemoteMAC(unsigned int ip);

#endif
