// REST requests: one HTTP/1.1 exchange per call, on a pooled keep-alive
// connection or a fresh one, framed by the message layer; and the JSON
// reply's err_no / err_str.
#include "nvrkit/rest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/reason.h"
#include "net/address.h"
#include "net/fd_wait.h"
#include "net/http_call.h"
#include "net/http_message.h"
#include "net/reply_loop.h"
#include "net/stream.h"
#include "net/tls.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"

namespace {

char kDefaultHost[] = "127.0.0.1";
const char kSendName[] = "generic_send_RESTful_req";
const char kParseName[] = "generic_parse_json_result";

// The number in "<function>(<n>) ..." of the REST log lines: each message's
// line tag. Callers' log parsers match on them, so a tag never changes and a
// message never moves to another tag; new messages get no tag.
enum RestLogTag : int {
  kTagHeadTooLong = 33,    // request head too long
  kTagConnectFailed = 40,  // tcp connection failed
  kTagSendFailed = 46,     // tcp send failed
  kTagReadLen = 62,        // read len=<n> (no status line)
  kTagReply = 81,          // reply=[<status line>]
  kTagRecvFailed = 93,     // RecvPacket fail (the body)
  kTagParseFailed = 129,   // parse json content fail
};

constexpr int kAreaSize = 1024;
constexpr int kChunk = kAreaSize - 1;
constexpr int kDefaultTimeout = 5;

// Appends a body held in memory in pieces of at most 1023 bytes, each cut at
// its first NUL byte: the helper's written form of a body.
void append_chunks(std::string& reply, const std::string& data) {
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t count = data.size() - at < static_cast<size_t>(kChunk) ? data.size() - at : kChunk;
    const char* chunk = data.data() + at;
    reply.append(chunk, strnlen(chunk, count));
  }
}

// Closes a descriptor of this call, with its TLS state.
void close_fd(int fd) { nvrkit::net::close_fd(&fd); }

// The local end of `fd`: its dotted address to `local_ip` (16 bytes) when
// `host` is given, "" for an IPv6 connection, whose text need not fit; and
// the address of either family whole to `whole` when that is given.
void report_local_address(int fd, const char* host, char* local_ip, RestRequestLocalResult* whole) {
  sockaddr_storage local;
  socklen_t len = sizeof local;
  std::memset(&local, 0, sizeof local);
  const bool known = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  if (host && local_ip) {
    if (!known) {
      std::memcpy(local_ip, "N/A", 4);
    } else if (local.ss_family == AF_INET) {
      char text[32];
      std::memset(text, 0, sizeof text);
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
      std::memcpy(local_ip, text, std::strlen(text) + 1);
    } else {
      local_ip[0] = '\0';
    }
  }
  if (whole == nullptr || !known) return;
  char text[sizeof whole->local_address] = {0};
  if (local.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<sockaddr_in*>(&local);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    whole->local_port = ntohs(in->sin_port);
  } else if (local.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    char name[IF_NAMESIZE] = {0};
    if (in6->sin6_scope_id != 0 && if_indextoname(in6->sin6_scope_id, name) != nullptr)
      std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "%%%s", name);
    whole->local_port = ntohs(in6->sin6_port);
  }
  std::memcpy(whole->local_address, text, sizeof text);
}

// The Host field's host: the caller's text, an IPv6 literal in brackets
// and without its zone, which means something only on this host (RFC 6874
// section 4).
std::string host_field(const char* host) {
  std::string h = host;
  if (h.find(':') == std::string::npos) return h;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::size_t zone = h.find('%');
  if (zone != std::string::npos) h.resize(zone);
  return "[" + h + "]";
}

// The process-wide pool of idle keep-alive connections, keyed by the host
// text and port the caller gave. Entries carry the pid that made them: after
// fork a child never uses its parent's connections (an atfork handler also
// empties the child's copy). Sockets are close-on-exec.
class Pool {
 public:
  static constexpr size_t kMaxIdle = 64;
  // Below the keep-alive time-outs of common servers (nginx 75 s, Apache 5 s,
  // lighttpd 5 s), so an idle connection is dropped before the server does.
  static constexpr std::int64_t kIdleMs = 4000;

  static std::atomic<bool>& made() {
    static std::atomic<bool> flag{false};
    return flag;
  }

  // Closes every idle connection (the pool was turned off).
  void flush() {
    std::lock_guard<std::mutex> guard(lock_);
    pid_t me = getpid();
    for (Idle& e : idle_)
      if (e.pid == me) close_fd(e.fd);
    idle_.clear();
  }

