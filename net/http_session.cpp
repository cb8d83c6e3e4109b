// THTTPSession: request building with its Authorization line, the answer
// to a 401 sent again through the same builder, first-line classification,
// whole-reply reads and header/payload reads.
#include "nvrkit/http_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/reason.h"
#include "net/fd_wait.h"
#include "net/http_call.h"
#include "net/http_message.h"
#include "net/http_session_auth.h"
#include "net/reply_loop.h"
#include "net/stream.h"
#include "net/tcp_internal.h"
#include "net/tls.h"
#include "nvrkit/base64.h"
#include "nvrkit/settings.h"

namespace {

// Host of the per-channel local endpoint. The session constructors take a
// writable text but never change it.
char kLocalHost[] = "127.0.0.1";

char* target_host(char* host, bool via_local) { return via_local ? kLocalHost : host; }
int target_port(int port, int channel, bool via_local) {
  return via_local ? kHttpLocalBasePort + channel : port;
}

const char* or_empty(const char* text) { return text ? text : ""; }

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Sets the reason of a send that failed; a refused connection was noted
// already when the session was made.
void note_send_failure() {
  NvrReason r = nvrkit_last_reason();
  if (r != NvrReason::kConnectRefused && r != NvrReason::kConnectFailed)
    nvrkit::set_last_reason(NvrReason::kSendFailed);
}

// The one request builder: lays request_text out from its parts with the
// Authorization value (empty: none) and sends it. kHttpSent, kHttpNoMemory
// or kHttpSendFailed; no reason is set.
int send_laid_out(THTTPSession& s, const char* request, const char* version, const char* headers,
                  const char* body, bool put_form, const std::string& authorization) {
  int len = 0;
  if (!nvrkit::http::lay_out_request(&s.request_text, &len, request, version, headers, body, put_form,
                                     authorization))
    return kHttpNoMemory;
  if (!s.SendPacket(reinterpret_cast<unsigned char*>(s.request_text), len)) return kHttpSendFailed;
  return kHttpSent;
}

// Builds request_text from its parts and sends it. `put_form` selects the
// layout with a body after the header lines.
int build_and_send(THTTPSession& s, char* user, char* pass, char* request, char* version, char* headers,
                   char* body, bool put_form) {
  s.state = kHttpRequestBuilt;

  // The Authorization value: Basic, Digest for a camera known to use it, or
  // none, as the settings and the Digest cache decide.
  std::string authorization;
  if (user) {
    if (!nvrkit::session_auth::first_authorization(&s, user, pass, request, version, headers, body, put_form,
                                                   authorization))
      return kHttpCredentialTooLong;
  } else {
    nvrkit::session_auth::no_credentials(&s);
  }

  int sent = send_laid_out(s, request, version, headers, body, put_form, authorization);
  if (sent == kHttpSendFailed) note_send_failure();
  return sent;
}

// Classifies the first reply line of a one-shot request. `line` is
// terminated and zero-filled past its end, so the fixed positions are safe.
// A valid status line is classified by its code through the message layer;
// any other first line by the fixed positions recorders rely on
// (the results agree wherever both apply).
int classify_first_line(const char* line, int n, const char* user, int sock) {
  nvrkit::http::StatusLine st =
      nvrkit::http::parse_status_line(std::string_view(line, static_cast<size_t>(n)));
  int state;
  if (st.valid) {
    state = st.code == 200   ? kHttpOk
            : st.code == 204 ? kHttpNoContent
            : st.code == 401 ? kHttpUnauthorized
            : st.code == 404 ? kHttpNotFound
                             : kHttpBadReply;
  } else {
    const char* code = line + 9;
    if (std::strncmp(code, "200", 3) == 0)
      state = kHttpOk;
    else if (std::strncmp(code, "204", 3) == 0)
      state = kHttpNoContent;
    else if (std::strncmp(code, "401", 3) == 0)
      state = kHttpUnauthorized;
    else if (starts_with(line, "Content-Type: video/vgm4"))
      state = kHttpOk;
    else if (starts_with(line, "20"))
      state = kHttpOk;
    else if (std::strncmp(code, "404", 3) == 0)
      state = kHttpNotFound;
    else
      state = kHttpBadReply;
  }
  if (state == kHttpUnauthorized) {
    log_Console("invalid user=[%s]", nvrkit::peer_text(or_empty(user)).c_str());
    nvrkit::set_last_reason(NvrReason::kCredentialsRefused);
  } else if (state == kHttpBadReply) {
    log_Console("error http reply=[%s](sock=%d)", nvrkit::peer_text(line, static_cast<size_t>(n)).c_str(),
                sock);
    // A valid status line with another code is a reply, not a malformed one.
    if (!st.valid) nvrkit::set_last_reason(NvrReason::kReplyMalformed);
  }
  return state;
}

// The status line a one-shot constructor read, kept beside the session's
// frozen layout until its first recv_result, which it frames: a 204 or 304
// then ends at its head whatever the head announces.
std::mutex g_status_lock;
std::unordered_map<const THTTPSession*, std::string>& status_lines() {
  // Never destroyed: sessions may outlive static destruction at exit.
  static auto* map = new std::unordered_map<const THTTPSession*, std::string>;
  return *map;
}

void keep_status_line(const THTTPSession* s, const char* line, int n) {
  std::lock_guard<std::mutex> lock(g_status_lock);
  status_lines()[s].assign(line, static_cast<size_t>(n));
}

std::string take_status_line(const THTTPSession* s) {
  std::lock_guard<std::mutex> lock(g_status_lock);
  auto it = status_lines().find(s);
  if (it == status_lines().end()) return std::string();
  std::string line = std::move(it->second);
  status_lines().erase(it);
  return line;
}

// The session of this thread whose reply recv_result last read to its end
// (sessions are used by one thread each): its camera has answered in full,
// so the destructor need not wait for it to take the request.
thread_local const THTTPSession* t_reply_read = nullptr;

constexpr int kFirstLineSize = 128;
constexpr int kHeaderLineSize = 1024;
constexpr int kMaxHeaderLines = 150;
// The destructor's wait for the camera's close after shutting writing down.
constexpr int kDrainMs = 500;
constexpr size_t kDrainBytes = 256 * 1024;
// A wait for a 401's head may be interrupted this many times in a row, as
// in a line read.
constexpr int kMaxWaits = 1001;

// The 401's head as it comes: its lines, up to the empty line that ends it.
class HeadSink final : public nvrkit::http::ReplySink {
 public:
  bool step(const nvrkit::http::ReplyParser& parser, const char* raw, std::size_t n,
            const std::string&) override {
    raw_.append(raw, n);
    return !parser.head_done();  // the body stays where it is
  }
  std::string raw_;
};

// After a 401 status line (`status`, read from `s`): the rest of its head,
// read by the reply loop exactly up to its end (the body stays on the
// connection), each wait as a line read waits. When the credentials of the
// last request answer a challenge in it, the request goes again with the
// answer, through the session's one request builder, over the connection
// auth chose (the 401's body read past, or a new one), and the result is
// true: the answer's reply follows on `s`. False, with the thread's reason
// set, when nothing was sent; `head_rest`, when not null, then holds the
// head lines read after the status line, for a caller that shows the 401.
bool answer_401(THTTPSession& s, const std::string& status, std::string* head_rest) {
  std::string raw = status;
  bool head_complete = false;
  nvrkit::session_auth::Request req;
  const bool has_credentials = nvrkit::session_auth::last_request(&s, &req);
  // Without credentials to answer with, the 401 stands as it came.
  if (has_credentials) {
    nvrkit::http::ReplyParser parser;
    HeadSink sink;
    nvrkit::http::ReplyRead how;
    how.exact = true;
    how.prefix = status;
    how.wait = nvrkit::net::Wait{
        s.blocking ? (s.recv_timeout > 0 ? s.recv_timeout : 0) : nvrkit::net::Wait::kNoWait, kMaxWaits};
    nvrkit::net::Stream stream = nvrkit::net::Stream::make(&s.sock);
    nvrkit::http::read_reply(stream, parser, sink, how);
    raw = sink.raw_;
    head_complete = parser.head_done() && parser.error() == nvrkit::http::Error::kNone;
  }
  if (head_rest) head_rest->assign(raw, status.size(), std::string::npos);
  nvrkit::session_auth::Answer a;
  if (!nvrkit::session_auth::authenticate(s, raw, head_complete, &a)) return false;
  // The same connection when the camera keeps it open and the 401's body
  // can be read past; otherwise a new one.
  bool reuse = a.reusable;
  if (reuse && a.body_length > 0) {
    std::vector<unsigned char> body(static_cast<std::size_t>(a.body_length));
    reuse =
        s.RecvPacket(body.data(), static_cast<int>(a.body_length), true) == static_cast<int>(a.body_length);
  }
  if (!nvrkit::session_auth::connection_for_answer(s, reuse)) {
    a.clear();
    return false;
  }
  const int sent = send_laid_out(s, req.request.c_str(), req.has_version ? req.version.c_str() : nullptr,
                                 req.headers.c_str(), req.body.c_str(), req.put_form, a.authorization);
  a.clear();
  if (sent != kHttpSent) {
    nvrkit::set_last_reason(NvrReason::kSendFailed);
    return false;
  }
  nvrkit::set_last_reason(NvrReason::kNone);
  if (head_rest) head_rest->clear();
  return true;
}

// Whole lines already queued on a blocking socket, taken with one look and
// one read for many lines instead of ReadLine's two calls per line. Only
// lines that end in a line feed and fit the room are served; for anything
// else (nothing queued, a partial line, a line too long, a carry-over in the
// session) the caller falls back to ReadLine, after commit() has taken from
// the socket exactly the bytes served, so ReadLine's guarantees hold as they
// are: nothing past a line feed is ever taken. A TLS session's lines always
// come through ReadLine, which serves them from the decrypted bytes held.
class QueuedLines {
 public:
  explicit QueuedLines(THTTPSession& s) : s_(s), stream_(nvrkit::net::Stream::make(&s.sock)) {}
  ~QueuedLines() { commit(); }

