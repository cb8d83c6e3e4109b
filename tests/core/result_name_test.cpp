// Every result constant has its own name and text, and unknown values say so.
#include "nvrkit/result_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
#include "nvrkit/tcp_session.h"

namespace {

// A result is looked up by family and number together, which the two rows with -3 depend on. The
// name must match exactly, while the description only has to differ from the fallback text, so
// rewording it does not break the test.
TEST(ResultName, NamesTheConstantAndDescribesIt) {
  struct Case {
    NvrResultFamily family;
    int code;
    const char* name;
  } cases[] = {
      {NvrResultFamily::kRest, kRestBodyFailed, "kRestBodyFailed"},
      {NvrResultFamily::kRest, kRestNotJson, "kRestNotJson"},
      {NvrResultFamily::kHttpState, kHttpUnauthorized, "kHttpUnauthorized"},
      {NvrResultFamily::kHttpState, kHttpNotFound, "kHttpNotFound"},
      {NvrResultFamily::kHttpSend, kHttpCredentialTooLong, "kHttpCredentialTooLong"},
      {NvrResultFamily::kReadLine, kReadLineTimedOut, "kReadLineTimedOut"},
      // The same number means different things in different families.
      {NvrResultFamily::kHttpSend, -3, "kHttpSendFailed"},
      {NvrResultFamily::kReadLine, -3, "kReadLineTimedOut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.name, nvrkit_result_name(c.family, c.code));
    EXPECT_STRNE("unknown result", nvrkit_strerror(c.family, c.code));
  }
}

// Both an unlisted number and a family value outside the enumeration must end in the fallback
// string, so a lookup may not use either one as an unchecked index.
TEST(ResultName, UnknownValuesAreNamedUnknown) {
  for (NvrResultFamily f : {NvrResultFamily::kRest, NvrResultFamily::kHttpState, NvrResultFamily::kHttpSend,
                            NvrResultFamily::kReadLine}) {
    EXPECT_STREQ("unknown", nvrkit_result_name(f, 12345));
    EXPECT_STREQ("unknown result", nvrkit_strerror(f, 12345));
  }
  EXPECT_STREQ("unknown", nvrkit_result_name(static_cast<NvrResultFamily>(99), 0));
}

// The insert reports false when the text is already in the set, so two states that share a
// description fail here. The loop steps through consecutive integers, and two values without a
// text would also collide, on "unknown result".
TEST(ResultName, TextsWithinAFamilyAreDistinct) {
  std::set<std::string> texts;
  for (int state = kHttpIdle; state <= kHttpNotFound; ++state)
    EXPECT_TRUE(texts.insert(nvrkit_strerror(NvrResultFamily::kHttpState, state)).second) << state;
}

}  // namespace
