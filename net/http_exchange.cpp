// nvrkit_http_exchange: one request over a session's connection, its reply
// read whole by the one reply loop, a 401 answered as the session answers.
#include "nvrkit/http_exchange.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/reason.h"
#include "net/http_call.h"
#include "net/http_message.h"
#include "net/http_session_auth.h"
#include "net/reply_loop.h"
#include "net/stream.h"
#include "net/tcp_internal.h"
#include "nvrkit/http_session.h"
#include "nvrkit/settings.h"

namespace {

using nvrkit::http::ReplyEnd;
using nvrkit::http::ReplyParser;

char kDefaultHost[] = "127.0.0.1";
constexpr int kDefaultTimeout = 5;

// The sink of the exchange and of the reading call: the final head once,
// then every body byte, gathered or handed to the caller's writer. With
// `hold_401`, a 401 is gathered (up to `cap`) instead of handed on, so that
// an answered challenge never reaches the writer; release() hands it on.
class ExchangeSink final : public nvrkit::http::ReplySink {
 public:
  ExchangeSink(NvrHttpExchangeReply* out, NvrHttpReplyWriter* writer, bool hold_401 = false,
               std::uint64_t cap = 0)
      : out_(out), writer_(writer), hold_401_(hold_401), cap_(cap) {}

  bool head_taken() const { return head_taken_; }
  /// The head's bytes as they came, while it is not whole.
  const std::string& raw_head() const { return raw_head_; }
  bool held() const { return held_; }
  bool held_too_large() const { return held_too_large_; }

  bool step(const ReplyParser& parser, const char* raw, std::size_t n, const std::string& body) override {
    if (!head_taken_ && !parser.head_done()) raw_head_.append(raw, n);
    if (!head_taken_ && parser.head_done()) {
      head_taken_ = true;
      const nvrkit::http::Head& h = parser.head();
      out_->status = h.status.valid ? h.status.code : 0;
      out_->status_line = h.status_text;
      out_->fields.clear();
      for (const nvrkit::http::Field& f : h.fields) out_->fields.emplace_back(f.name, f.value);
      held_ = writer_ != nullptr && hold_401_ && out_->status == 401;
      if (writer_ != nullptr && !held_ && !writer_->head(*out_)) return false;
    }
    if (body.empty()) return true;
    if (writer_ != nullptr && !held_) return writer_->body(body.data(), body.size());
    if (held_ && out_->body.size() + body.size() > cap_) {
      held_too_large_ = true;
      return false;
    }
    out_->body += body;
    return true;
  }

  // A held 401 that stays the reply: to the writer, head then body.
  void release() {
    if (!held_) return;
    held_ = false;
    std::string body;
    body.swap(out_->body);
    if (writer_->head(*out_) && !body.empty()) writer_->body(body.data(), body.size());
  }

 private:
  NvrHttpExchangeReply* out_;
  NvrHttpReplyWriter* writer_;
  bool hold_401_;
  std::uint64_t cap_;
  bool head_taken_ = false;
  std::string raw_head_;
  bool held_ = false;
  bool held_too_large_ = false;
};

// The result of one reply read, and its reason in `*why`.
int outcome_of(const nvrkit::http::ReplyOutcome& r, const ReplyParser& parser, const ExchangeSink& sink,
               const nvrkit::net::Stream& stream, NvrReason* why) {
  *why = NvrReason::kNone;
  const bool cut = stream.close_cut();
  // A whole reply whose first line is no status line: not HTTP at all.
  if (r.end == ReplyEnd::kDone && sink.head_taken() && !parser.head().status.valid) {
    *why = NvrReason::kReplyMalformed;
    return kHttpExchangeReplyMalformed;
  }
  switch (r.end) {
    case ReplyEnd::kDone:
      // Over TLS a body that ends at the close is whole only after close_notify.
      if (r.closed && cut) {
        *why = NvrReason::kTlsCloseWithoutNotify;
        return kHttpExchangeBodyCut;
      }
      if (parser.framing().unframed && parser.framing().kind == nvrkit::http::BodyKind::kNone)
        *why = NvrReason::kBodyNotFramed;
      return kHttpExchangeOk;
    case ReplyEnd::kStopped:
      return kHttpExchangeOk;
    case ReplyEnd::kMalformed:
      if (parser.error() == nvrkit::http::Error::kTooLarge) {
        *why = NvrReason::kReplyTooLarge;
        return kHttpExchangeReplyTooLarge;
      }
      *why = NvrReason::kReplyMalformed;
      return kHttpExchangeReplyMalformed;
    default:
      // A TLS close without close_notify cuts a body that ends at the close.
      *why = r.end == ReplyEnd::kTimedOut ? NvrReason::kDeadlinePassed
             : cut && parser.framing().kind == nvrkit::http::BodyKind::kToClose
                 ? NvrReason::kTlsCloseWithoutNotify
                 : NvrReason::kPeerClosed;
      return sink.head_taken() ? kHttpExchangeBodyCut : kHttpExchangeNoReply;
  }
}

// The head as it came, status line first, for the authorisation step.
std::string raw_head(const nvrkit::http::Head& h) {
  std::string raw = h.status_raw;
  for (const nvrkit::http::Field& f : h.fields) raw += f.name + ": " + f.value + "\r\n";
  return raw + "\r\n";
}

bool is_tls_reason(NvrReason r) {
  return static_cast<int>(r) >= static_cast<int>(NvrReason::kTlsHandshakeFailed) &&
         static_cast<int>(r) <= static_cast<int>(NvrReason::kTlsStoreUnsafe);
}

}  // namespace