  // The next queued line copied to `out` (its length), or 0 when ReadLine
  // must take over.
  int next(unsigned char* out, int room) {
    if (!s_.blocking || s_.tmp_buf_len > 0 || s_.sock < 0 || stream_.tls()) return 0;
    if (pos_ == have_) {
      commit();
      if (stream_.look(kLook, nvrkit::net::Wait{nvrkit::net::Wait::kNoWait, 1}, &look_, &have_) !=
          nvrkit::net::Io::kData)
        return 0;
    }
    const void* lf = std::memchr(look_ + pos_, '\n', have_ - pos_);
    if (!lf) return 0;
    size_t len = static_cast<size_t>(static_cast<const unsigned char*>(lf) - (look_ + pos_)) + 1;
    if (len > static_cast<size_t>(room)) return 0;
    std::memcpy(out, look_ + pos_, len);
    pos_ += len;
    return static_cast<int>(len);
  }

  // Takes the served bytes from the stream; the look is then stale.
  void commit() {
    size_t left = pos_;
    unsigned char scratch[kLook];
    while (left > 0) {
      size_t got = 0;
      // Cannot fail: the bytes are queued for this reader.
      if (stream_.take(scratch, left, &got) != nvrkit::net::Io::kData) break;
      left -= got;
    }
    pos_ = have_ = 0;
  }

