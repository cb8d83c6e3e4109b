// Peer text made safe for a log line: at most kPeerTextLogMax bytes, then
// "..." when cut, with the bytes 0x00-0x1F and 0x7F written as \xHH, so a
// camera cannot forge log lines, reach the terminal with ESC or flood the
// log. Internal.
#ifndef NVRKIT_CORE_PEER_TEXT_H
#define NVRKIT_CORE_PEER_TEXT_H

#include <cstddef>
#include <string>

namespace nvrkit {

constexpr std::size_t kPeerTextLogMax = 256;

/// `len` bytes of peer text prepared for a log line.
std::string peer_text(const void* data, std::size_t len);
/// A terminated peer text prepared for a log line (null gives "").
std::string peer_text(const char* text);

}  // namespace nvrkit

#endif
