// nvrctl next to the tools an installer already trusts: curl against the
// same real servers, coreutils' base64 on the same text. Each answer of
// nvrctl is compared with theirs, byte for byte where there are bytes.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "simulator_tls.h"
#include "support/apache_fixture.h"
#include "support/digest_peer.h"
#include "support/emulator.h"
#include "support/lighttpd_fixture.h"
#include "support/listener.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/script_server.h"
#include "support/server_process.h"

namespace {

struct Ran {
  int status = -1;
  std::string out;  // standard output alone
  std::string err;  // standard error alone
};

// The binary under test: the installed one, or NVRCTL_UNDER_TEST (to run
// these tests against another build).
std::string binary() {
  const char* other = getenv("NVRCTL_UNDER_TEST");
  return nvrtest::target_program(other != nullptr && *other != '\0' ? other : NVRCTL_INSTALLED);
}

// nvrctl with `args`, standard output and error kept apart.
Ran run_nvrctl(const std::string& args) {
  nvrtest::TempDir dir;
  Ran r;
  r.status = nvrtest::shell(
      "{ HOSTUTIL_DEBUG_LOG=off " + binary() + " " + args + " 2>" + dir.file("err") + "; }", &r.out);
  r.err = nvrtest::read_text_file(dir.file("err"));
  return r;
}

bool have_curl() { return access("/usr/bin/curl", X_OK) == 0; }

// A password file in `dir` holding `password`, for --password-file.
std::string password_file(const nvrtest::TempDir& dir, const std::string& password) {
  nvrtest::write_text_file(dir.file("password"), password + "\n");
  return dir.file("password");
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

// Text lines of 76 characters, `n` bytes in all.
std::string text_bytes(size_t n) {
  std::string data;
  while (data.size() < n) data += "camera log line " + std::to_string(data.size()) + "\n";
  return data.substr(0, n);
}

// The bodies that a Digest camera must hand over whole: text of exactly
// 1 MiB and a little more, random bytes past 1 MiB.
struct Body {
  const char* name;
  std::string data;
};
std::vector<Body> big_bodies() {
  return {{"mib.txt", text_bytes(1 << 20)},
          {"more.txt", text_bytes((1 << 20) + 1000)},
          {"random.bin", random_bytes(1536 * 1024 + 7, 28)}};
}

// curl --digest and nvrctl fetch `url` into files; both get the file's bytes.
void expect_same_as_curl(const std::string& url, const std::string& extra_curl,
                         const std::string& extra_nvrctl, const std::string& password_file,
                         const std::string& want) {
  nvrtest::TempDir dir;
  std::string curl_out;
  ASSERT_EQ(0, nvrtest::shell("curl -sS --fail --digest " + extra_curl +
                                  " -u 'admin:" + nvrtest::LighttpdServer::kPassword + "' -o " +
                                  dir.file("curl") + " '" + url + "'",
                              &curl_out))
      << curl_out;
  const std::string curl_got = nvrtest::read_text_file(dir.file("curl"));
  ASSERT_EQ(want.size(), curl_got.size());
  ASSERT_TRUE(want == curl_got);
  const std::string common =
      "http '" + url + "' -u admin --password-file " + password_file + " -t 5 " + extra_nvrctl;
  Ran r = run_nvrctl(common + " -o " + dir.file("mine"));
  EXPECT_EQ(0, r.status) << r.out << r.err;
  const std::string mine = nvrtest::read_text_file(dir.file("mine"));
  EXPECT_EQ(curl_got.size(), mine.size());
  EXPECT_TRUE(curl_got == mine) << "the bytes differ from curl's";
  EXPECT_NE(std::string::npos, r.out.find("state 3: ok, HTTP/1.1 200 OK")) << r.out;
  // --print-reply streams the same reply whole, and the state follows.
  r = run_nvrctl(common + " --print-reply");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.rfind("HTTP/1.1 200 OK\n", 0)) << r.out.substr(0, 300);
  EXPECT_NE(std::string::npos, r.out.find("Content-Length: " + std::to_string(want.size()) + "\n"));
  EXPECT_NE(std::string::npos, r.out.find("state 3: ok, HTTP/1.1 200 OK", r.out.size() - 200))
      << r.out.substr(r.out.size() - 200);
  EXPECT_EQ(std::string::npos, r.err.find("cut short")) << r.err;
}

}  // namespace

