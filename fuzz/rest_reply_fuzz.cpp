// generic_send_RESTful_req against a loopback peer that answers with random
// reply text and closes, then generic_parse_json_result over the body it
// returned. The socket loop must agree with the message layer's reading of
// the same bytes in memory (status at its fixed position, the body cut at
// NUL bytes in 1,023-byte pieces), whatever pieces the bytes arrive in.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

#include "check.h"
#include "loopback_peer.h"
#include "net/http_message.h"
#include "nvrkit/rest.h"
#include "nvrkit/settings.h"

namespace {

void cut_chunks(std::string& reply, const std::string& data) {
  for (size_t at = 0; at < data.size(); at += 1023) {
    std::string chunk = data.substr(at, 1023);
    reply += chunk.substr(0, chunk.find('\0'));
  }
}

// The result and the reply text the exchange must produce: the message
// layer's reading of the whole text at once, followed by the close (the
// helper reads it from a socket in whatever pieces arrive), the final
// status judged at its fixed position, and the body handed out in NUL-cut
// pieces.
int model_exchange(const std::string& text, std::string& reply) {
  nvrkit::http::ReplyParser::Options o;
  o.body_cap = nvrkit_reply_cap();
  nvrkit::http::ReplyParser p(o);
  std::string body;
  size_t used = 0;
  nvrkit::http::ReplyParser::Step step = p.feed(text.data(), text.size(), &used, &body);
  if (!p.status_done()) return kRestNoStatus;
  // The final status line (interim replies read past); its code exactly
  // three digits at the fixed position, then a blank or the line's end.
  const std::string& status = p.head().status_raw;
  const bool code_200 =
      status.size() >= 12 && status.compare(9, 3, "200") == 0 &&
      (status.size() == 12 || status[12] == ' ' || status[12] == '\r' || status[12] == '\n');
  if (!code_200) return kRestBadStatus;
  if (step == nvrkit::http::ReplyParser::Step::kNeedMore) step = p.feed_close();
  if (step == nvrkit::http::ReplyParser::Step::kError) {
    if (p.error() == nvrkit::http::Error::kTooLarge) return kRestReplyTooLarge;
    reply.clear();
    cut_chunks(reply, body);
    return kRestBodyFailed;
  }
  reply.clear();
  cut_chunks(reply, body);
  return kRestOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One exchange per connection: the peer serves one connection only.
  nvrkit_set_rest_pool(false);
  FuzzedDataProvider in(data, size);
  std::string text = in.ConsumeRemainingBytesAsString();

  std::string want_reply = "untouched";
  int want = model_exchange(text, want_reply);

  fuzzpeer::Peer peer(text);
  std::string body;
  std::string reply = "untouched";
  char local_ip[32] = "";
  int got = generic_send_RESTful_req(const_cast<char*>("GET /status"), body, reply, peer.port(), 1,
                                     const_cast<char*>("127.0.0.1"), local_ip);
  const std::string& request = peer.join();
  CHECK(request.compare(0, 21, "GET /status HTTP/1.1\r") == 0);
  if (got != want || reply != want_reply) {
    fprintf(stderr, "result %d, model %d; reply %zu bytes, model %zu\n", got, want, reply.size(),
            want_reply.size());
    abort();
  }
  CHECK(got != kRestOk || strcmp(local_ip, "127.0.0.1") == 0);

  // Whatever came back goes through the JSON reader.
  json_object* root = reinterpret_cast<json_object*>(1);
  int err_no = 12345;
  std::string err_str = "before";
  int parsed = generic_parse_json_result(reply, &root, &err_no, err_str);
  json_object* check = json_tokener_parse(reply.c_str());
  CHECK(parsed == (check ? kRestOk : kRestNotJson));
  if (parsed == kRestOk) {
    CHECK(root != nullptr);
    if (json_object_get_type(root) != json_type_object) CHECK(err_no == kRestNoErrNo && err_str == "before");
  } else {
    CHECK(root == nullptr && err_no == 12345 && err_str == "before");
  }
  json_object_put(root);
  json_object_put(check);
  return 0;
}