  // After a 401's answer the session may be on a new connection.
  void renew() {
    commit();
    stream_ = nvrkit::net::Stream::make(&s_.sock);
  }

 private:
  static constexpr size_t kLook = 8192;
  THTTPSession& s_;
  nvrkit::net::Stream stream_;
  const unsigned char* look_ = nullptr;
  size_t have_ = 0;
  size_t pos_ = 0;
};

// A line held from a 401's head that does not fit where it goes.
constexpr int kHeldLineTooLong = -100;

// Which 401 first lines a session's lines answer, and what the caller then
// sees.
enum class Answering {
  // While the credentials of send_request / send_put_request can still
  // answer; a 401 left unanswered is shown whole, head and all.
  kWhileWanted,
  // The one-shot constructor's request with a user name: every 401 (the
  // answer itself decides), and only the first line counts: the head an
  // answer read is not kept, and the answer's reply line is read in the
  // 401's place, even when none comes.
  kFirstLine,
  // The one-shot constructor's request without a user name.
  kNever,
};

// The lines of a session's reply, for the one reply loop: from the session's
// ReadLine (on a blocking socket, whole lines already queued first). A 401
// first line to a request with credentials is answered here, and the
// answer's reply is read instead; with kWhileWanted the head lines an answer
// read and then did not answer follow the 401 as if read here.
class SessionLines final : public nvrkit::http::LineSource {
 public:
  // `answer_room`: the room of the answer's first line; `queued`: the fast
  // path, or none; `zero_fill`: a line's place is cleared before an
  // answer's line is put there.
  SessionLines(THTTPSession& s, int answer_room, QueuedLines* queued, bool zero_fill,
               Answering answering = Answering::kWhileWanted)
      : s_(s), answer_room_(answer_room), queued_(queued), zero_fill_(zero_fill), answering_(answering) {}

  int next(unsigned char* buf, int room) override {
    int n;
    if (!held_.empty()) {
      std::size_t lf = held_.find('\n');
      std::size_t len = lf == std::string::npos ? held_.size() : lf + 1;
      if (len > static_cast<std::size_t>(room)) return kHeldLineTooLong;
      std::memcpy(buf, held_.data(), len);
      held_.erase(0, len);
      n = static_cast<int>(len);
    } else {
      n = queued_ ? queued_->next(buf, room) : 0;
      if (n == 0) {
        if (queued_) queued_->commit();
        n = s_.ReadLine(buf, room);
      }
    }
    while (first_ && n > 0 && n <= MAX_TMP_BUF_SIZE && answers() &&
           nvrkit::session_auth::is_unauthorized(reinterpret_cast<const char*>(buf), n)) {
      const int m = answer(buf, room, n);
      if (m == 0) break;
      n = m;
    }
    first_ = false;
    return n;
  }