  static Pool& get() {
    static Pool* pool = [] {
      made().store(true);
      auto* p = new Pool();  // never destroyed: calls may run during exit
      pthread_atfork([] { get().lock_.lock(); }, [] { get().lock_.unlock(); },
                     [] {
                       Pool& q = get();
                       for (Idle& e : q.idle_) close_fd(e.fd);
                       q.idle_.clear();
                       q.lock_.unlock();
                     });
      return p;
    }();
    return *pool;
  }

  // An idle connection to `key` that still looks open, or -1.
  int take(const std::string& key) {
    std::int64_t now = nvrkit::Deadline::now_ms();
    pid_t me = getpid();
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = idle_.size(); i-- > 0;) {
      Idle& e = idle_[i];
      bool stale = now - e.since_ms > e.idle_ms || e.pid != me;
      if (stale) {
        if (e.pid == me) close_fd(e.fd);
        idle_.erase(idle_.begin() + static_cast<long>(i));
        continue;
      }
      if (e.key != key) continue;
      int fd = e.fd;
      idle_.erase(idle_.begin() + static_cast<long>(i));
      // Readable while idle means closed by the server (or stray bytes): not usable.
      struct timeval now_only = {0, 0};
      if (nvrkit::net::wait_fd(fd, nvrkit::net::WaitFor::kRead, &now_only) != 0) {
        close_fd(fd);
        continue;
      }
      return fd;
    }
    return -1;
  }

  // Keeps `fd` idle for at most `idle_ms` (at most kIdleMs).
  void give(const std::string& key, int fd, std::int64_t idle_ms) {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() >= kMaxIdle) {
      close_fd(idle_.front().fd);
      idle_.erase(idle_.begin());
    }
    idle_.push_back(
        Idle{key, fd, nvrkit::Deadline::now_ms(), idle_ms < kIdleMs ? idle_ms : kIdleMs, getpid()});
  }

 private:
  struct Idle {
    std::string key;
    int fd;
    std::int64_t since_ms;
    std::int64_t idle_ms;
    pid_t pid;
  };
  std::mutex lock_;
  std::vector<Idle> idle_;
};

RestRequestResult failed(int result, NvrReason reason, int http_status = 0) {
  nvrkit::set_last_reason(reason);
  RestRequestResult r;
  r.result = result;
  r.http_status = http_status;
  r.reason = reason;
  return r;
}