namespace {

// Each body, written into `folder` (unless empty: there already), fetched
// from `url` + its name by curl and nvrctl.
void expect_bodies_as_curl(const std::vector<Body>& bodies, const std::string& folder, const std::string& url,
                           const std::string& extra_curl, const std::string& extra_nvrctl,
                           const std::string& password_file) {
  for (const Body& b : bodies) {
    SCOPED_TRACE(url + b.name);
    if (!folder.empty()) nvrtest::write_text_file(folder + "/" + b.name, b.data);
    expect_same_as_curl(url + b.name, extra_curl, extra_nvrctl, password_file, b.data);
  }
}

}  // namespace

TEST(NvrctlNextToCurl, DigestBodiesOfAMebibyteAndMoreArriveWhole) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  nvrtest::TempDir dir;
  const std::string password = password_file(dir, nvrtest::LighttpdServer::kPassword);
  const std::vector<Body> bodies = big_bodies();
  {
    NVRTEST_START_LIGHTTPD(lighttpd);
    expect_bodies_as_curl(bodies, lighttpd.docroot() + "/md5",
                          "http://127.0.0.1:" + std::to_string(lighttpd.port()) + "/md5/", "", "", password);
    // Digest over TLS: the camera simulator's TLS front before lighttpd.
    nvrctl::TlsFront front;
    ASSERT_TRUE(front.start(lighttpd.port()));
    expect_bodies_as_curl(bodies, "", "https://127.0.0.1:" + std::to_string(front.port()) + "/md5/", "-k",
                          "--pin " + front.fingerprint(), password);
  }
  NVRTEST_START_APACHE(apache);
  expect_bodies_as_curl(bodies, apache.docroot() + "/secure",
                        "http://127.0.0.1:" + std::to_string(apache.port()) + "/secure/", "", "", password);
}

namespace {

// Whether a request head carries credentials.
bool has_authorization(const std::string& head) { return head.find("\nAuthorization:") != std::string::npos; }

}  // namespace

TEST(NvrctlNextToCurl, CredentialsGoOutOnlyInAnswerToAChallengeUnlessBasicIsAskedFor) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  nvrtest::TempDir dir;
  const std::string password = password_file(dir, nvrtest::DigestPeer::kPassword);
  // curl --digest: the first request carries nothing, the answer Digest.
  std::vector<std::string> curl_heads;
  {
    nvrtest::DigestPeer peer({});
    std::string out;
    ASSERT_EQ(
        0, nvrtest::shell("curl -sS --fail --digest -u admin:" + std::string(nvrtest::DigestPeer::kPassword) +
                              " -o /dev/null http://127.0.0.1:" + std::to_string(peer.port()) + "/status",
                          &out))
        << out;
    curl_heads = peer.requests();
  }
  ASSERT_EQ(2u, curl_heads.size());
  ASSERT_FALSE(has_authorization(curl_heads[0])) << curl_heads[0];
  ASSERT_NE(std::string::npos, curl_heads[1].find("\nAuthorization: Digest ")) << curl_heads[1];
  nvrtest::DigestPeer peer({});
  Ran r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(peer.port()) +
                     " -r 'GET /status' -u admin --password-file " + password + " -t 5 -v");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> heads = peer.requests();
  ASSERT_EQ(curl_heads.size(), heads.size()) << "curl sent " << curl_heads.size() << " requests";
  for (size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    EXPECT_EQ(has_authorization(curl_heads[i]), has_authorization(heads[i]));
    EXPECT_EQ(std::string::npos, heads[i].find("Basic"));
  }
  EXPECT_NE(std::string::npos, r.out.find("Digest MD5")) << r.out;
  // -v shows both requests as sent, the credentials not.
  EXPECT_NE(std::string::npos, r.err.find("sent: GET /status HTTP/1.1")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("sent: Authorization: Digest (credentials not shown)")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("response=")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(nvrtest::DigestPeer::kPassword)) << r.err;

  // A camera that closes after its 401: the answer goes on a new connection,
  // and its reply is read from there.
  nvrtest::DigestPeer closing({"", false, false, true});
  r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(closing.port()) +
                 " -r 'GET /status' -u admin --print-reply --password-file " + password + " -t 5");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\n\ncamera ok\nstate 3: ok, HTTP/1.1 200 OK")) << r.out;
  EXPECT_EQ(2, closing.connections());

  // --basic: Basic on the first request, as the recorder sends it; -v hides
  // its token.
  nvrtest::DigestPeer basic({"", false, false, false, true});
  r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(basic.port()) +
                 " -r 'GET /status' -u admin --password-file " + password + " --basic -t 5 -v");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  heads = basic.requests();
  ASSERT_EQ(1u, heads.size());
  EXPECT_NE(std::string::npos, heads[0].find("\nAuthorization: Basic ")) << heads[0];
  const std::string token =
      heads[0].substr(heads[0].find("Basic ") + 6,
                      heads[0].find('\r', heads[0].find("Basic ")) - heads[0].find("Basic ") - 6);
  EXPECT_EQ(std::string::npos, r.err.find(token)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("sent: Authorization: Basic (credentials not shown)")) << r.err;
}

