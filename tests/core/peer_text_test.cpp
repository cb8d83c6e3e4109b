// Peer text on its way into a log line: cut, escaped, never a forged line.
#include "core/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerText, EscapesControlBytesAndCutsLongText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"a\r\nforged line", "a\\x0D\\x0Aforged line"},
      {"\x1b[2J", "\\x1B[2J"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 passes as it is
      {std::string(256, 'x'), std::string(256, 'x')},
      {std::string(257, 'x'), std::string(256, 'x') + "..."},
      {std::string(1 << 20, 'y'), std::string(256, 'y') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 32));
    EXPECT_EQ(c.out, nvrkit::peer_text(c.in.data(), c.in.size()));
  }
  EXPECT_EQ("", nvrkit::peer_text(nullptr));
  EXPECT_EQ("ok\\x0A", nvrkit::peer_text("ok\n"));
}

}  // namespace
