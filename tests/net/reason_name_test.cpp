// Every reason has its text, and a value between the families says it is
// unknown.
#include <gtest/gtest.h>

#include "nvrkit/reason.h"

namespace {

TEST(ReasonName, EachReasonHasItsText) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {
      {0, "none"},
      {1, "connect refused"},
      {2, "connect timed out"},
      {3, "name not resolved"},
      {4, "credentials refused"},
      {5, "no usable authorisation scheme"},
      {6, "reply malformed"},
      {7, "reply too large"},
      {8, "deadline passed"},
      {9, "connected without the named interface"},
      {10, "connect failed"},
      {11, "send failed"},
      {12, "peer closed"},
      {13, "authorisation downgrade refused"},
      {14, "authorisation not sent over another kind of connection"},
      {15, "body not framed"},
      {16, "unknown"},
      {19, "unknown"},
      {20, "TLS handshake failed"},
      {21, "certificate not trusted"},
      {22, "certificate name mismatch"},
      {23, "pin mismatch"},
      {24, "first-use mismatch"},
      {25, "TLS close without close_notify"},
      {26, "first-use store not safe"},
      {27, "unknown"},
      {-1, "unknown"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(c.text, nvrkit_reason_name(static_cast<NvrReason>(c.value))) << "reason " << c.value;
}

}  // namespace