TEST(NvrctlHttpAuth, AChallengeNothingCanAnswerIsNotAWrongPassword) {
  nvrtest::TempDir dir;
  const std::string password = password_file(dir, nvrtest::DigestPeer::kPassword);
  struct Case {
    std::string challenge;
    std::string offered;
  } cases[] = {
      {"WWW-Authenticate: Digest realm=\"camera\", nonce=\"abc\", qop=\"auth-int\"\r\n",
       "Digest qop=auth-int"},
      {"WWW-Authenticate: Digest realm=\"camera\", nonce=\"abc\", algorithm=SHA-1, qop=\"auth\"\r\n",
       "Digest algorithm=SHA-1 qop=auth"},
      {"WWW-Authenticate: Negotiate\r\n", "Negotiate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    for (const char* basic : {"", " --basic"}) {
      SCOPED_TRACE(basic);
      nvrtest::DigestPeer peer({c.challenge});
      const std::string args = "http 127.0.0.1 -p " + std::to_string(peer.port()) +
                               " -r 'GET /status' -u admin --password-file " + password + " -t 5" + basic;
      Ran r = run_nvrctl(args);
      EXPECT_EQ(10, r.status) << r.out << r.err;
      EXPECT_NE(std::string::npos, r.err.find("no usable authorisation scheme: " + c.offered)) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("refused")) << r.err;
      r = run_nvrctl(args + " --json");
      EXPECT_EQ(10, r.status);
      EXPECT_NE(std::string::npos, r.out.find("\"http_status\":401")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("\"error\":\"no usable scheme\"")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("\"exit\":10")) << r.out;
    }
  }
}

TEST(NvrctlNextToCurl, TheRealStatusLineIsShownAsCurlSeesIt) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  struct Case {
    std::string reply;
    std::string status_line;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", "HTTP/1.0 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::answer(c.reply));
    const std::string port = std::to_string(server.port());
    std::string code;
    nvrtest::shell("curl -s -m 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/", &code);
    Ran r = run_nvrctl("http 127.0.0.1 -p " + port + " -t 5");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("state 6: " + c.status_line + " (")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("no reply")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.status_line)) << r.err;
    r = run_nvrctl("http 127.0.0.1 -p " + port + " -t 5 --json");
    EXPECT_NE(std::string::npos, r.out.find("\"http_status\":" + code + ",")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"status_line\":\"" + c.status_line + "\"")) << r.out;
  }
  // On the Digest path too: the answer's status line, and http_status.
  nvrtest::TempDir dir;
  password_file(dir, nvrtest::DigestPeer::kPassword);
  nvrtest::DigestPeer peer({});
  const std::string digest = "http 127.0.0.1 -p " + std::to_string(peer.port()) +
                             " -r 'GET /status' -u admin --password-file " + dir.file("password") + " -t 5";
  Ran r = run_nvrctl(digest);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("state 3: ok, HTTP/1.1 200 OK (")) << r.out;
  r = run_nvrctl(digest + " --json");
  EXPECT_NE(std::string::npos, r.out.find("\"http_status\":200")) << r.out;

  // Nothing at all, and a reply that is not HTTP, are told apart.
  nvrtest::LoopbackServer silent(nvrtest::LoopbackServer::silent());
  r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(silent.port()) + " -t 1");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("timed out after 1 s")) << r.out;
  nvrtest::LoopbackServer garbled(nvrtest::LoopbackServer::answer("SSH-2.0-OpenSSH_9.2\r\n"));
  r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(garbled.port()) + " -t 1");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("not HTTP: \"SSH-2.0-OpenSSH_9.2")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("timed out")) << r.out;
}

