// THTTPSession's reply readers over random replies: recv_result,
// recv_result_v2 and a series of RecvHTTPPayload calls with random buffer
// sizes. The reply arrives through a socketpair whose peer has written it
// whole and closed, so a waiting session never waits. A model of the byte
// stream and of the carry-over buffer predicts every result, the text placed
// in the caller's buffer (never past its size), and what the two hooks see.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_message.h"
#include "nvrkit/http_session.h"
#include "stream_model.h"
#include "tests/support/recording_session.h"

namespace {

using fuzzmodel::LineOutcome;
using fuzzmodel::Stream;

// A session that records its hooks; the harness replaces whatever its
// constructor connected (port 1) with its own socket.
class Recorder : public nvrtest::RecordingSession {
 public:
  Recorder() : nvrtest::RecordingSession(const_cast<char*>("127.0.0.1"), 1, 1, nullptr, -1, false) {}
};

LineOutcome take_line(Stream& st, int len) {
  LineOutcome o = fuzzmodel::predict_line(st, len, false);
  CHECK(!o.wait);
  fuzzmodel::apply_line(st, o);
  return o;
}

// recv_result (extra line feeds) or recv_result_v2 as the model sees them.
std::string model_result(Stream& st, int size, bool extra_lf) {
  std::string out;
  if (size <= 0) return out;
  int room = size - 1;
  for (;;) {
    LineOutcome o = take_line(st, room);
    if (o.result <= 0) break;
    out += o.line;
    room -= o.result;
    if (extra_lf && room > 0) {
      out += '\n';
      --room;
    }
  }
  return out;
}

struct PayloadModel {
  bool header_pending = true;
  int content_remaining = 0;
  std::vector<std::string> headers;
  std::string payload;
};

int model_payload_step(Stream& st, PayloadModel& m, int len, std::string* chunk) {
  if (!m.header_pending && m.content_remaining != 0) {
    int n = m.content_remaining <= len ? m.content_remaining : len;
    if (n <= 0) return 0;  // RecvPacket refuses it
    if (st.pending.size() < static_cast<size_t>(n)) {
      st.pending.clear();  // the peer closed before the count was complete
      return 0;
    }
    chunk->assign(st.pending.begin(), st.pending.begin() + n);
    st.pending.erase(st.pending.begin(), st.pending.begin() + n);
    m.payload += *chunk;
    if (n == m.content_remaining) m.header_pending = true;
    m.content_remaining -= n;
    return n;
  }
  // The payload is framed by the message layer's rules over the call's head
  // lines (a call that starts inside a head reads its first line as a
  // field), announced once the head ends: a length, else none.
  nvrkit::http::ReplyParser parser;
  for (int i = 0; i < 150; ++i) {
    LineOutcome o = take_line(st, 1023);
    if (o.result <= 0) return 0;
    m.headers.push_back(o.line);
    // The line as the session sees it: up to its first NUL, line end off.
    std::string text = o.line.substr(0, o.line.find('\0'));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (i == 0) {
      nvrkit::http::ReplyParser::Options opts;
      opts.status_read = !nvrkit::http::parse_status_line(text).valid;
      parser = nvrkit::http::ReplyParser(opts);
    }
    text += '\n';
    size_t used = 0;
    parser.feed(text.data(), text.size(), &used, nullptr);
    if ((!o.line.empty() && o.line[0] == '\n') ||
        (o.line.size() >= 2 && o.line[0] == '\r' && o.line[1] == '\n')) {
      m.header_pending = false;
      m.content_remaining = 0;
      if (parser.step() != nvrkit::http::ReplyParser::Step::kError && parser.head_done() &&
          parser.framing().kind == nvrkit::http::BodyKind::kLength) {
        std::uint64_t v = parser.framing().length;
        m.content_remaining = v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
      }
      return 0;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int mode = in.ConsumeIntegralInRange<int>(0, 2);
  std::vector<int> sizes;
  int count = in.ConsumeIntegralInRange<int>(1, 24);
  for (int i = 0; i < count; ++i) {
    sizes.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-1, 40)
                                     : in.ConsumeIntegralInRange<int>(1, 5000));
  }
  std::string reply = in.ConsumeRemainingBytesAsString();

  int fds[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  CHECK(send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size()));
  shutdown(fds[1], SHUT_WR);

  Recorder s;
  if (s.sock >= 0) close(s.sock);
  s.sock = fds[0];
  s.blocking = true;
  s.recv_timeout = 1;  // a wrong prediction fails in a second, not a hang

  Stream st;
  st.pending.assign(reply.begin(), reply.end());
  st.closed = true;
  st.polling = false;

  // recv_result stops at the end of a reply whose head the message layer
  // completes (unit tests cover that); this model covers the line reading of
  // every other reply, which runs to the end of the stream.
  if (mode < 2) {
    nvrkit::http::ReplyParser::Options o;
    size_t lf = reply.find('\n');
    o.status_read =
        !nvrkit::http::parse_status_line(reply.substr(0, lf == std::string::npos ? 0 : lf + 1)).valid;
    nvrkit::http::ReplyParser probe(o);
    size_t used = 0;
    probe.feed(reply.data(), reply.size(), &used, nullptr);
    if (probe.head_done()) mode = 2;
  }
  if (mode < 2) {
    int buf_size = sizes[0];
    std::vector<unsigned char> buf(buf_size > 0 ? buf_size : 1, 0xee);
    int got = mode == 0 ? s.recv_result(buf.data(), buf_size) : s.recv_result_v2(buf.data(), buf_size);
    std::string want = model_result(st, buf_size, mode == 0);
    CHECK(got == static_cast<int>(want.size()));
    CHECK(s.state == (got > 0 ? kHttpGotText : kHttpGotNothing));
    if (buf_size > 0) {
      CHECK(memcmp(buf.data(), want.data(), want.size()) == 0);
      CHECK(buf[want.size()] == 0);
    }
  } else {
    PayloadModel m;
    for (int len : sizes) {
      std::vector<unsigned char> buf(len > 0 ? len : 1);
      size_t before = s.payload.size();
      int got = s.RecvHTTPPayload(buf.data(), len);
      std::string chunk;
      int want = model_payload_step(st, m, len, &chunk);
      CHECK(got == want);
      CHECK(s.payload.substr(before) == chunk);
      CHECK(s.header_pending == m.header_pending && s.content_remaining == m.content_remaining);
      CHECK(s.headers == m.headers);
    }
  }
  fuzzmodel::check_saved(s, st);
  close(fds[1]);
  return 0;
}
