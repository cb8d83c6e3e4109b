// WWW-Authenticate values from a hostile camera: the challenge parser on
// random bytes (split into one or more header values), then the choice of
// the strongest challenge and its answer. Checks: the parser keeps its
// bounds, a chosen challenge is one the library can answer, and an answer
// never carries a byte that would end or forge a header line.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "check.h"
#include "net/http_auth.h"
#include "nvrkit/http_auth.h"

namespace auth = nvrkit::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int lines = in.ConsumeIntegralInRange<int>(1, 4);
  std::vector<auth::Challenge> list;
  NvrAuthChallenges pub;
  for (int i = 0; i < lines; ++i) {
    std::string value =
        i + 1 < lines ? in.ConsumeRandomLengthString(512) : in.ConsumeRemainingBytesAsString();
    std::size_t before = list.size();
    int usable = auth::parse_challenges(value, list);
    CHECK(usable >= 0 && static_cast<std::size_t>(usable) <= list.size() - before);
    CHECK(list.size() <= auth::kMaxChallenges);
    pub.add(value.data(), value.size());
  }
  for (const auth::Challenge& c : list) {
    CHECK(c.realm.size() <= auth::kMaxValue && c.nonce.size() <= auth::kMaxValue);
    CHECK(c.opaque.size() <= auth::kMaxValue && c.algorithm.size() <= auth::kMaxValue);
  }
  int best = auth::strongest(list);
  CHECK(best < static_cast<int>(list.size()));
  CHECK((best < 0) == (pub.strongest() == NvrAuthScheme::kNone));
  if (best >= 0) {
    const auth::Challenge& c = list[static_cast<std::size_t>(best)];
    CHECK(c.scheme != NvrAuthScheme::kNone);
    CHECK(pub.strongest() == c.scheme);
    std::string v;
    bool ok = pub.authorization("admin", "secret", "GET", "/cgi-bin/status", 1, "0a4f113b", v);
    // A nonce or realm may hold any byte; an answer that could not keep
    // them inside its quoted strings must be refused, never sent.
    if (ok) {
      CHECK(!v.empty());
      for (unsigned char ch : v) CHECK(ch != '\r' && ch != '\n' && ch != 0);
    } else {
      CHECK(v.empty());
    }
  }
  return 0;
}
