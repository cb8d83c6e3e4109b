// The authorisation engine: the published Digest examples as exact vectors,
// the challenge parser on honest and hostile values, the choice of the
// strongest challenge, stale nonces and the per-camera cache.
#include "net/http_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "nvrkit/http_auth.h"

namespace auth = nvrkit::auth;

namespace {

// The parameter `name`'s value in an Authorization value ("" when absent).
std::string param(const std::string& value, const std::string& name) {
  // The leading space ties the match to a whole parameter name: a search for nonce finds " nonce="
  // and passes over "cnonce=". It also means a parameter is found only if a space stands before
  // it, which holds for the first one too, after "Digest ".
  std::string key = " " + name + "=";
  std::size_t at = value.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // A quoted value ends at the very next quote and escapes are not undone, so this helper can't
  // read a value that holds \" inside.
  if (value[at] == '"') {
    std::size_t end = value.find('"', at + 1);
    return value.substr(at + 1, end - at - 1);
  }
  // Unquoted values such as nc=00000001 run up to the next comma, or to the end of the text for
  // the last parameter.
  std::size_t end = value.find(',', at);
  return value.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// RFC 7616 section 3.9.1: one 401 with an SHA-256 and an MD5 challenge.
const char kRfc7616Sha256[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// Differs from the SHA-256 challenge only in its algorithm, so a different response can come only
// from the hash chosen.
const char kRfc7616Md5[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// Passed in rather than generated, because the response hashes the client nonce and a random one
// would give a different response on each run.
const char kRfc7616Cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(HttpAuthVectors, Rfc7616ExamplesGiveThePublishedResponses) {
  struct Case {
    const char* challenge;
    NvrAuthScheme scheme;
    const char* response;
  } cases[] = {
      {kRfc7616Md5, NvrAuthScheme::kDigestMd5, "8ca523f5e9506fed4657c9700eebdbec"},
      {kRfc7616Sha256, NvrAuthScheme::kDigestSha256,
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const Case& c : cases) {
    NvrAuthChallenges ch;
    // The count must be 1: the comma inside the quoted qop list must not start a second challenge.
    ASSERT_EQ(ch.add(c.challenge), 1) << c.challenge;
    ASSERT_EQ(ch.strongest(), c.scheme);
    std::string v;
    // The published responses hold for exactly these inputs. Changing the case of a letter in the
    // password, the method, the path or the count changes the whole digest.
    ASSERT_TRUE(ch.authorization("Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, kRfc7616Cnonce, v));
    EXPECT_EQ(param(v, "response"), c.response) << v;
    EXPECT_EQ(param(v, "username"), "Mufasa");
    EXPECT_EQ(param(v, "realm"), "http-auth@example.org");
    EXPECT_EQ(param(v, "uri"), "/dir/index.html");
    // The challenge offers "auth, auth-int"; the engine has to pick one and send back that single
    // word, not the list.
    EXPECT_EQ(param(v, "qop"), "auth");
    EXPECT_EQ(param(v, "nc"), "00000001");
    EXPECT_EQ(param(v, "cnonce"), kRfc7616Cnonce);
    EXPECT_EQ(param(v, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(v.rfind("Digest ", 0), 0u);
  }
  // Both in one reply: SHA-256 is answered.
  NvrAuthChallenges both;
  // The stronger challenge goes in first, so an engine that simply kept the last one added would
  // fail here. The parser cases cover the opposite order.
  both.add(kRfc7616Sha256);
  both.add(kRfc7616Md5);
  EXPECT_EQ(both.strongest(), NvrAuthScheme::kDigestSha256);
}

TEST(HttpAuthVectors, Rfc2617ExampleAndTheFormWithoutQop) {
  NvrAuthChallenges ch;
  ch.add(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  std::string v;
  // The password is spelled with a capital O here, unlike in the vectors above. The spelling
  // belongs to this vector, so the two must not be unified.
  ASSERT_TRUE(ch.authorization("Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b", v));
  EXPECT_EQ(param(v, "response"), "6629fae49393a05397450978507c4ef1");
  // No algorithm offered, none sent back.
  EXPECT_EQ(v.find("algorithm"), std::string::npos) << v;

  // RFC 2069: no qop, so neither nc nor cnonce, and the short response form;
  // an empty qop (npm http-auth's qop: 'none') gets the same answer.
  for (const char* qop : {"", "qop=\"\", "}) {
    // The first pass adds nothing, so the challenge has no qop parameter at all; the second
    // inserts an empty one in front of opaque. Both must lead to the same response.
    SCOPED_TRACE(qop);
    NvrAuthChallenges old;
    const std::string challenge =
        std::string("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", ") +
        qop + "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    old.add(challenge.c_str());
    // A null client nonce is accepted and none appears in the answer. The string v still holds the
    // previous answer, so the checks below also need the call to replace its content.
    ASSERT_TRUE(old.authorization("Mufasa", "CircleOfLife", "GET", "/dir/index.html", 1, nullptr, v));
    EXPECT_EQ(param(v, "response"), "1949323746fe6a43ef61f9606e7febea");
    // Searching the raw text is enough here, since "nonce=" does not contain "nc=": an e follows
    // its c.
    EXPECT_EQ(v.find("nc="), std::string::npos);
    EXPECT_EQ(v.find("cnonce"), std::string::npos);
    EXPECT_EQ(v.find("qop"), std::string::npos);
  }
}

TEST(HttpAuthVectors, HashesComeFromTheirAlgorithms) {
  // FIPS 180-4 and RFC 1321 values for "abc".
  EXPECT_EQ(auth::hex_digest(NvrAuthScheme::kDigestMd5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(auth::hex_digest(NvrAuthScheme::kDigestSha256, "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A -sess scheme passed to hex_digest gives the plain hash of its base algorithm; the session
  // step belongs to digest_value. SHA-512/256 has its own starting values, so cutting a SHA-512
  // result to 256 bits would not give this digest.
  EXPECT_EQ(auth::hex_digest(NvrAuthScheme::kDigestSha512_256Sess, "abc"),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

TEST(HttpAuthVectors, SessVariantsHashTheNonceAndCnonceIntoHa1) {
  // -sess: HA1 = H(H(user:realm:pass):nonce:cnonce), computed here step by step.
  auth::Challenge c;
  // The challenge is filled by hand, without the parser, so scheme and algorithm have to agree:
  // scheme selects the hash, while the algorithm text is what the answer is expected to carry.
  c.scheme = NvrAuthScheme::kDigestSha256Sess;
  c.algorithm = "SHA-256-sess";
  c.realm = "cam";
  c.nonce = "n1";
  c.qop_auth = true;
  std::string v;
  // Count 2 rather than 1 shows that the argument reaches both the header and the hash; it is
  // written as eight digits, 00000002.
  ASSERT_TRUE(auth::digest_value(c, "u", "p", "GET", "/x", 2, "c1", v));
  auto H = [](const std::string& s) { return auth::hex_digest(NvrAuthScheme::kDigestSha256, s); };
  // The inner hash covers u:cam:p. Its hex text, not its raw bytes, is then joined with the nonce
  // and the client nonce and hashed again.
  std::string ha1 = H(H("u:cam:p") + ":n1:c1");
  EXPECT_EQ(param(v, "response"), H(ha1 + ":n1:00000002:c1:auth:" + H("GET:/x")));
  EXPECT_EQ(param(v, "algorithm"), "SHA-256-sess");
}

TEST(HttpAuthEngine, RefusesWhatWouldForgeAHeaderOrPassTheLimits) {
  NvrAuthChallenges ch;
  ch.add("Digest realm=\"r\", nonce=\"n\", qop=auth");
  std::string v;
  // 255 characters is the longest user name and the longest password accepted; the 256-character
  // strings below are one over and are refused.
  std::string u255(255, 'u'), p255(255, 'p');
  EXPECT_TRUE(ch.authorization(u255.c_str(), p255.c_str(), "GET", "/", 1, nullptr, v));
  // With a null client nonce and a qop on offer, the engine makes its own of 32 characters.
  EXPECT_EQ(param(v, "cnonce").size(), 32u);  // from getrandom
  std::string u256(256, 'u'), p256(256, 'p');
  EXPECT_FALSE(ch.authorization(u256.c_str(), "p", "GET", "/", 1, nullptr, v));
  // The successful call above left an answer in v, so an empty string here proves that a refusal
  // clears the output instead of leaving the old credentials in it.
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(ch.authorization("u", p256.c_str(), "GET", "/", 1, nullptr, v));
  EXPECT_FALSE(ch.authorization("u\r\nX-Evil: 1", "p", "GET", "/", 1, nullptr, v));
  EXPECT_FALSE(ch.authorization("u", "p", "GET", "/\r\nX: 1", 1, nullptr, v));
  // Nonce counts start at 1, so 0 is refused; cache_take likewise hands out 1 first.
  EXPECT_FALSE(ch.authorization("u", "p", "GET", "/", 0, nullptr, v));
  EXPECT_FALSE(ch.authorization(nullptr, "p", "GET", "/", 1, nullptr, v));
  // A camera's nonce or realm holding a line end would forge a request
  // header line when sent back: refused instead.
  for (const char* hostile :
       {"Digest realm=\"r\", nonce=\"n\r\nX-Evil: 1\"", "Digest realm=\"r\nX: 1\", nonce=\"n\"",
        "Digest realm=\"r\", nonce=\"n\", opaque=\"o\\\r\\\nX: 1\""}) {
    // In the third value each line-end character follows a backslash. Undoing the escapes yields a
    // bare CR and LF, so a check for the escaped form alone would miss them. The result of add is
    // left open: what matters is that no answer comes out.
    NvrAuthChallenges evil;
    evil.add(hostile);
    std::string e;
    EXPECT_FALSE(evil.authorization("u", "p", "GET", "/", 1, nullptr, e)) << hostile << " gave " << e;
    EXPECT_EQ(e.find('\n'), std::string::npos);
  }
  // Quotes and backslashes in a user name are escaped, not left to end the string.
  ASSERT_TRUE(ch.authorization("a\"b\\c", "p", "GET", "/", 1, nullptr, v));
  // Looks at the raw text because param() would stop at the escaped quote. The name a"b\c has to
  // travel as a\"b\\c.
  EXPECT_NE(v.find("username=\"a\\\"b\\\\c\""), std::string::npos) << v;
  // Two fresh client nonces differ.
  EXPECT_NE(auth::random_cnonce(), auth::random_cnonce());

  // Basic keeps its 63-byte user:pass limit.
  NvrAuthChallenges basic;
  basic.add("Basic realm=\"cam\"");
  ASSERT_TRUE(basic.authorization("Aladdin", "open sesame", "GET", "/", 1, nullptr, v));
  // The text after "Basic " is the base64 form of Aladdin:open sesame; the method, path and count
  // leave no trace in it.
  EXPECT_EQ(v, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // 40 + 1 + 23 = 64 bytes with the colon, one over the limit. Each part alone is well below the
  // 255 allowed for Digest, so it is the joined length that counts here.
  EXPECT_FALSE(basic.authorization(std::string(40, 'u').c_str(), std::string(23, 'p').c_str(), "GET", "/", 1,
                                   nullptr, v));
}

TEST(HttpAuthEngine, UserhashSendsTheHashedName) {
  NvrAuthChallenges ch;
  ch.add("Digest realm=\"api\", nonce=\"n\", qop=auth, algorithm=SHA-256, userhash=true");
  std::string v;
  ASSERT_TRUE(ch.authorization("Mufasa", "p", "GET", "/", 1, "c", v));
  // The name is hashed together with the realm, as Mufasa:api, using the challenge's own
  // algorithm.
  EXPECT_EQ(param(v, "username"), auth::hex_digest(NvrAuthScheme::kDigestSha256, "Mufasa:api"));
  EXPECT_EQ(param(v, "userhash"), "true");
}

// ---- the parser ----

struct ParseCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<const char*> values;  // one WWW-Authenticate line each
  NvrAuthScheme strongest;
  // The realm of the winning challenge, with escapes undone; empty when nothing is usable or the
  // winner has no realm.
  std::string realm;
  bool stale;
};

class HttpAuthParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HttpAuthParse, PicksTheStrongestChallenge) {
  const ParseCase& c = GetParam();
  NvrAuthChallenges ch;
  // The lines go one by one into the same object, so the ranking has to work across header lines
  // as well as within one. The return value is ignored because some cases yield no challenge.
  for (const char* v : c.values) ch.add(v);
  EXPECT_EQ(ch.strongest(), c.strongest) << nvrkit_auth_scheme_name(ch.strongest());
  EXPECT_EQ(ch.realm(), c.realm);
  EXPECT_EQ(ch.stale(), c.stale);
}

// Commas separate both parameters and challenges, so the parser must tell a new scheme word from a
// parameter name. In unclosed_quote, the quote opened before "never" closes just after "nonce=",
// so that text becomes part of the realm, no nonce is left and the challenge is unusable. A
// missing realm value does no such harm: param_without_value still has its nonce and can be
// answered. Cases expecting kNone also expect an empty realm and no stale flag.
const ParseCase kParseCases[] = {
    {"basic", {"Basic realm=\"cam\""}, NvrAuthScheme::kBasic, "cam", false},
    {"basic_token68", {"Basic YWxhZGRpbjpvcGVuc2VzYW1l=="}, NvrAuthScheme::kBasic, "", false},
    {"digest_md5_default", {"Digest realm=\"cam\", nonce=\"n\""}, NvrAuthScheme::kDigestMd5, "cam", false},
    {"case_and_spacing",
     {"dIgEsT   REALM = \"cam\" ,NONCE=n,\tALGORITHM = sha-256 , QOP=\"AUTH\""},
     NvrAuthScheme::kDigestSha256,
     "cam",
     false},
    {"no_space_after_commas",
     {"Digest realm=\"a,b\",nonce=\"x\",qop=auth"},
     NvrAuthScheme::kDigestMd5,
     "a,b",
     false},
    {"escaped_quotes",
     {"Digest realm=\"a\\\"b\\\\c\", nonce=\"n\""},
     NvrAuthScheme::kDigestMd5,
     "a\"b\\c",
     false},
    {"two_lines_strongest_second",
     {"Digest realm=\"m\", nonce=\"n\", algorithm=MD5, qop=auth",
      "Digest realm=\"s\", nonce=\"n\", algorithm=SHA-256, qop=auth"},
     NvrAuthScheme::kDigestSha256,
     "s",
     false},
    {"three_in_one_line",
     {"Basic realm=\"b\", Digest realm=\"m\", nonce=\"1\", Digest realm=\"x\", nonce=\"2\", "
      "algorithm=SHA-512-256, qop=\"auth\""},
     NvrAuthScheme::kDigestSha512_256,
     "x",
     false},
    {"basic_token68_then_digest",
     {"Basic abc=, Digest realm=\"d\", nonce=\"n\""},
     NvrAuthScheme::kDigestMd5,
     "d",
     false},
    {"qop_preferred_within_algorithm",
     {"Digest realm=\"plain\", nonce=\"n\", algorithm=MD5", "Digest realm=\"qop\", nonce=\"n\", qop=auth"},
     NvrAuthScheme::kDigestMd5,
     "qop",
     false},
    {"plain_before_sess",
     {"Digest realm=\"sess\", nonce=\"n\", algorithm=SHA-256-sess, qop=auth",
      "Digest realm=\"plain\", nonce=\"n\", algorithm=SHA-256, qop=auth"},
     NvrAuthScheme::kDigestSha256,
     "plain",
     false},
    {"sess_alone",
     {"Digest realm=\"s\", nonce=\"n\", algorithm=MD5-sess"},
     NvrAuthScheme::kDigestMd5Sess,
     "s",
     false},
    {"sha512_256_sess",
     {"Digest realm=\"s\", nonce=\"n\", algorithm=SHA-512-256-sess, qop=auth"},
     NvrAuthScheme::kDigestSha512_256Sess,
     "s",
     false},
    // npm http-auth's qop: 'none' sends qop=""; curl answers it as a
    // challenge without qop (RFC 2069).
    {"empty_qop_is_no_qop",
     {"Digest realm=\"s\", nonce=\"n\", qop=\"\", algorithm=MD5"},
     NvrAuthScheme::kDigestMd5,
     "s",
     false},
    {"blank_qop_list_is_no_qop",
     {"Digest realm=\"s\", nonce=\"n\", qop=\" , \""},
     NvrAuthScheme::kDigestMd5,
     "s",
     false},
    {"auth_int_only_is_unusable",
     {"Digest realm=\"s\", nonce=\"n\", qop=\"auth-int\""},
     NvrAuthScheme::kNone,
     "",
     false},
    {"unknown_algorithm_falls_to_basic",
     {"Digest realm=\"s\", nonce=\"n\", algorithm=SHA3-512", "Basic realm=\"b\""},
     NvrAuthScheme::kBasic,
     "b",
     false},
    {"no_nonce_unusable", {"Digest realm=\"s\""}, NvrAuthScheme::kNone, "", false},
    {"unknown_schemes_only",
     {"Negotiate", "NTLM", "Bearer realm=\"x\", error=\"y\""},
     NvrAuthScheme::kNone,
     "",
     false},
    {"unknown_scheme_then_digest",
     {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Digest realm=\"d\", nonce=\"n\""},
     NvrAuthScheme::kDigestMd5,
     "d",
     false},
    {"stale_true",
     {"Digest realm=\"s\", nonce=\"new\", stale=TRUE, qop=auth"},
     NvrAuthScheme::kDigestMd5,
     "s",
     true},
    {"stale_false",
     {"Digest realm=\"s\", nonce=\"new\", stale=false"},
     NvrAuthScheme::kDigestMd5,
     "s",
     false},
    {"repeated_param_first_wins",
     {"Digest realm=\"one\", realm=\"two\", nonce=\"n\""},
     NvrAuthScheme::kDigestMd5,
     "one",
     false},
    // Hostile or broken values: nothing usable, nothing read outside the value.
    {"empty", {""}, NvrAuthScheme::kNone, "", false},
    {"only_commas", {" , ,, ,"}, NvrAuthScheme::kNone, "", false},
    {"unclosed_quote", {"Digest realm=\"never closed, nonce=\"n\""}, NvrAuthScheme::kNone, "", false},
    {"trailing_backslash", {"Digest realm=\"x\\"}, NvrAuthScheme::kNone, "", false},
    {"equals_without_name", {"Digest =x, realm=\"r\", nonce=\"n\""}, NvrAuthScheme::kDigestMd5, "r", false},
    {"scheme_glued_to_quote", {"Digest\"realm\", Basic realm=\"b\""}, NvrAuthScheme::kBasic, "b", false},
    {"garbage_then_basic", {"\x01\x02\xff;;, Basic realm=\"b\""}, NvrAuthScheme::kBasic, "b", false},
    {"param_without_value", {"Digest realm=, nonce=\"n\""}, NvrAuthScheme::kDigestMd5, "", false},
};

// The lambda puts the case's name in the test name, where GoogleTest would otherwise show just an
// index.
INSTANTIATE_TEST_SUITE_P(Cases, HttpAuthParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(HttpAuthParseLimits, HostileSizesAreBounded) {
  // A nonce past the value limit cannot be answered (a cut one would be refused).
  std::string big = "Digest realm=\"r\", nonce=\"" + std::string(5000, 'n') + "\"";
  NvrAuthChallenges ch;
  ch.add(big.c_str());
  // The oversized nonce costs the whole challenge; it is not shortened, since a digest over part
  // of a nonce would not match the server's.
  EXPECT_EQ(ch.strongest(), NvrAuthScheme::kNone);

  // Thousands of challenges in one value: at most kMaxChallenges kept.
  std::string many;
  // Each round adds a complete challenge with a trailing comma, so the text holds 5000 valid ones
  // and only the cap can keep the list short.
  for (int i = 0; i < 5000; ++i) many += "Basic realm=\"b\", ";
  std::vector<auth::Challenge> list;
  auth::parse_challenges(many, list);
  EXPECT_EQ(list.size(), auth::kMaxChallenges);

  // Thousands of parameters in one challenge: parsed, first ones kept.
  std::string params = "Digest realm=\"r\", nonce=\"n\"";
  for (int i = 0; i < 5000; ++i) params += ", x" + std::to_string(i) + "=\"" + std::string(10, 'v') + "\"";
  // Empties the list so that the entries kept from the flood above can't influence the next
  // result.
  list.clear();
  // The return value counts challenges, not parameters. The realm and nonce stand before the 5000
  // extras, so dropping late parameters does not make the challenge unusable.
  EXPECT_EQ(auth::parse_challenges(params, list), 1);

  // A value with NUL bytes inside is read by its length, never past it.
  const char with_nul[] = "Basic realm=\"a\0b\", Digest realm=\"d\", nonce=\"n\"";
  NvrAuthChallenges nul;
  // sizeof less 1 leaves out the closing NUL but keeps the one inside the realm. The one-argument
  // add takes no length, so the explicit length is what carries the text beyond byte 14, where the
  // inner NUL sits.
  nul.add(with_nul, sizeof with_nul - 1);
  EXPECT_EQ(nul.strongest(), NvrAuthScheme::kDigestMd5);
  // And a cut one stops at its end, here inside Basic's realm: the Digest
  // challenge after the cut is never seen.
  NvrAuthChallenges cut;
  // 16 bytes end right after the b, before the closing quote. Basic still counts with its realm
  // cut short, as it needs no nonce.
  cut.add(with_nul, 16);
  EXPECT_EQ(cut.strongest(), NvrAuthScheme::kBasic);
}

// ---- the cache ----

TEST(HttpAuthCache, CountsNoncesPerCameraAndForgets) {
  // The cache is shared by the whole process, so entries left by another test would upset the
  // counts below.
  auth::cache_clear();
  auth::Challenge c;
  c.scheme = NvrAuthScheme::kDigestMd5;
  c.realm = "r";
  c.nonce = "n1";
  // Set on purpose: stale describes one reply, not the nonce, so the copy taken from the cache
  // below must come back without it.
  c.stale = true;
  auth::cache_store("cam", 80, c);
  auth::Challenge got;
  unsigned nc = 0;
  // Taking has a side effect: it returns the stored challenge and uses up one nonce count, so the
  // next take for the same camera gives 2.
  ASSERT_TRUE(auth::cache_take("cam", 80, got, nc));
  EXPECT_EQ(nc, 1u);
  EXPECT_EQ(got.nonce, "n1");
  EXPECT_FALSE(got.stale);
  ASSERT_TRUE(auth::cache_take("cam", 80, got, nc));
  EXPECT_EQ(nc, 2u);
  // The port is part of the key, so the same host on another port has no entry.
  EXPECT_FALSE(auth::cache_take("cam", 81, got, nc));
  // A new nonce (a stale answer) starts the count again.
  c.nonce = "n2";
  // Storing under an existing key replaces the entry. The count has to restart at 1 because it
  // numbers the uses of one nonce, and n2 has not been used yet.
  auth::cache_store("cam", 80, c);
  ASSERT_TRUE(auth::cache_take("cam", 80, got, nc));
  EXPECT_EQ(nc, 1u);
  EXPECT_EQ(got.nonce, "n2");
  auth::cache_forget("cam", 80);
  EXPECT_FALSE(auth::cache_take("cam", 80, got, nc));
}

TEST(HttpAuthCache, BoundedWithTheLeastRecentlyUsedGivingWay) {
  auth::cache_clear();
  auth::Challenge c;
  c.scheme = NvrAuthScheme::kDigestMd5;
  c.nonce = "n";
  // Fills the cache exactly, with the port number telling the entries apart. Port 0 is the oldest
  // at this point and would be the first to go.
  for (int i = 0; i < static_cast<int>(auth::kCacheEntries); ++i) auth::cache_store("h", i, c);
  auth::Challenge got;
  unsigned nc;
  ASSERT_TRUE(auth::cache_take("h", 0, got, nc));  // port 0 is now the most recent
  // The port serves only as a key here, so a number above the TCP range is fine and can't clash
  // with those from the loop.
  auth::cache_store("h", 100000, c);               // pushes out port 1
  EXPECT_TRUE(auth::cache_take("h", 0, got, nc));
  EXPECT_FALSE(auth::cache_take("h", 1, got, nc));
  EXPECT_TRUE(auth::cache_take("h", 100000, got, nc));
  // Leaves nothing behind in the shared cache for tests that run later.
  auth::cache_clear();
}

// ---- the strongest scheme per camera ----

TEST(HttpAuthStrongest, OrderOfSchemes) {
  // Weakest first; a -sess variant is as strong as its base algorithm.
  const std::vector<std::vector<NvrAuthScheme>> ranks = {
      {NvrAuthScheme::kNone},
      {NvrAuthScheme::kBasic},
      {NvrAuthScheme::kDigestMd5, NvrAuthScheme::kDigestMd5Sess},
      {NvrAuthScheme::kDigestSha256, NvrAuthScheme::kDigestSha256Sess},
      {NvrAuthScheme::kDigestSha512_256, NvrAuthScheme::kDigestSha512_256Sess},
  };
  // Compares each scheme with each of the eight, itself included, which makes 64 pairs. Strength
  // must rise strictly from one rank to the next and be equal within a rank.
  for (std::size_t a = 0; a < ranks.size(); ++a)
    for (std::size_t b = 0; b < ranks.size(); ++b)
      for (NvrAuthScheme x : ranks[a])
        for (NvrAuthScheme y : ranks[b]) {
          SCOPED_TRACE(std::string(nvrkit_auth_scheme_name(x)) + " / " + nvrkit_auth_scheme_name(y));
          EXPECT_EQ(auth::strength(x) < auth::strength(y), a < b);
          EXPECT_EQ(auth::strength(x) == auth::strength(y), a == b);
        }
}

TEST(HttpAuthStrongest, KeepsTheStrongestPerCameraAndIsBounded) {
  auth::strongest_clear();
  // A camera without an entry reads as kNone, the lowest rank, so whatever is noted first counts
  // as stronger.
  EXPECT_EQ(auth::strongest_known("cam", 80), NvrAuthScheme::kNone);
  auth::strongest_note("cam", 80, NvrAuthScheme::kDigestSha256);
  // Weaker schemes noted later must not lower the record: after SHA-256, neither Basic nor
  // MD5-sess changes it.
  auth::strongest_note("cam", 80, NvrAuthScheme::kBasic);
  auth::strongest_note("cam", 80, NvrAuthScheme::kDigestMd5Sess);
  auth::strongest_note("cam", 80, NvrAuthScheme::kDigestSha256Sess);  // as strong: the first stays
  EXPECT_EQ(auth::strongest_known("cam", 80), NvrAuthScheme::kDigestSha256);
  auth::strongest_note("cam", 80, NvrAuthScheme::kDigestSha512_256Sess);
  // The exact variant is kept, not its base algorithm: SHA-512-256-sess replaces SHA-256 because
  // its rank is higher.
  EXPECT_EQ(auth::strongest_known("cam", 80), NvrAuthScheme::kDigestSha512_256Sess);
  // Host text and port make the key.
  EXPECT_EQ(auth::strongest_known("cam", 81), NvrAuthScheme::kNone);
  EXPECT_EQ(auth::strongest_known("cam.local", 80), NvrAuthScheme::kNone);

  // As the Digest cache: 64 cameras, the least recently used giving way.
  auth::strongest_clear();
  for (int i = 0; i < static_cast<int>(auth::kCacheEntries); ++i)
    auth::strongest_note("h", i, NvrAuthScheme::kDigestSha256);
  // The lookup is part of the setup as well as a check: reading port 0 renews it, which leaves
  // port 1 as the oldest entry when the next note needs room.
  EXPECT_EQ(auth::strongest_known("h", 0), NvrAuthScheme::kDigestSha256);  // now the most recent
  auth::strongest_note("h", 100000, NvrAuthScheme::kDigestMd5);            // pushes out port 1
  EXPECT_EQ(auth::strongest_known("h", 0), NvrAuthScheme::kDigestSha256);
  EXPECT_EQ(auth::strongest_known("h", 1), NvrAuthScheme::kNone);
  EXPECT_EQ(auth::strongest_known("h", 100000), NvrAuthScheme::kDigestMd5);
  auth::strongest_clear();
}

TEST(HttpAuthCache, ConcurrentUsersGetDistinctNonceCounts) {
  auth::cache_clear();
  auth::Challenge c;
  c.scheme = NvrAuthScheme::kDigestMd5;
  c.nonce = "n";
  auth::cache_store("cam", 80, c);
  constexpr int kThreads = 4, kEach = 500;
  // One list per thread, created before the threads start. Each thread appends only to its own, so
  // the lists need no lock and the cache is the only thing contended for.
  std::vector<std::vector<unsigned>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kEach; ++i) {
        auth::Challenge got;
        unsigned nc = 0;
        // A take that finds no entry records nothing, so just the counts really handed out are
        // compared.
        if (auth::cache_take("cam", 80, got, nc)) seen[t].push_back(nc);
        // Other cameras come and go meanwhile.
        auth::Challenge other;
        other.nonce = "o";
        // Four threads with eight ports each make at most 32 other cameras. Together with cam that
        // is 33 entries, so this traffic alters the cache without filling 64 places.
        auth::cache_store("other" + std::to_string(t), i % 8, other);
      }
    });
  // The lists may be read only after the joins; before that the threads could still be appending
  // to them.
  for (auto& th : threads) th.join();
  // Counts start at 1, so 4 × 500 = 2000 takes can reach index 2000, and the extra element makes
  // room for it.
  std::vector<bool> used(kThreads * kEach + 1, false);
  for (auto& v : seen)
    for (unsigned nc : v) {
      // Must be an ASSERT and come first: a count beyond 2000 would otherwise index past the end
      // of used on the next line.
      ASSERT_LT(nc, used.size());
      EXPECT_FALSE(used[nc]) << "nonce count " << nc << " handed out twice";
      used[nc] = true;
    }
  auth::cache_clear();
}

}  // namespace