  // Why a 401 was left unanswered (the reason its answer set), or kNone.
  NvrReason unanswered() const { return unanswered_; }
  // Whether a 401 was answered (what came after is the answer's reply).
  bool answered() const { return answered_; }

 private:
  // Answers the 401 whose `n`-byte status line is in `buf`; the caller sees
  // the answer's reply instead: the length of its first line, put in `buf`
  // (or ReadLine's negative code). 0 when the 401 stands: it was not
  // answered, or the answer's reply brought no whole line (with kFirstLine,
  // `buf` then holds what came of it).
  int answer(unsigned char* buf, int room, int n) {
    // The lines served from the queued look are taken from the socket
    // first, so the answer reads on from just past the status line.
    if (queued_) queued_->commit();
    const std::string status(reinterpret_cast<const char*>(buf),
                             strnlen(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
    const bool sent = answer_401(s_, status, answering_ == Answering::kWhileWanted ? &held_ : nullptr);
    if (queued_) queued_->renew();
    if (!sent) {
      unanswered_ = nvrkit_last_reason();
      return 0;
    }
    answered_ = true;
    held_.clear();
    int m;
    if (answering_ == Answering::kFirstLine) {
      std::memset(buf, 0, static_cast<std::size_t>(answer_room_));
      m = s_.ReadLine(buf, answer_room_);
    } else {
      std::vector<unsigned char> line(MAX_TMP_BUF_SIZE + 1, 0);
      m = s_.ReadLine(line.data(), answer_room_);
      if (m > room) m = -1;
      if (m > 0) {
        if (zero_fill_) std::memset(buf, 0, static_cast<std::size_t>(room) + 1);
        std::memcpy(buf, line.data(), static_cast<std::size_t>(m));
      }
    }
    if (m == 0) unanswered_ = nvrkit_last_reason();
    return m;
  }

  bool answers() const {
    switch (answering_) {
      case Answering::kWhileWanted:
        return nvrkit::session_auth::wants_answer(&s_);
      case Answering::kFirstLine:
        return true;
      case Answering::kNever:
        break;
    }
    return false;
  }

  THTTPSession& s_;
  int answer_room_;
  QueuedLines* queued_;
  bool zero_fill_;
  Answering answering_;
  bool first_ = true;
  bool answered_ = false;
  std::string held_;
  NvrReason unanswered_ = NvrReason::kNone;
};

// The first reply line of a one-shot request, as the one reply loop's sink:
// into `line` (kFirstLineSize bytes of room), then the loop stops.
class FirstLine final : public nvrkit::http::LineSink {
 public:
  explicit FirstLine(unsigned char* line) : line_(line) {}

  bool place(const nvrkit::http::ReplyParser&, bool, unsigned char** buf, int* room) override {
    *buf = line_;
    *room = kFirstLineSize;
    return true;
  }
  std::string_view text(unsigned char* line, int n, std::string*) override {
    return std::string_view(reinterpret_cast<const char*>(line), static_cast<size_t>(n));
  }
  nvrkit::http::ReplyParser::Options options(std::string_view) override { return {}; }
  bool took(const nvrkit::http::ReplyParser&, unsigned char*, int n) override {
    length = n;
    return false;
  }

  int length = 0;  // the line's length, once it came

 private:
  unsigned char* line_;
};

// The reason of a one-shot request whose first reply line did not come:
// ReadLine's result `n` for it; `answered` when that was the line of a 401's
// answer.
void note_no_first_line(const THTTPSession& s, int n, bool answered) {
  NvrReason why;
  if (answered)
    why = nvrkit::deadline_passed() ? NvrReason::kDeadlinePassed : NvrReason::kPeerClosed;
  else if (nvrkit::deadline_passed())
    why = NvrReason::kDeadlinePassed;
  else if (n == kReadLineNoLine && s.tmp_buf_len >= kFirstLineSize - 1)
    why = NvrReason::kReplyTooLarge;
  else if (n == kReadLineNoLine || n == kReadLineReadFailed)
    why = NvrReason::kPeerClosed;
  else
    why = NvrReason::kDeadlinePassed;  // the reply's wait ran out
  nvrkit::set_last_reason(why);
}

}  // namespace

THTTPSession::THTTPSession(char* host, int port, int timeout, bool wait, bool skip, char* iface, int channel,
                           bool via_local)
    : TTCPSession(target_host(host, via_local), target_port(port, channel, via_local), true, timeout, wait,
                  iface, channel) {
  init();
  skip_shutdown = skip;
  nvrkit::session_auth::note_target(this, target_host(host, via_local), target_port(port, channel, via_local),
                                    true, timeout, iface, channel);
  nvrkit::tls::start_if_armed(*this);
}

THTTPSession::THTTPSession(char* host, int port, int timeout, char* iface, int channel, bool via_local)
    : TTCPSession(target_host(host, via_local), target_port(port, channel, via_local), false, timeout, false,
                  iface, channel) {
  init();
  nvrkit::session_auth::note_target(this, target_host(host, via_local), target_port(port, channel, via_local),
                                    false, timeout, iface, channel);
  nvrkit::tls::start_if_armed(*this);
}

THTTPSession::THTTPSession(char* host, int port, char* user, char* pass, char* request, bool no_reply,
                           char* version, int timeout, char* extra_headers, char* iface, int channel,
                           bool via_local)
    // The call's deadline starts before the base class connects.
    : TTCPSession(target_host(host, via_local), target_port(port, channel, via_local), true,
                  (nvrkit::set_last_reason(NvrReason::kNone),
                   nvrkit::begin_pending_call(
                       nvrkit::legacy_call_deadline(timeout, nvrkit::net::names_interface(iface)), timeout)),
                  true, iface, channel) {
  nvrkit::AdoptedCallDeadline call;
  init();
  nvrkit::session_auth::note_target(this, target_host(host, via_local), target_port(port, channel, via_local),
                                    true, timeout, iface, channel);
  nvrkit::http::note_connection(*this, target_host(host, via_local), iface);
  if (!nvrkit::tls::start_if_armed(*this) || sock < 0) return;
  skip_shutdown = false;
  int sent = send_request(user, pass, request, version, extra_headers);
  if (sent != kHttpSent) return;
  if (no_reply) {
    state = kHttpOk;
    return;
  }
  state = kHttpWaitingReply;

  // One byte beyond the line's room keeps it terminated for the tests below.
  // A read that ends without a line means the peer closed, the wait timed
  // out or the line does not fit: more reads would only wait for nothing.
  // A 401 to a request with a user name gets one more request when the
  // credentials can answer it (a Digest challenge, or Basic not sent
  // unasked); the answer's first line then stands in its place.
  unsigned char line[kFirstLineSize + 1];
  std::memset(line, 0, sizeof line);
  SessionLines lines(*this, kFirstLineSize, nullptr, false, user ? Answering::kFirstLine : Answering::kNever);
  FirstLine first(line);
  nvrkit::http::ReplyParser parser;
  const nvrkit::http::LineOutcome read = nvrkit::http::read_reply(lines, parser, first);
  if (!read.stopped) {
    log_Console("error http reply=null(sock=%d)len=%d", sock, read.last);
    state = kHttpBadReply;
    note_no_first_line(*this, read.last, lines.answered());
    return;
  }
  const int n = first.length;
  line[n] = 0;
  keep_status_line(this, reinterpret_cast<char*>(line), n);
  state = classify_first_line(reinterpret_cast<char*>(line), n, user, sock);
  // Why a 401 was not answered (no usable scheme, or refused credentials)
  // outlives the classification's general reason.
  if (state == kHttpUnauthorized && lines.unanswered() != NvrReason::kNone)
    nvrkit::set_last_reason(lines.unanswered());
}

THTTPSession::~THTTPSession() {
  nvrkit::session_auth::forget(this);
  take_status_line(this);
  const bool answered_here = t_reply_read == this;
  if (answered_here) t_reply_read = nullptr;
  std::free(request_text);
  request_text = nullptr;
  nvrkit::tls::end(sock);  // close_notify first; what follows drains raw bytes
  if (!skip_shutdown && sock >= 0) {
    // The camera gets its time to take the request: writing is shut down,
    // then its close is awaited (what it still sends is read and dropped)
    // for at most half a second, instead of a fixed half-second sleep.
    shutdown(sock, SHUT_WR);
    // A reply read to its end shows the camera took the request: what is
    // still queued is dropped without waiting (so the close sends no reset).
    nvrkit::Deadline drain = nvrkit::Deadline::after_ms(answered_here ? 0 : kDrainMs);
    unsigned char scratch[4096];
    // What is queued is read and dropped (at most kDrainBytes, so a camera
    // that streams cannot hold the destructor), then the close is awaited.
    size_t dropped = 0;
    for (;;) {
      ssize_t got = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got == 0) break;  // the camera closed
      if (got > 0) {
        dropped += static_cast<size_t>(got);
        if (dropped > kDrainBytes || (!answered_here && drain.passed())) break;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // reset, or not a socket
      std::int64_t left = drain.remaining_ms();
      if (left <= 0) break;
      struct timeval limit = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
      if (nvrkit::net::wait_fd(sock, nvrkit::net::WaitFor::kRead, &limit) < 0 && errno != EINTR) break;
    }
  }
}

void THTTPSession::resolveHTTPHeader(unsigned char*, int) {}

void THTTPSession::resolveHTTPPayload(unsigned char*, int) {}

void THTTPSession::init() {
  state = kHttpIdle;
  header_pending = true;
  content_remaining = 0;
  request_text = nullptr;
  skip_shutdown = true;
}

int THTTPSession::send_request(char* user, char* pass, char* request, char* version, char* extra_headers) {
  return build_and_send(*this, user, pass, request, version, extra_headers, nullptr, false);
}

int THTTPSession::send_put_request(char* user, char* pass, char* request, char* version, char* headers,
                                   char* body) {
  log_Console("send_put_request input user=[%s], socket=%d", or_empty(user), sock);
  return build_and_send(*this, user, pass, request, version, headers, body, true);
}

namespace {

// Places reply text into the caller's buffer line by line, as ReadLine
// would: a line that does not fit ends the placing; with `extra_line_feed`
// each line gets one more line feed when the terminator still fits after it.
struct Placer {
  unsigned char* buf;
  int room;
  int used = 0;
  bool extra_line_feed;
  bool full = false;