namespace {

// The session's connection: interface rules, the connection wait and TLS
// with its trust checks. Its time-out is each wait's; the call's deadline
// bounds them all. `facts` tells what came of it.
std::unique_ptr<THTTPSession> connect(const NvrHttpExchangeRequest& req, const NvrHttpExchangeOptions& opt,
                                      std::string& host, int port, int timeout,
                                      NvrHttpExchangeConnection* facts) {
  std::string iface = opt.iface ? opt.iface : "";
  char* iface_arg = opt.iface ? &iface[0] : nullptr;
  std::unique_ptr<THTTPSession> s(
      req.tls ? new THTTPSession(&host[0], port, timeout, true, true, iface_arg, opt.channel, false, req.tls)
              : new THTTPSession(&host[0], port, timeout, true, true, iface_arg, opt.channel, false));
  s->skip_shutdown = !opt.await_close;
  if (s->sock < 0 || !nvrkit::http::note_connection(*s, host.c_str(), iface_arg)) return s;
  facts->made = true;
  facts->interface_fallback = nvrkit::net::names_interface(opt.iface) &&
                              (nvrkit_last_reason() == NvrReason::kInterfaceFallback || !s->nic_bound);
  return s;
}

// The Authorization value answering a 401 (`head` as it came, `whole` when
// its empty line came too) into `*authorization`, and `s` ready to carry it
// (its own connection when `reuse`). False, with the thread's reason set,
// when it is not answered.
bool answer_401(THTTPSession& s, const std::string& head, bool whole, bool reuse,
                std::string* authorization) {
  nvrkit::session_auth::Answer a;
  const bool answered = nvrkit::session_auth::authenticate(s, head, whole, &a) &&
                        nvrkit::session_auth::connection_for_answer(s, reuse);
  if (answered) *authorization = a.authorization;
  a.clear();
  return answered;
}

// One reply, read by the one reply loop exactly to its end (a kept
// connection then carries an answer), with its result and reason.
struct OneReply {
  OneReply(const ReplyParser::Options& o, NvrHttpExchangeReply* out, NvrHttpReplyWriter* writer,
           bool hold_401)
      : parser(o), sink(out, writer, hold_401, nvrkit_reply_cap()) {}

  void read(THTTPSession& s, int timeout) {
    nvrkit::http::ReplyRead how;
    how.exact = true;
    // Each wait up to `timeout` seconds; a negative one has no limit (never
    // Wait::kNoWait, which does not wait at all).
    how.wait = nvrkit::net::Wait{timeout > 0 ? timeout : 0, 0};
    nvrkit::net::Stream stream = nvrkit::net::Stream::make(&s.sock);
    outcome = nvrkit::http::read_reply(stream, parser, sink, how);
    result =
        sink.held_too_large() ? kHttpExchangeReplyTooLarge : outcome_of(outcome, parser, sink, stream, &why);
    if (sink.held_too_large()) why = NvrReason::kReplyTooLarge;
  }

