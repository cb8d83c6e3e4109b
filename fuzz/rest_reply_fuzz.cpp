// generic_send_RESTful_req against a loopback peer that answers with random
// reply text, then generic_parse_json_result over the body it returned. A
// model of the reply framing (status line, up to 100 header lines through
// the session's line reader, a body by Content-Length cut at NUL bytes)
// predicts the result code and the reply text.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

#include "loopback_peer.h"
#include "nvrkit/rest.h"
#include "stream_model.h"

namespace {

using fuzzmodel::LineOutcome;
using fuzzmodel::Stream;

LineOutcome take_line(Stream& st) {
  LineOutcome o = fuzzmodel::predict_line(st, 1023, false);
  CHECK(!o.wait);
  fuzzmodel::apply_line(st, o);
  return o;
}

int length_value(const std::string& line) {
  size_t p = 16;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  long long v = 0;
  for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p) {
    v = v * 10 + (line[p] - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

// The result and the reply text the exchange must produce.
int model_exchange(const std::string& reply_text, std::string& reply) {
  Stream st;
  st.pending.assign(reply_text.begin(), reply_text.end());
  st.closed = true;
  st.polling = false;
  LineOutcome status = take_line(st);
  if (status.result <= 0) return kRestNoStatus;
  if (status.line.size() < 12 || status.line.compare(9, 3, "200") != 0) return kRestBadStatus;
  int length = 0;
  for (int i = 0; i < 100; ++i) {
    LineOutcome o = take_line(st);
    std::string line = o.result > 0 ? o.line : std::string();
    // The reader works on a C string: the line ends at its first NUL.
    line = line.substr(0, line.find('\0'));
    if (line.size() >= 14 && strncasecmp(line.c_str(), "Content-Length", 14) == 0)
      length = length_value(line);
    if (!line.empty() && (line[0] == '\n' || line[0] == '\r')) break;
  }
  reply.clear();
  int remaining = length;
  while (remaining > 0) {
    size_t count = static_cast<size_t>(remaining < 1023 ? remaining : 1023);
    size_t take = std::min(count, st.pending.size());
    std::string chunk(st.pending.begin(), st.pending.begin() + static_cast<long>(take));
    st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<long>(take));
    reply += chunk.substr(0, chunk.find('\0'));
    if (take < count) return kRestBodyFailed;
    remaining -= static_cast<int>(take);
  }
  return kRestOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