  // One whole line (line feed included) already at buf + used.
  void placed(int n) {
    used += n;
    room -= n;
    if (extra_line_feed && room > 0) {
      buf[used++] = '\n';
      --room;
    }
  }
  // A whole line from elsewhere; false once it does not fit.
  bool line(const char* text, int n) {
    if (full || n > room) {
      full = true;
      return false;
    }
    std::memcpy(buf + used, text, static_cast<size_t>(n));
    placed(n);
    return true;
  }
};

// The placer of a body framed by Content-Length, as the one reply loop hands
// it over: its lines placed as they complete; a last line without a line
// feed is placed too at the body's end, since the framing shows it is
// complete. A line that no longer fits stops the reading.
class LengthBodySink final : public nvrkit::http::ReplySink {
 public:
  explicit LengthBodySink(Placer& out) : out_(out) {}

  bool step(const nvrkit::http::ReplyParser&, const char*, size_t, const std::string& body) override {
    const char* p = body.data();
    const char* end = p + body.size();
    while (p < end) {
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
      const char* stop = lf ? static_cast<const char*>(lf) + 1 : end;
      pending_.append(p, static_cast<size_t>(stop - p));
      p = stop;
      if (static_cast<int>(pending_.size()) > out_.room) {
        out_.full = true;
        return false;
      }
      if (lf) {
        out_.line(pending_.data(), static_cast<int>(pending_.size()));
        pending_.clear();
      }
    }
    return true;
  }

