#include "core/peer_text.h"

#include <cstring>

namespace nvrkit {

std::string peer_text(const void* data, std::size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t shown = len < kPeerTextLogMax ? len : kPeerTextLogMax;
  std::string out;
  out.reserve(shown + 8);
  for (std::size_t i = 0; i < shown; ++i) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown < len) out += "...";
  return out;
}

std::string peer_text(const char* text) { return text ? peer_text(text, std::strlen(text)) : std::string(); }

}  // namespace nvrkit