// The status code of a first line: the message layer's, or the digits at
// the fixed position of "HTTP/1.1 200" when the line is not a status line;
// either way exactly three digits, then a blank or the line's end (0 when
// there is none).
int status_code_of(const std::string& line) {
  nvrkit::http::StatusLine st = nvrkit::http::parse_status_line(line);
  if (st.valid) return st.code;
  if (line.size() < 12) return 0;
  for (size_t i = 9; i < 12; ++i)
    if (!isdigit(static_cast<unsigned char>(line[i]))) return 0;
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n') return 0;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

enum class Outcome { kDone, kFailed, kRetry };

// How long a connection may stay idle after `head`: the pool's limit, cut
// below a shorter "Keep-Alive: timeout=N" the server announced (half a
// second early, so the server never closes it first); 0 when not at all.
std::int64_t idle_limit(const nvrkit::http::Head& head) {
  std::int64_t limit = Pool::kIdleMs;
  if (const std::string* ka = head.first("Keep-Alive")) {
    size_t at = 0;
    while ((at = ka->find("timeout", at)) != std::string::npos) {
      size_t p = at + 7;
      while (p < ka->size() && (*ka)[p] == ' ') ++p;
      if (p < ka->size() && (*ka)[p] == '=') {
        ++p;
        while (p < ka->size() && (*ka)[p] == ' ') ++p;
        std::int64_t seconds = 0;
        bool digits = false;
        for (; p < ka->size() && isdigit(static_cast<unsigned char>((*ka)[p])) && seconds < 1000000; ++p) {
          seconds = seconds * 10 + ((*ka)[p] - '0');
          digits = true;
        }
        if (digits && seconds * 1000 - 500 < limit) limit = seconds * 1000 - 500;
        break;
      }
      at = p;
    }
  }
  return limit > 0 ? limit : 0;
}

// REST's sink: the body gathered, and the status line judged as soon as
// the message layer has taken it.
class RestSink final : public nvrkit::http::ReplySink {
 public:
  explicit RestSink(RestRequestResult* out) : out_(out) {}

  bool step(const nvrkit::http::ReplyParser& parser, const char*, size_t, const std::string& body) override {
    body_ += body;
    // The status line counts as read once the message layer has taken it
    // (a line past the head line limit never is, nor an interim reply's).
    if (status_checked_ || !parser.status_done()) return true;
    status_checked_ = true;
    const std::string& status = parser.head().status_raw;
    code_ = status_code_of(status);
    // Only 200 is accepted, judged at the fixed position.
    if (code_ != 200) {
      log_Debug("%s(%d) reply=[%s]", kSendName, kTagReply,
                nvrkit::peer_text(status.data(), status.size()).c_str());
      *out_ = failed(kRestBadStatus, NvrReason::kNone, code_);
      return false;
    }
    return true;
  }

  bool status_checked() const { return status_checked_; }
  int code() const { return code_; }
  const std::string& body() const { return body_; }

 private:
  RestRequestResult* out_;
  bool status_checked_ = false;
  int code_ = 0;
  std::string body_;
};

// One exchange on `fd`: sends `request` and reads the reply. kRetry when a
// reused connection turned out closed before any reply byte.
Outcome exchange(int fd, bool reused, const std::string& request, bool head_request, int per_wait,
                 std::string& reply, RestRequestResult* out, std::int64_t* keep_ms) {
  using nvrkit::http::ReplyEnd;
  *keep_ms = 0;
  nvrkit::net::Stream stream = nvrkit::net::Stream::make(&fd);
  if (stream.write_all(request.data(), request.size(), nvrkit::net::Wait{0, 0}) != nvrkit::net::Io::kData) {
    if (reused) return Outcome::kRetry;
    *out = failed(kRestSendFailed, NvrReason::kSendFailed);
    return Outcome::kFailed;
  }
  nvrkit::http::ReplyParser::Options o;
  o.head_request = head_request;
  o.body_cap = nvrkit_reply_cap();
  o.unframed_to_close = nvrkit_http_unframed_body_to_close();
  nvrkit::http::ReplyParser parser(o);
  RestSink sink(out);
  // Every wait lasts up to per_wait seconds, cut to the call's deadline; an
  // interrupted wait or read is tried again.
  nvrkit::http::ReplyRead how;
  how.wait = nvrkit::net::Wait{per_wait, 0};
  nvrkit::http::ReplyOutcome r = nvrkit::http::read_reply(stream, parser, sink, how);
  ReplyEnd end = r.end;
  if (end == ReplyEnd::kReadFailed && !stream.tls()) {
    // A plain connection that fails counts as closed; a reused one that was
    // reset before any reply byte is tried again on a fresh one.
    if (reused && !r.any_byte && (r.error == ECONNRESET || r.error == EPIPE)) return Outcome::kRetry;
    end = ReplyEnd::kCut;
  }
  if (end == ReplyEnd::kCut && reused && !r.any_byte) return Outcome::kRetry;
  auto body_failed = [&](NvrReason why) {
    reply.clear();
    append_chunks(reply, sink.body());
    log_Debug("%s(%d) RecvPacket fail", kSendName, kTagRecvFailed);
    *out = failed(kRestBodyFailed, why, sink.code());
    return Outcome::kFailed;
  };
  switch (end) {
    case ReplyEnd::kDone:
      // Over TLS a body that ends at the close is whole only after close_notify.
      if (r.closed && stream.close_cut()) return body_failed(NvrReason::kTlsCloseWithoutNotify);
      break;
    case ReplyEnd::kStopped:
      return Outcome::kFailed;  // the status was refused
    case ReplyEnd::kCut:
      if (!sink.status_checked()) {
        log_Debug("%s(%d) read len=%d", kSendName, kTagReadLen, 0);
        *out = failed(kRestNoStatus, NvrReason::kPeerClosed);
        return Outcome::kFailed;
      }
      // Over TLS a body that ends at the close is whole only after close_notify.
      return body_failed(stream.close_cut() ? NvrReason::kTlsCloseWithoutNotify : NvrReason::kPeerClosed);
    case ReplyEnd::kMalformed:
      if (!sink.status_checked()) {
        log_Debug("%s(%d) read len=%d", kSendName, kTagReadLen, 0);
        *out = failed(kRestNoStatus, NvrReason::kReplyTooLarge);
        return Outcome::kFailed;
      }
      if (parser.error() == nvrkit::http::Error::kTooLarge) {
        log_Debug("%s reply too large (cap %zu bytes)", kSendName, nvrkit_reply_cap());
        *out = failed(kRestReplyTooLarge, NvrReason::kReplyTooLarge, sink.code());
        return Outcome::kFailed;
      }
      return body_failed(NvrReason::kReplyMalformed);
    default: {
      // Out of time, or a wait (or a TLS read) that failed.
      NvrReason why = end == ReplyEnd::kTimedOut ? NvrReason::kDeadlinePassed : NvrReason::kPeerClosed;
      if (!sink.status_checked()) {
        log_Debug("%s(%d) read len=%d", kSendName, kTagReadLen, kReadLineTimedOut);
        *out = failed(kRestNoStatus, why);
        return Outcome::kFailed;
      }
      return body_failed(why);
    }
  }
  // Bytes past the reply leave the connection's framing in doubt.
  if (!r.past_end && parser.framing().keep_alive) *keep_ms = idle_limit(parser.head());
  reply.clear();
  append_chunks(reply, sink.body());
  out->result = kRestOk;
  out->http_status = sink.code();
  out->reason = NvrReason::kNone;
  if (parser.framing().unframed && !o.unframed_to_close) {
    // The written rule, no length no body, holds; the result says so.
    log_Debug("%s reply frames no body (no length, chunks or close): read as empty", kSendName);
    out->reason = NvrReason::kBodyNotFramed;
  }
  return Outcome::kDone;
}

RestRequestResult rest_call(const char* method_and_target, const std::string& body, std::string& reply,
                            int port, const char* host, char* local_ip, int per_wait,
                            const nvrkit::Deadline& deadline, const NvrTlsOptions* tls,
                            RestRequestLocalResult* whole = nullptr) {
  nvrkit::set_last_reason(NvrReason::kNone);
  char* host_text = host ? const_cast<char*>(host) : kDefaultHost;
  const std::string field = host_field(host_text);

  // The head block is formatted before connecting: a block that does not fit
  // its area is refused without touching the network.
  char area[kAreaSize];
  int block;
  if (!body.empty())
    block = std::snprintf(area, sizeof area,
                          " HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: NVR\r\nAccept: */*\r\n"
                          "Content-Length: %d\r\n\r\n",
                          field.c_str(), port, static_cast<int>(body.size()));
  else
    block =
        std::snprintf(area, sizeof area, " HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: NVR\r\nAccept: */*\r\n\r\n",
                      field.c_str(), port);
  if (block < 0 || block >= kAreaSize) {
    log_Debug("%s(%d) request head too long ipaddr=[%s] port=%d", kSendName, kTagHeadTooLong,
              nvrkit::peer_text(host_text).c_str(), port);
    return failed(kRestHeadTooLong, NvrReason::kNone);
  }
  if (!nvrkit::net::is_host_text(host_text, std::strlen(host_text))) {
    // It would go into the Host line and the log lines below as it is.
    log_Debug("%s(%d) tcp connection failed ipaddr=[%s] port=%d: not a host", kSendName, kTagConnectFailed,
              nvrkit::peer_text(host_text).c_str(), port);
    return failed(kRestConnectFailed, NvrReason::kNameNotResolved);
  }
  std::string request(method_and_target ? method_and_target : "");
  request.append(area, static_cast<size_t>(block));
  request.append(body);
  const bool head_request = request.compare(0, 5, "HEAD ") == 0;

  nvrkit::CallDeadlineScope call(deadline);
  const bool pooled = nvrkit_rest_pool();
  const std::string key = std::string(host_text) + ":" + std::to_string(port);
  Pool* pool = pooled ? &Pool::get() : nullptr;
  // Turned off: idle connections from before are closed, not kept for later.
  if (!pooled && Pool::made().load()) Pool::get().flush();

  for (int attempt = 0;; ++attempt) {
    // TLS connections are never pooled: each call makes its own handshake.
    int fd = attempt == 0 && pool && !tls ? pool->take(key) : -1;
    bool reused = fd >= 0;
    if (!reused) {
      TTCPSession session(host_text, port, true, per_wait, true, nullptr, -1);
      bool usable = nvrkit::http::note_connection(session, host_text, nullptr);
      if (session.sock < 0) {
        log_Debug("%s(%d) tcp connection failed ipaddr=[%s] port=%d", kSendName, kTagConnectFailed, host_text,
                  port);
        return failed(kRestConnectFailed, nvrkit_last_reason());
      }
      if (!usable) {
        log_Debug("%s(%d) tcp send failed ipaddr=[%s] port=%d", kSendName, kTagSendFailed, host_text, port);
        return failed(kRestSendFailed, nvrkit_last_reason());
      }
      if (tls) {
        nvrkit::tls::Peer peer;
        peer.host = host_text;
        peer.port = port;
        peer.addr = session.remote_addr;
        NvrReason why = nvrkit::tls::start(session.sock, peer, *tls, nvrkit::current_call_deadline());
        if (why != NvrReason::kNone) {
          log_Debug("%s TLS failed ipaddr=[%s] port=%d: %s", kSendName, host_text, port,
                    nvrkit_reason_name(why));
          nvrkit::net::close_fd(&session.sock);
          return failed(kRestTlsFailed, why);
        }
      }
      fd = session.sock;
      session.sock = -1;  // the descriptor is ours from here on
      if (pool) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    RestRequestResult result;
    std::int64_t keep_ms = 0;
    Outcome o = exchange(fd, reused, request, head_request, per_wait, reply, &result, &keep_ms);
    if (o == Outcome::kRetry) {
      close_fd(fd);
      continue;  // once: a fresh connection is never retried
    }
    if (o == Outcome::kFailed) {
      if (result.result == kRestSendFailed)
        log_Debug("%s(%d) tcp send failed ipaddr=[%s] port=%d", kSendName, kTagSendFailed, host_text, port);
      close_fd(fd);
      return result;
    }
    report_local_address(fd, host, local_ip, whole);
    if (pool && keep_ms > 0 && !tls && nvrkit_rest_pool())
      pool->give(key, fd, keep_ms);
    else
      close_fd(fd);
    nvrkit::set_last_reason(result.reason);
    return result;
  }
}

}  // namespace

int generic_send_RESTful_req(char* method_and_target, std::string& body, std::string& reply, int port,
                             int timeout, char* host, char* local_ip) {
  int wait = timeout == 0 ? kDefaultTimeout : timeout;
  return rest_call(method_and_target, body, reply, port, host, local_ip, wait,
                   nvrkit::legacy_call_deadline(wait), nullptr)
      .result;
}

RestRequestResult rest_request(const char* method_and_target, const std::string& body, std::string& reply,
                               int port, const RestRequestOptions& options) {
  int wait = options.timeout == 0 ? kDefaultTimeout : options.timeout;
  nvrkit::Deadline deadline = wait > 0 ? nvrkit::Deadline::after_ms(static_cast<std::int64_t>(wait) * 1000)
                                       : nvrkit::Deadline::unbounded();
  return rest_call(method_and_target, body, reply, port, options.host, options.local_ip, wait, deadline,
                   options.tls);
}

RestRequestLocalResult rest_request_local(const char* method_and_target, const std::string& body,
                                          std::string& reply, int port, const RestRequestOptions& options) {
  int wait = options.timeout == 0 ? kDefaultTimeout : options.timeout;
  nvrkit::Deadline deadline = wait > 0 ? nvrkit::Deadline::after_ms(static_cast<std::int64_t>(wait) * 1000)
                                       : nvrkit::Deadline::unbounded();
  RestRequestLocalResult out;
  out.request = rest_call(method_and_target, body, reply, port, options.host, options.local_ip, wait,
                          deadline, options.tls, &out);
  if (out.request.result != kRestOk) {
    std::memset(out.local_address, 0, sizeof out.local_address);
    out.local_port = 0;
  }
  return out;
}

int generic_parse_json_result(std::string& reply, json_object** root, int* err_no, std::string& err_str) {
  *root = nullptr;
  json_object* doc = json_tokener_parse(reply.c_str());
  // Older json-c versions returned small negative error codes as pointers.
  if (!doc || reinterpret_cast<uintptr_t>(doc) >= static_cast<uintptr_t>(-4000)) {
    log_Debug("%s(%d) parse json content fail, %s", kParseName, kTagParseFailed,
              nvrkit::peer_text(reply.data(), reply.size()).c_str());
    return kRestNotJson;
  }
  *root = doc;
  *err_no = kRestNoErrNo;
  if (json_object* text = json_object_object_get(doc, "err_str")) {
    const char* s = json_object_get_string(text);
    err_str = s ? s : "";
  }
  if (json_object* number = json_object_object_get(doc, "err_no")) {
    const char* s = json_object_get_string(number);
    *err_no = s ? static_cast<int>(std::strtol(s, nullptr, 10)) : 0;
  }
  return kRestOk;
}