  // A 401 whose head was cut after its status line.
  bool cut_401() const {
    const nvrkit::http::Head& h = parser.head();
    return !sink.head_taken() && h.status.valid && h.status.code == 401 &&
           (outcome.end == ReplyEnd::kCut || outcome.end == ReplyEnd::kReadFailed);
  }

  ReplyParser parser;
  ExchangeSink sink;
  nvrkit::http::ReplyOutcome outcome;
  int result = kHttpExchangeOk;
  NvrReason why = NvrReason::kNone;
};

// One exchange, as nvrkit_http_exchange_with describes it.
// `with`: the rules nvrkit_http_exchange_with adds (the first line of a
// reply that is no HTTP, a 401 whose head was cut).
int exchange(const NvrHttpExchangeRequest& req, const NvrHttpExchangeOptions& opt, NvrHttpExchangeReply* out,
             NvrHttpExchangeConnection* conn, bool with) {
  *out = NvrHttpExchangeReply();
  NvrHttpExchangeConnection facts;
  nvrkit::set_last_reason(NvrReason::kNone);
  const int timeout = req.timeout == 0 ? kDefaultTimeout : req.timeout;
  // A named interface's own wait comes on top of the call's time.
  const std::int64_t call_ms =
      static_cast<std::int64_t>(timeout) * 1000 +
      (nvrkit::net::names_interface(opt.iface) ? nvrkit::kNamedInterfaceWaitSeconds * 1000 : 0);
  nvrkit::CallDeadlineScope call(timeout > 0 ? nvrkit::Deadline::after_ms(call_ms)
                                             : nvrkit::Deadline::unbounded());
  std::string host = opt.via_local ? kDefaultHost : req.host ? req.host : kDefaultHost;
  const int port = opt.via_local ? kHttpLocalBasePort + opt.channel : req.port;
  auto finish = [&](int result, NvrReason why) {
    out->result = result;
    out->reason = why;
    out->auth = nvrkit_http_last_auth_scheme();
    if (conn != nullptr) *conn = facts;
    nvrkit::set_last_reason(why);
    if (result != kHttpExchangeOk)
      log_Console("http exchange %s:%d: %s", nvrkit::peer_text(host.c_str()).c_str(), port,
                  nvrkit_reason_name(why));
    return result;
  };

  std::unique_ptr<THTTPSession> s = connect(req, opt, host, port, timeout, &facts);
  if (!facts.made) {
    NvrReason why = nvrkit_last_reason();
    return finish(req.tls && is_tls_reason(why) ? kHttpExchangeTlsFailed : kHttpExchangeConnectFailed,
                  why == NvrReason::kNone ? NvrReason::kConnectFailed : why);
  }

  const std::string request_line =
      std::string(req.method ? req.method : "GET") + " " + (req.target ? req.target : "/");
  std::string authorization;
  if (req.user) {
    // The first request's Authorization, as the session chooses it; the
    // request's parts are kept for an answer.
    if (!nvrkit::session_auth::first_authorization(s.get(), req.user, req.pass, request_line.c_str(),
                                                   opt.version, req.headers.c_str(), nullptr, false,
                                                   authorization))
      return finish(kHttpExchangeSendFailed, NvrReason::kSendFailed);
  } else {
    nvrkit::session_auth::no_credentials(s.get());
  }

  ReplyParser::Options o;
  o.head_request = request_line.compare(0, 5, "HEAD ") == 0;
  // A writer keeps what it wants; a gathered body holds to the reply cap.
  o.body_cap = opt.writer != nullptr ? UINT64_MAX : nvrkit_reply_cap();
  o.unframed_to_close = nvrkit_http_unframed_body_to_close();
  for (;;) {
    std::string text = nvrkit::http::request_text(request_line, opt.version ? opt.version : "", req.headers,
                                                  req.body, nvrkit::http::BodyForm::kFramed, authorization);
    std::fill(authorization.begin(), authorization.end(), '\0');
    authorization.clear();
    if (opt.sent) opt.sent(text);
    if (!s->SendPacket(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size())))
      return finish(kHttpExchangeSendFailed, NvrReason::kSendFailed);

    const bool may_answer = req.user && nvrkit::session_auth::wants_answer(s.get());
    *out = NvrHttpExchangeReply();
    OneReply reply(o, out, opt.writer, may_answer);
    reply.read(*s, timeout);
    out->any_byte = reply.outcome.any_byte;
    if (with && out->status_line.empty()) out->status_line = reply.parser.head().status_text;
    if (reply.result != kHttpExchangeOk) {
      // A 401 whose head was cut: its challenge, as far as it came, is
      // answered as the session answers one, over a new connection.
      if (with && may_answer && reply.cut_401()) {
        if (answer_401(*s, reply.sink.raw_head(), false, false, &authorization)) continue;
        const NvrReason kept = nvrkit_last_reason();
        if (kept == NvrReason::kAuthChannelChanged || kept == NvrReason::kAuthDowngradeRefused) {
          out->status = 401;
          return finish(reply.result, kept);
        }
      }
      // A held 401 past the reply cap is not handed on in part.
      if (!reply.sink.held_too_large()) reply.sink.release();
      return finish(reply.result, reply.why);
    }

    NvrReason unanswered = NvrReason::kNone;
    if (out->status == 401 && may_answer) {
      // A 401 answered as the session answers one; the reply was read whole,
      // so a connection the camera keeps open carries the answer.
      const bool reuse = reply.parser.framing().keep_alive && !reply.outcome.closed;
      if (answer_401(*s, raw_head(reply.parser.head()), true, reuse, &authorization)) continue;
      unanswered = nvrkit_last_reason();
    }
    reply.sink.release();
    if (reply.why == NvrReason::kBodyNotFramed)
      log_Console("http exchange %s:%d: the reply frames no body (no length, chunks or close): read as empty",
                  nvrkit::peer_text(host.c_str()).c_str(), port);
    return finish(kHttpExchangeOk, unanswered != NvrReason::kNone ? unanswered : reply.why);
  }
}

}  // namespace