namespace {

// Reverses --print-reply's escaping: "\\" and \xHH.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string body_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(NvrctlNextToCurl, BodiesAsFilesHoldTheBytesCurlWrites) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  nvrtest::TempDir dir;
  const std::string body = random_bytes(300000, 5) + std::string("\0\xE9\r\n", 4);
  nvrtest::LoopbackServer server(nvrtest::LoopbackServer::answer(body_reply(body)));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/snapshot.jpg";
  ASSERT_EQ(0, nvrtest::shell("curl -s -o " + dir.file("curl") + " " + url));
  const std::string theirs = nvrtest::read_text_file(dir.file("curl"));
  ASSERT_EQ(body.size(), theirs.size());
  // -o FILE replaces an older file whole; -o - writes the body alone.
  nvrtest::write_text_file(dir.file("mine"), "an older snapshot");
  Ran r = run_nvrctl("http " + url + " -o " + dir.file("mine"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(nvrtest::read_text_file(dir.file("mine")) == theirs);
  EXPECT_NE(std::string::npos, r.out.find("state 3")) << r.out;
  r = run_nvrctl("http " + url + " -o -");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out == theirs) << "-o - gave " << r.out.size() << " bytes";
  EXPECT_NE(std::string::npos, r.err.find("state 3")) << r.err;
  // No temporary file is left beside the output.
  std::string listing;
  nvrtest::shell("ls -A " + dir.path(), &listing);
  EXPECT_EQ("curl\nmine\n", listing);

  // A body cut short leaves the older file as it was.
  nvrtest::LoopbackServer cut(nvrtest::LoopbackServer::answer(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'x')));
  r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(cut.port()) + " -t 2 -o " + dir.file("mine"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cut short after 400 body bytes")) << r.err;
  EXPECT_TRUE(nvrtest::read_text_file(dir.file("mine")) == theirs);
  // Nor does an error's page.
  nvrtest::LoopbackServer missing(
      nvrtest::LoopbackServer::answer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"));
  r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(missing.port()) + " -t 2 -o " + dir.file("mine"));
  EXPECT_EQ(5, r.status);
  EXPECT_TRUE(nvrtest::read_text_file(dir.file("mine")) == theirs);
  // A folder that cannot hold the file: exit 6 before any request.
  r = run_nvrctl("http " + url + " -o " + dir.file("no/such/folder/file"));
  EXPECT_EQ(6, r.status) << r.err;
}

TEST(NvrctlHttpReply, PrintedRepliesAreReversibleAndSafeOnATerminal) {
  // Each body byte class and what --print-reply shows for it.
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {"back\\slash", "back\\\\slash"},
      {"esc\x1b[2J", "esc\\x1B[2J"},
      {"cr\r\n", "cr\\x0D\n"},
      {"del\x7f", "del\\x7F"},
      {"csi\x9b"
       "31m",
       "csi\\x9B31m"},  // a raw C1 byte
      {"c1\xc2\x9b"
       "31m",
       "c1\\xC2\\x9B31m"},                    // C1 written as UTF-8
      {"latin1 caf\xe9", "latin1 caf\\xE9"},  // not UTF-8
      {"cut \xe2\x82", "cut \\xE2\\x82"},     // a sequence the body ends inside
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
      {"utf-8 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "utf-8 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"tab\tand lf\n", "tab\tand lf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::answer(body_reply(c.body)));
    const std::string base = "http 127.0.0.1 -p " + std::to_string(server.port()) + " -t 2";
    Ran r = run_nvrctl(base + " --print-reply");
    EXPECT_EQ(0, r.status) << r.err;
    const size_t at = r.out.find("\n\n");
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string shown = r.out.substr(at + 2, c.shown.size());
    EXPECT_EQ(c.shown, shown);
    EXPECT_EQ(c.body, unescape(shown));
    // JSON: body when the bytes are UTF-8, else body_b64; never both.
    r = run_nvrctl(base + " --print-reply --json");
    json_object* root = json_tokener_parse(r.out.c_str());
    ASSERT_NE(nullptr, root) << r.out;
    json_object *text = nullptr, *b64 = nullptr;
    const bool has_text = json_object_object_get_ex(root, "body", &text);
    const bool has_b64 = json_object_object_get_ex(root, "body_b64", &b64);
    EXPECT_NE(has_text, has_b64) << r.out;
    std::string decoded;
    if (has_b64) {
      nvrtest::shell("printf %s '" + std::string(json_object_get_string(b64)) + "' | base64 -d", &decoded);
    } else if (has_text) {
      decoded.assign(json_object_get_string(text), static_cast<size_t>(json_object_get_string_len(text)));
    }
    EXPECT_EQ(c.body, decoded);
    json_object_put(root);
  }
  // A multi-byte character split across the reads is kept whole.
  std::string pieces_body = "split \xe2\x82\xac end";
  nvrtest::LoopbackServer split(nvrtest::LoopbackServer::pieces(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces_body.size()) + "\r\n\r\nsplit \xe2",
       "\x82\xac end"},
      100));
  Ran r = run_nvrctl("http 127.0.0.1 -p " + std::to_string(split.port()) + " -t 2 --print-reply");
  EXPECT_NE(std::string::npos, r.out.find(pieces_body)) << r.out;
}