  // The body ended whole: its last line, when it has no line feed.
  void finish() {
    if (pending_.empty() || static_cast<int>(pending_.size()) > out_.room) return;
    std::memcpy(out_.buf + out_.used, pending_.data(), pending_.size());
    out_.used += static_cast<int>(pending_.size());
    out_.room -= static_cast<int>(pending_.size());
  }

 private:
  Placer& out_;
  std::string pending_;
};

// Reads the rest of a reply whose body `parser` frames by Content-Length
// through the one reply loop, exactly to its end, and places its lines.
// Returns true when the whole body was read (closed early: the cut last line
// is not placed).
bool place_length_body(THTTPSession& session, Placer& out, nvrkit::http::ReplyParser& parser) {
  if (out.full) return false;
  LengthBodySink sink(out);
  nvrkit::http::ReplyRead how;
  how.exact = true;
  how.wait = nvrkit::net::Wait{session.recv_timeout, 0};
  nvrkit::net::Stream stream = nvrkit::net::Stream::make(&session.sock);
  if (nvrkit::http::read_reply(stream, parser, sink, how).end != nvrkit::http::ReplyEnd::kDone) return false;
  sink.finish();
  return true;
}

// The placer of recv_result / recv_result_v2 as the one reply loop's sink:
// each line into the caller's buffer as it comes; the loop stops at the
// reply's end, and where a body framed by its length begins (read then
// exactly, by place_length_body).
class PlacerSink final : public nvrkit::http::LineSink {
 public:
  PlacerSink(Placer& out, bool head_request, std::string known_status)
      : out_(out), head_request_(head_request), known_status_(std::move(known_status)) {}

