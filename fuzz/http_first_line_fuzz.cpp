// The one-shot THTTPSession request against a loopback peer: random user
// and password, a random first reply line. The peer checks the request it
// received (request line, the Authorization line carrying user:pass in
// Base64, the empty line), and the session's `state` must be the class of
// the first line by the documented order of tests.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "check.h"
#include "loopback_peer.h"
#include "nvrkit/http_session.h"

namespace {

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int model_state(const std::string& line) {
  std::string code = line.size() > 9 ? line.substr(9, 3) : std::string();
  if (code == "200") return kHttpOk;
  if (code == "204") return kHttpNoContent;
  if (code == "401") return kHttpUnauthorized;
  std::string c = line.substr(0, line.find('\0'));
  if (c.compare(0, 24, "Content-Type: video/vgm4") == 0) return kHttpOk;
  if (c.compare(0, 2, "20") == 0) return kHttpOk;
  if (code == "404") return kHttpNotFound;
  return kHttpBadReply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto c_text = [&](size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    return s.substr(0, s.find('\0'));
  };
  bool with_user = in.ConsumeBool();
  std::string user = c_text(40), pass = c_text(40);
  // The first line fits the 128-byte line buffer, so one read completes it.
  std::string line = in.ConsumeRandomLengthString(126);
  line = line.substr(0, line.find('\n')) + "\n";
  std::string rest = in.ConsumeRemainingBytesAsString();

  fuzzpeer::Peer peer(line + rest);
  THTTPSession* s = new THTTPSession(
      const_cast<char*>("127.0.0.1"), peer.port(), with_user ? user.data() : nullptr, pass.data(),
      const_cast<char*>("GET /cgi-bin/status"), false, nullptr, 1, nullptr, nullptr, -1, false);
  int state = s->state;
  s->skip_shutdown = true;  // the reply is in; no half-second linger
  delete s;
  const std::string& request = peer.join();

  std::string credential = user + ":" + pass;
  if (with_user && credential.size() > static_cast<size_t>(kHttpMaxCredential)) {
    CHECK(state == kHttpRequestBuilt && request.empty());
    return 0;
  }
  std::string expect = "GET /cgi-bin/status HTTP/1.1\r\n";
  if (with_user) expect += "Authorization: Basic " + base64(credential) + "\r\n";
  expect += "\r\n";
  CHECK(request == expect);
  CHECK(state == model_state(line));
  return 0;
}