namespace {

// Parses `text` as exactly one JSON value; null when it is not that.
json_object* one_json(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  json_object* value = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  const bool whole = value != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
                     text.find_first_not_of(" \n", static_cast<size_t>(json_tokener_get_parse_end(tok))) ==
                         std::string::npos;
  json_tokener_free(tok);
  if (!whole && value != nullptr) {
    json_object_put(value);
    value = nullptr;
  }
  return value;
}

}  // namespace

TEST(NvrctlJson, EveryFailureIsOneJsonObjectWithErrorReasonAndExit) {
  nvrtest::TempDir dir;
  nvrctl::TlsFront front;
  ASSERT_TRUE(front.start(nvrtest::unused_port()));
  const std::string wrong_pin = "sha256:" + std::string(64, 'A');
  const std::string closed = std::to_string(nvrtest::unused_port());
  struct Case {
    std::string args;
    int exit_code;
  } cases[] = {
      {"http 127.0.0.1 -p " + std::to_string(front.port()) + " --pin " + wrong_pin, 7},
      {"http 127.0.0.1 -p " + closed + " --pin sha256:zz", 2},
      {"http 127.0.0.1 -p " + closed + " -t 1", 3},
      {"http 127.0.0.1 -p " + closed + " --bogus-option", 2},
      {"b64 decode --text 'a!b'", 1},
      {"b64 decode --file " + dir.file("missing"), 6},
      {"nic bogus0", 5},
      {"yuv2png " + dir.file("missing") + " " + dir.file("out.png") + " -W 2 -H 2", 6},
      {"rest 'GET /x' -p " + closed + " -t 1", 3},
      {"token verify 'ch=1&token=0000'", 1},
      {"manufacturer 'No Such Maker'", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = run_nvrctl(c.args + " --json");
    EXPECT_EQ(c.exit_code, r.status) << r.out << r.err;
    json_object* root = one_json(r.out);
    ASSERT_NE(nullptr, root) << "not one JSON value: " << r.out;
    ASSERT_TRUE(json_object_is_type(root, json_type_object)) << r.out;
    json_object *error = nullptr, *reason = nullptr, *exit_code = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(root, "error", &error)) << r.out;
    EXPECT_TRUE(json_object_object_get_ex(root, "reason", &reason)) << r.out;
    ASSERT_TRUE(json_object_object_get_ex(root, "exit", &exit_code)) << r.out;
    EXPECT_EQ(c.exit_code, json_object_get_int(exit_code));
    EXPECT_GT(json_object_get_string_len(reason), 0);
    json_object_put(root);
  }
  // md5 over several files: one array, an unreadable file an element with
  // its failure; the digests are md5sum's.
  nvrtest::write_text_file(dir.file("a"), "first\n");
  nvrtest::write_text_file(dir.file("b"), "second\n");
  Ran r = run_nvrctl("md5 --json " + dir.file("a") + " " + dir.file("missing") + " " + dir.file("b"));
  EXPECT_EQ(6, r.status);
  json_object* root = one_json(r.out);
  ASSERT_NE(nullptr, root) << r.out;
  ASSERT_TRUE(json_object_is_type(root, json_type_array)) << r.out;
  ASSERT_EQ(3u, json_object_array_length(root));
  for (size_t i : {0u, 2u}) {
    std::string theirs;
    nvrtest::shell("md5sum " + dir.file(i == 0 ? "a" : "b") + " | cut -c1-32", &theirs);
    json_object* md5 = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(root, i), "md5", &md5));
    EXPECT_EQ(theirs, std::string(json_object_get_string(md5)) + "\n");
  }
  json_object* exit_code = nullptr;
  EXPECT_TRUE(json_object_object_get_ex(json_object_array_get_idx(root, 1), "exit", &exit_code));
  EXPECT_EQ(6, json_object_get_int(exit_code));
  json_object_put(root);
}