  bool place(const nvrkit::http::ReplyParser& parser, bool watching, unsigned char** buf,
             int* room) override {
    if (watching && parser.step() == nvrkit::http::ReplyParser::Step::kDone) return false;
    if (watching && parser.head_done() && parser.framing().kind == nvrkit::http::BodyKind::kLength) {
      length_body = true;
      return false;
    }
    *buf = out_.buf + out_.used;
    *room = out_.room;
    return true;
  }
  std::string_view text(unsigned char* line, int n, std::string*) override {
    return std::string_view(reinterpret_cast<const char*>(line), static_cast<size_t>(n));
  }
  // When the first line is not a status line (a one-shot constructor took
  // it), the head is read on from its fields.
  nvrkit::http::ReplyParser::Options options(std::string_view first) override {
    nvrkit::http::ReplyParser::Options o;
    o.head_request = head_request_;
    o.unframed_to_close = nvrkit_http_unframed_body_to_close();
    o.status_read = !nvrkit::http::parse_status_line(first).valid;
    if (o.status_read) o.known_status = known_status_;
    return o;
  }
  bool took(const nvrkit::http::ReplyParser&, unsigned char*, int n) override {
    out_.placed(n);
    return true;
  }

  bool length_body = false;  // the loop stopped where a body framed by its length begins

 private:
  Placer& out_;
  bool head_request_;
  std::string known_status_;
};

// Reads lines up to the end of the reply (when its framing shows where that
// is), the end of the connection, a time-out or a line that no longer fits.
int read_whole_reply(THTTPSession& session, unsigned char* buf, int size, bool extra_line_feed) {
  if (!buf || size <= 0) {
    session.state = kHttpGotNothing;
    return 0;
  }
  nvrkit::CallDeadlineScope call(nvrkit::legacy_call_deadline(session.recv_timeout));
  nvrkit::set_last_reason(NvrReason::kNone);
  Placer out{buf, size - 1, 0, extra_line_feed};
  // The message layer follows the lines; a head it cannot follow is read to
  // the end of the connection.
  nvrkit::http::ReplyParser parser;
  const bool head_request = session.request_text && starts_with(session.request_text, "HEAD ");
  QueuedLines queued(session);
  SessionLines lines(session, MAX_TMP_BUF_SIZE, &queued, false);
  PlacerSink sink(out, head_request, take_status_line(&session));
  const nvrkit::http::LineOutcome read = nvrkit::http::read_reply(lines, parser, sink);
  const bool watching = read.watching;
  bool length_whole = false;  // a body framed by its length arrived whole
  if (sink.length_body) {
    queued.commit();
    length_whole = place_length_body(session, out, parser);
    if (length_whole) t_reply_read = &session;
  } else if (!read.stopped) {
    // The connection ended inside a last line of a body that ends at the
    // close: that line is complete, and is placed (ReadLine left it there).
    bool closed_in_line =
        read.last == kReadLineNoLine && session.tmp_buf_len > 0 && session.tmp_buf_len < out.room;
    if (watching && closed_in_line && parser.head_done() &&
        parser.framing().kind == nvrkit::http::BodyKind::kToClose) {
      out.used += session.tmp_buf_len;
      out.room -= session.tmp_buf_len;
      session.tmp_buf_len = 0;
    }
  }
  if (watching && parser.step() == nvrkit::http::ReplyParser::Step::kDone)
    t_reply_read = &session;
  else if (!length_whole && nvrkit::net::Stream::make(&session.sock).close_cut())
    nvrkit::set_last_reason(NvrReason::kTlsCloseWithoutNotify);  // what ended at the close may be cut
  else if (nvrkit::deadline_passed())
    nvrkit::set_last_reason(NvrReason::kDeadlinePassed);
  else if (watching && parser.error() == nvrkit::http::Error::kTooLarge)
    nvrkit::set_last_reason(NvrReason::kReplyTooLarge);
  else if (!watching)
    nvrkit::set_last_reason(NvrReason::kReplyMalformed);
  buf[out.used] = 0;
  session.state = out.used > 0 ? kHttpGotText : kHttpGotNothing;
  return out.used;
}

}  // namespace

int THTTPSession::recv_result(unsigned char* buf, int size) {
  return read_whole_reply(*this, buf, size, true);
}

int THTTPSession::recv_result_v2(unsigned char* buf, int size) {
  return read_whole_reply(*this, buf, size, false);
}

namespace {

// The reason of a read that delivered nothing: 0 the peer closed (over TLS
// without close_notify: kTlsCloseWithoutNotify), else a wait that ran out
// (or a read failure).
void note_read_failure(THTTPSession& s, int result) {
  if (result == 0 && nvrkit::net::Stream::make(&s.sock).close_cut())
    nvrkit::set_last_reason(NvrReason::kTlsCloseWithoutNotify);
  else if (nvrkit::deadline_passed() || result == -1 || result == kReadLineTimedOut)
    nvrkit::set_last_reason(NvrReason::kDeadlinePassed);
  else
    nvrkit::set_last_reason(NvrReason::kPeerClosed);
}

// The header hooks of RecvHTTPPayload as the one reply loop's sink: each
// head line to resolveHTTPHeader, then to the message layer as text (up to
// its first NUL byte, its line end off), until the empty line that ends the
// head, where the payload's length is announced. The message layer frames
// the payload by the rules every reader shares: chunked overrides a length,
// lengths that disagree (or are not plain digits) announce no payload, and a
// 1xx, 204 or 304, or a reply to HEAD, has none.
class HeaderHooks final : public nvrkit::http::LineSink {
 public:
  explicit HeaderHooks(THTTPSession& s) : s_(s) {}

