// Parsers of the kernel's text tables "/proc/net/route" and "/proc/net/arp".
// Internal: not exported. They take an open stream, so that the same code
// reads the real files and, through the *_text forms, any text given in
// memory (tests, fuzzing).
#ifndef NVRKIT_NETDIAG_PROC_PARSE_H
#define NVRKIT_NETDIAG_PROC_PARSE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace nvrkit::netdiag {

/// Route table: after the header line, lines are read 255 bytes at a time
/// and split at spaces, tabs and line ends. A line counts when its first
/// token is `name`, its second parses as hexadecimal to 0 and a third token
/// (the gateway, hexadecimal, as the kernel prints an in_addr) follows. The
/// last line that counts wins. False (`*gateway` untouched) when none does.
bool route_default_gateway(FILE* route, const char* name, in_addr* gateway);
/// The same over `len` bytes of `text`.
bool route_default_gateway_text(const char* text, size_t len, const char* name, in_addr* gateway);

/// Neighbour table: after the header line, lines are read 1023 bytes at a
/// time and split at spaces. The first line whose first token is `dotted`
/// decides: its fourth token, or "00:00:00:00:00:00" when it has fewer.
/// "00:00:00:00:00:00" too when no line matches.
std::string arp_hw_address(FILE* arp, const char* dotted);
/// The same over `len` bytes of `text`.
std::string arp_hw_address_text(const char* text, size_t len, const char* dotted);

}  // namespace nvrkit::netdiag

#endif