TEST(NvrctlCodec, Base64DecodeIsCoreutilsByteForByte) {
  // Each text through base64 -d and nvrctl b64 decode, then with -i through
  // both: the same bytes out and the same success or failure.
  const char* texts[] = {
      "aGk=aGk=",   "aGk=\naGk=", "YQ==YQ==YQ==",  "aGk",
      "aG",         "a",          "aGk=a",         "aGk==",
      "aG==",       "aG=",        "aG=a",          "====",
      "aGk=\r\n",   "aG k=",      "aGVs bG8=",     "aGVs*bG8=",
      "\naGk=\n\n", "aGk=\t",     "YQ=\nYQ==",     "aGVsbG8=aGk",
      "",           "\n",         "aGVsbG8",       "YW\nJj\nZA==",
      "Y\nW\nJ\nj", "YWJj\x1b",   "YWJjZA=\n=\n=", "YW Jj\r\n\tZA ==",
      "!!!!",       "Y!W!J!j!",   "aGk=!",         "=aGk",
  };
  nvrtest::TempDir dir;
  for (const char* text : texts) {
    for (const char* flag : {"", " -i"}) {
      SCOPED_TRACE(std::string("\"") + text + "\"" + flag);
      nvrtest::write_text_file(dir.file("in"), text);
      std::string theirs;
      const int their_status = nvrtest::shell(
          "{ base64 -d" + std::string(flag) + " < " + dir.file("in") + " 2>/dev/null; }", &theirs);
      Ran mine = run_nvrctl("b64 decode" + std::string(flag) + " --file " + dir.file("in"));
      EXPECT_EQ(theirs, mine.out);
      EXPECT_EQ(their_status == 0, mine.status == 0) << "base64 -d exits " << their_status;
      if (mine.status != 0) {
        EXPECT_EQ(1, mine.status);
        EXPECT_EQ(std::string::npos, mine.err.find('\x1b')) << "a raw ESC on standard error";
      }
    }
  }
}

namespace {

// The rows of the exit-code table as `nvrctl --help` prints them: code and meaning.
std::vector<std::pair<int, std::string>> help_rows() {
  std::string help;
  nvrtest::shell(binary() + " --help", &help);
  std::vector<std::pair<int, std::string>> rows;
  const size_t at = help.find("\nExit status:\n");
  if (at == std::string::npos) return rows;
  std::istringstream lines(help.substr(at + 14));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    int code;
    std::string meaning;
    if (!(words >> code)) break;
    std::getline(words >> std::ws, meaning);
    rows.emplace_back(code, meaning);
  }
  return rows;
}