  bool place(const nvrkit::http::ReplyParser&, bool, unsigned char** buf, int* room) override {
    if (lines_ == kMaxHeaderLines) return false;
    ++lines_;
    std::memset(line_, 0, sizeof line_);
    *buf = line_;
    *room = kHeaderLineSize;
    return true;
  }
  std::string_view text(unsigned char* line, int n, std::string* scratch) override {
    line[n] = 0;  // only the line's own bytes count
    s_.resolveHTTPHeader(line, n);
    scratch->assign(reinterpret_cast<const char*>(line),
                    strnlen(reinterpret_cast<const char*>(line), static_cast<size_t>(n)));
    while (!scratch->empty() && (scratch->back() == '\n' || scratch->back() == '\r')) scratch->pop_back();
    if (lines_ == 1) first_ = *scratch;
    *scratch += '\n';
    return *scratch;
  }
  // A call that starts inside a head (an earlier one stopped there) reads
  // its first line as a field.
  nvrkit::http::ReplyParser::Options options(std::string_view) override {
    nvrkit::http::ReplyParser::Options o;
    o.head_request = s_.request_text && starts_with(s_.request_text, "HEAD ");
    o.status_read = !nvrkit::http::parse_status_line(first_).valid;
    return o;
  }
  bool took(const nvrkit::http::ReplyParser& parser, unsigned char* line, int) override {
    const bool ends_head = line[0] == '\n' || (line[0] == '\r' && line[1] == '\n');
    if (!ends_head) return true;
    s_.header_pending = false;
    s_.content_remaining = 0;
    if (parser.step() == nvrkit::http::ReplyParser::Step::kError &&
        parser.error() == nvrkit::http::Error::kMalformed) {
      // Not a length (a sign, junk, overflow), or two that disagree: no
      // payload is announced, so later calls read on instead of failing for ever.
      nvrkit::set_last_reason(NvrReason::kReplyMalformed);
    } else if (parser.head_done() && parser.framing().kind == nvrkit::http::BodyKind::kLength) {
      std::uint64_t v = parser.framing().length;
      s_.content_remaining = v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
    }
    return false;
  }

 private:
  THTTPSession& s_;
  int lines_ = 0;
  // One byte beyond the line's room keeps the line terminated.
  unsigned char line_[kHeaderLineSize + 1];
  std::string first_;
};

}  // namespace

int THTTPSession::RecvHTTPPayload(unsigned char* buf, int len) {
  nvrkit::CallDeadlineScope call(nvrkit::legacy_call_deadline(recv_timeout));
  nvrkit::set_last_reason(NvrReason::kNone);
  if (!header_pending && content_remaining != 0) {
    int n = content_remaining <= len ? content_remaining : len;
    int got = RecvPacket(buf, n, true);
    if (got <= 0) {
      note_read_failure(*this, got);
      return 0;
    }
    resolveHTTPPayload(buf, got);
    if (got == content_remaining) header_pending = true;
    content_remaining -= got;
    return got;
  }
  HeaderHooks sink(*this);
  // The lines keep why the library kept a 401's answer back (a downgrade,
  // another kind of connection): it outlives the reads that hand the 401 on.
  SessionLines lines(*this, kHeaderLineSize, nullptr, true);
  nvrkit::http::ReplyParser parser;
  const nvrkit::http::LineOutcome read = nvrkit::http::read_reply(lines, parser, sink);
  if (read.stopped) return 0;
  const int n = read.last;
  if (n == kHeldLineTooLong) {
    nvrkit::set_last_reason(NvrReason::kReplyTooLarge);
    return 0;
  }
  // A line longer than the buffer is not a head line.
  if (n == kReadLineNoLine && tmp_buf_len >= kHeaderLineSize - 1)
    nvrkit::set_last_reason(NvrReason::kReplyTooLarge);
  else
    note_read_failure(*this, n);
  const NvrReason why = lines.unanswered();
  if (why == NvrReason::kAuthChannelChanged || why == NvrReason::kAuthDowngradeRefused)
    nvrkit::set_last_reason(why);
  return 0;
}