int nvrkit_http_exchange(const NvrHttpExchangeRequest& req, NvrHttpExchangeReply* out) {
  return exchange(req, NvrHttpExchangeOptions(), out, nullptr, false);
}

int nvrkit_http_exchange_with(const NvrHttpExchangeRequest& req, const NvrHttpExchangeOptions& options,
                              NvrHttpExchangeReply* out, NvrHttpExchangeConnection* connection) {
  return exchange(req, options, out, connection, true);
}

NvrHttpReplyWriter::~NvrHttpReplyWriter() = default;

int nvrkit_http_read_reply(THTTPSession& session, const NvrHttpReadOptions& options,
                           NvrHttpReplyWriter* writer, NvrHttpExchangeReply* reply) {
  *reply = NvrHttpExchangeReply();
  nvrkit::set_last_reason(NvrReason::kNone);
  nvrkit::CallDeadlineScope call(
      options.timeout > 0 ? nvrkit::Deadline::after_ms(static_cast<std::int64_t>(options.timeout) * 1000)
                          : nvrkit::Deadline::unbounded());
  ReplyParser::Options o;
  o.head_request = options.head_request;
  // A writer keeps what it wants; a gathered body holds to the reply cap.
  o.body_cap = writer != nullptr ? UINT64_MAX : nvrkit_reply_cap();
  o.unframed_to_close = nvrkit_http_unframed_body_to_close();
  ReplyParser parser(o);
  ExchangeSink sink(reply, writer);
  nvrkit::http::ReplyRead how;
  how.wait = nvrkit::net::Wait{options.timeout, 0};
  how.prefix = options.already;
  nvrkit::net::Stream stream = nvrkit::net::Stream::make(&session.sock);
  nvrkit::http::ReplyOutcome r = nvrkit::http::read_reply(stream, parser, sink, how);
  NvrReason why = NvrReason::kNone;
  reply->result = outcome_of(r, parser, sink, stream, &why);
  reply->any_byte = r.any_byte;
  // The first line as it came, for a reply that is no HTTP at all.
  if (reply->status_line.empty()) reply->status_line = parser.head().status_text;
  reply->reason = why;
  reply->auth = nvrkit_http_last_auth_scheme();
  nvrkit::set_last_reason(why);
  return reply->result;
}