// The man page's text with its line breaks, hyphen escapes and font changes
// taken out.
std::string man_text() {
  std::string page;
  nvrtest::shell("zcat " + std::string(NVRCTL_MAN), &page);
  std::string out;
  for (size_t i = 0; i < page.size(); ++i) {
    if (page.compare(i, 2, "\\-") == 0) {
      out += '-';
      ++i;
    } else if (page.compare(i, 2, "\\f") == 0 && i + 2 < page.size()) {
      i += 2;  // a font change: \fB, \fR, ...
    } else {
      out += page[i] == '\n' ? ' ' : page[i];
    }
  }
  return out;
}

}  // namespace

// One table of exit codes: --help, the man page and the README give the
// same rows, and each row's code is what nvrctl exits with in its case.
TEST(NvrctlExitCodes, EachRowOfTheOneTableHappensAsWritten) {
  const auto rows = help_rows();
  ASSERT_EQ(11u, rows.size()) << "the table in --help";
  const std::string readme = nvrtest::read_text_file(NVRKIT_README);
  const std::string man = man_text();
  nvrtest::TempDir dir;
  const std::string password = password_file(dir, nvrtest::DigestPeer::kPassword), wrong = dir.file("wrong");
  nvrtest::write_text_file(wrong, "guess\n");
  nvrtest::LoopbackServer counted(
      nvrtest::LoopbackServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  nvrtest::ScriptServer post([](int fd, const std::string&) {
    nvrtest::ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  nvrtest::LoopbackServer missing(
      nvrtest::LoopbackServer::answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  nvrtest::LoopbackServer forbidden(nvrtest::LoopbackServer::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
  nvrtest::DigestPeer digest({});
  nvrtest::DigestPeer negotiate({"WWW-Authenticate: Negotiate\r\n"});
  nvrctl::TlsFront front;
  ASSERT_TRUE(front.start(nvrtest::unused_port()));
  const std::string closed = std::to_string(nvrtest::unused_port());
  const std::string at_counted = "http 127.0.0.1 -p " + std::to_string(counted.port()) + " -t 2 ";
  // Each case: a command and the row it must give. Rows 8 and 9 need a
  // network namespace and a user without privileges (below).
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "b64 encode --text hi"},
      {0, "http http://127.0.0.1:" + std::to_string(post.port()) + "/x -r POST -t 2"},
      {1, "b64 decode --text 'aG k='"},
      {1, "http 127.0.0.1 -p " + std::to_string(forbidden.port()) + " -t 2"},
      {2, at_counted + "--pin sha256:zz"},
      {2, at_counted + "--pin-pubkey sha256//tooshort"},
      {2, at_counted + "-u admin --password-file " + password + " --password-env HOME"},
      {2, at_counted + "--password-file " + password},
      {2, "http http://127.0.0.1:" + std::to_string(post.port()) + "/x -r 'POST /y'"},
      {3, "http 127.0.0.1 -p " + closed + " -t 2"},
      {4,
       "http 127.0.0.1 -p " + std::to_string(digest.port()) + " -u admin --password-file " + wrong + " -t 2"},
      {5, "http 127.0.0.1 -p " + std::to_string(missing.port()) + " -t 2"},
      {5, "ping 127.0.0.1 -t 200 -i nvrbogus0"},
      {5, "nic nvrbogus0"},
      {6, at_counted + "--cacert " + dir.file("no-such-ca.pem")},
      {6, at_counted + "--cacert " + dir.path()},
      {6, at_counted + "--tofu " + dir.file("no/such/folder/store")},
      {6, "md5 " + dir.file("missing")},
      {7, "http 127.0.0.1 -p " + std::to_string(front.port()) + " -t 2 --pin sha256:" + std::string(64, '0')},
      {10, "http 127.0.0.1 -p " + std::to_string(negotiate.port()) + " -u admin --password-file " + password +
               " -t 2"},
  };
  for (const auto& [code, meaning] : rows) {
    SCOPED_TRACE("exit " + std::to_string(code));
    EXPECT_NE(std::string::npos, readme.find("| " + std::to_string(code) + " | " + meaning + " |\n"))
        << "the README's row differs from --help's: " << meaning;
    EXPECT_NE(std::string::npos, man.find(".TP " + std::to_string(code) + " " + meaning))
        << "the man page's row differs from --help's: " << meaning;
  }
  std::map<int, std::string> names;  // code: the name before the colon
  for (const auto& [code, meaning] : rows) names[code] = meaning.substr(0, meaning.find(':'));
  for (const auto& [code, args] : cases) {
    SCOPED_TRACE(args);
    Ran r = run_nvrctl(args);
    EXPECT_EQ(code, r.status) << r.out << r.err;
    EXPECT_FALSE(r.err.empty() && code != 0) << "a failure says why";
    // With --json a failure's "error" is its row's name.
    if (code == 0) continue;
    r = run_nvrctl(args + " --json");
    EXPECT_EQ(code, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\"error\":\"" + names[code] + "\"")) << r.out;
  }
  // Checks made before any connection: the malformed pins and the files.
  EXPECT_EQ(0, counted.accepted()) << "a command refused before connecting connected";
  ASSERT_EQ(1u, post.requests().size());
  EXPECT_EQ(0u, post.requests()[0].rfind("POST /x HTTP/1.1\r\n", 0)) << post.requests()[0];
  if (!nvrtest::is_root()) GTEST_SKIP() << "rows 8 and 9 need root to build a private network namespace";
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    // Row 8: nva0 is up but leads nowhere; the camera answers on lo.
    ASSERT_EQ(0, nvrtest::shell("ip link add nva0 type veth peer name nva1 && ip link set nva0 up && "
                                "ip addr add 10.81.0.1/32 dev lo"));
    std::string started;
    ASSERT_EQ(
        0, nvrtest::shell("python3 -m http.server 18081 --bind 10.81.0.1 >/dev/null 2>&1 & "
                          "echo $! > pid; for i in $(seq 100); do "
                          "curl -s -o /dev/null http://10.81.0.1:18081/ && exit 0; sleep 0.05; done; exit 1",
                          &started))
        << started;
    Ran r = run_nvrctl("http 10.81.0.1 -p 18081 -t 2 -i nva0");
    EXPECT_EQ(8, r.status) << r.out << r.err;
    nvrtest::shell("kill $(cat pid); rm -f pid");
    // Row 9: ping as a user outside net.ipv4.ping_group_range.
    ASSERT_EQ(0, nvrtest::shell("sysctl -q -w net.ipv4.ping_group_range='1 0'"));
    std::string out;
    EXPECT_EQ(9, nvrtest::shell("{ setpriv --reuid=65534 --regid=65534 --clear-groups " + binary() +
                                    " ping 127.0.0.1 -t 500 2>/dev/null; }",
                                &out))
        << out;
  });
}

TEST(NvrctlHttpOptions, TheHttpVersionHasItsOwnNameAndTheOldOneWarns) {
  nvrtest::ScriptServer server([](int fd, const std::string&) {
    nvrtest::ScriptServer::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string base = "http 127.0.0.1 -p " + std::to_string(server.port()) + " -t 2 ";
  Ran r = run_nvrctl(base + "--http-version HTTP/1.0");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("--version")) << r.err;
  r = run_nvrctl(base + "--version HTTP/1.0");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("http --version is the old name of --http-version")) << r.err;
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  for (const std::string& request : requests)
    EXPECT_EQ(0u, request.rfind("GET / HTTP/1.0\r\n", 0)) << request;
  // The process's own --version stays nvrctl's.
  r = run_nvrctl("--version");
  EXPECT_EQ(0u, r.out.rfind("nvrctl 1.", 0)) << r.out;
}

TEST(NvrctlNextToCurl, ARestBodyCutAtItsNulIsSaidToBeCut) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  const std::string body("{\"err_no\":0,\"err_str\":\"a\0b\"}", 28);
  nvrtest::LoopbackServer server(nvrtest::LoopbackServer::answer(body_reply(body)));
  const std::string port = std::to_string(server.port());
  std::string size;
  nvrtest::shell("curl -s http://127.0.0.1:" + port + "/api/x | wc -c", &size);
  ASSERT_EQ(body.size(), static_cast<size_t>(std::stoi(size))) << "curl gets the whole body, NUL and all";
  Ran r = run_nvrctl("rest 'GET /api/x' -p " + port + " -t 2");
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cut at its first NUL")) << r.err;
}
