// Authorisation for THTTPSession: the first request's Authorization line and
// the Authorization value answering a 401, with the connection to carry it.
#include "net/http_session_auth.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/reason.h"
#include "net/http_auth.h"
#include "net/http_message.h"
#include "net/stream.h"
#include "net/tls.h"
#include "nvrkit/http_session.h"
#include "nvrkit/settings.h"

namespace nvrkit {
namespace session_auth {

namespace {

using Fingerprint = std::array<unsigned char, 32>;

// A TLS constructor form's options with their texts owned, so a new
// connection for an answer can be made with the same trust policy after the
// caller's texts are gone.
class TlsCopy {
 public:
  void take(const NvrTlsOptions& o) {
    options_ = o;
    keep(o.ca_file, ca_file_, has_[0]);
    keep(o.pin, pin_, has_[1]);
    keep(o.first_use_store, store_, has_[2]);
    keep(o.server_name, server_name_, has_[3]);
  }
  NvrTlsOptions get() const {
    NvrTlsOptions o = options_;
    o.ca_file = has_[0] ? ca_file_.c_str() : nullptr;
    o.pin = has_[1] ? pin_.c_str() : nullptr;
    o.first_use_store = has_[2] ? store_.c_str() : nullptr;
    o.server_name = has_[3] ? server_name_.c_str() : nullptr;
    return o;
  }

 private:
  static void keep(const char* text, std::string& to, bool& has) {
    has = text != nullptr;
    to = text ? text : "";
  }
  NvrTlsOptions options_;
  std::string ca_file_, pin_, store_, server_name_;
  bool has_[4] = {false, false, false, false};
};

// What an answer needs about one session and its last request.
struct Record {
  bool has_target = false;
  std::string host;
  int port = 0;
  bool blocking = true;
  int timeout = 0;
  bool has_iface = false;
  std::string iface;
  int channel = -1;
  // Made by a TLS constructor form, with these options.
  bool tls_armed = false;
  TlsCopy tls_options;

  // The kind of connection the last request with credentials went over,
  // which an answer must go over too: TLS, and then the certificate it showed.
  bool tls = false;
  bool has_leaf = false;
  Fingerprint leaf{};

  bool has_credentials = false;
  std::string user;
  std::string pass;
  std::string request;
  bool has_version = false;
  std::string version;
  std::string headers;
  std::string body;
  bool put_form = false;
  NvrAuthScheme sent = NvrAuthScheme::kNone;
  std::string sent_nonce;
  int answers = 0;

  void clear_credentials() {
    std::fill(pass.begin(), pass.end(), '\0');
    pass.clear();
    user.clear();
    has_credentials = false;
  }
};

std::mutex g_lock;
std::unordered_map<const THTTPSession*, Record>& records() {
  // Never destroyed: sessions may outlive static destruction at exit.
  static auto* map = new std::unordered_map<const THTTPSession*, Record>;
  return *map;
}

// The most answers one request gets: a challenge, then a stale nonce.
constexpr int kMaxAnswers = 2;
// A 401 body up to this size is read and dropped so the connection carries
// the answer; a longer one (or one without a length) costs a new connection.
constexpr int kMaxDrainedBody = 64 * 1024;

bool get(const THTTPSession* s, Record& out) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = records().find(s);
  if (it == records().end()) return false;
  out = it->second;
  return true;
}

// Splits "METHOD target" (the request text callers pass) into its parts.
bool split_request(const std::string& request, std::string& method, std::string& uri) {
  std::size_t sp = request.find(' ');
  if (sp == std::string::npos || sp == 0) return false;
  method = request.substr(0, sp);
  std::size_t b = request.find_first_not_of(' ', sp);
  if (b == std::string::npos) return false;
  std::size_t e = request.find(' ', b);
  uri = request.substr(b, e == std::string::npos ? std::string::npos : e - b);
  return !uri.empty();
}

// The SHA-256 of the certificate the TLS peer on `fd` showed; false when
// `fd` carries no TLS.
bool leaf_fingerprint(int fd, Fingerprint& out) {
  return net::Stream::make(&fd).peer_certificate_sha256(out.data());
}

// The call's deadline, or the session's own time-out when it is earlier.
Deadline answer_deadline(const Record& r) {
  const Deadline& call = current_call_deadline();
  Deadline own =
      r.timeout > 0 ? Deadline::after_ms(static_cast<std::int64_t>(r.timeout) * 1000) : Deadline::unbounded();
  if (!own.bounded() || (call.bounded() && call.remaining_ms() < own.remaining_ms())) return call;
  return own;
}

// Opens a new connection as the session's first one was opened (TLS with
// the same options when the request went over TLS) and puts it in place of
// the session's socket. kNone on success; kAuthChannelChanged, with `why`,
// when a connection of the same kind cannot be made.
NvrReason reconnect(THTTPSession& s, const Record& r, std::string& why) {
  if (!r.has_target) return NvrReason::kConnectFailed;
  if (r.tls && !r.tls_armed) {
    why = "TLS was started on the session by its caller, so no connection of the same kind can be made";
    return NvrReason::kAuthChannelChanged;
  }
  std::string host = r.host;
  std::string iface = r.iface;
  TTCPSession fresh(&host[0], r.port, r.blocking, r.timeout, true, r.has_iface ? &iface[0] : nullptr,
                    r.channel);
  if (fresh.sock < 0) return deadline_passed() ? NvrReason::kDeadlinePassed : NvrReason::kConnectFailed;
  if (r.tls) {
    const NvrTlsOptions options = r.tls_options.get();
    tls::Peer peer;
    peer.host = r.host.c_str();
    peer.port = r.port;
    peer.addr = fresh.remote_addr;
    NvrReason t = tls::start(fresh.sock, peer, options, answer_deadline(r));
    if (t != NvrReason::kNone) {
      if (t == NvrReason::kDeadlinePassed || deadline_passed()) return NvrReason::kDeadlinePassed;
      why = std::string("TLS on the new connection failed (") + nvrkit_reason_name(t) + ")";
      return NvrReason::kAuthChannelChanged;
    }
  }
  net::close_fd(&s.sock);
  s.sock = fresh.sock;
  fresh.sock = -1;
  s.remote_addr = fresh.remote_addr;
  s.nic_bound = fresh.nic_bound;
  std::memcpy(s.ip_text, fresh.ip_text, sizeof s.ip_text);
  s.tmp_buf_len = 0;
  return NvrReason::kNone;
}

// Whether the connection `s` now holds is of the kind the request went
// over: for TLS, TLS showing the same certificate. `why` says what differs.
bool same_channel(const THTTPSession& s, const Record& r, std::string& why) {
  if (!r.tls) return true;
  Fingerprint now{};
  if (s.sock < 0 || !leaf_fingerprint(s.sock, now)) {
    why = "the request went over TLS and the connection for the answer is plain";
    return false;
  }
  if (!r.has_leaf || now != r.leaf) {
    why = "the connection for the answer shows another certificate than the request's";
    return false;
  }
  return true;
}

std::string host_port(const Record& r) { return peer_text(r.host.c_str()) + ":" + std::to_string(r.port); }

}  // namespace

void note_target(const THTTPSession* s, const char* host, int port, bool blocking, int timeout,
                 const char* iface, int channel) {
  std::lock_guard<std::mutex> lock(g_lock);
  Record& r = records()[s];
  r = Record();
  r.has_target = host != nullptr;
  r.host = host ? host : "";
  r.port = port;
  r.blocking = blocking;
  r.timeout = timeout;
  r.has_iface = iface != nullptr;
  r.iface = iface ? iface : "";
  r.channel = channel;
  // A TLS constructor form is armed until its TLS starts, after this call.
  const NvrTlsOptions* armed = tls::armed_options();
  r.tls_armed = armed != nullptr;
  if (armed) r.tls_options.take(*armed);
}

void forget(const THTTPSession* s) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = records().find(s);
  if (it == records().end()) return;
  it->second.clear_credentials();
  records().erase(it);
}

void no_credentials(const THTTPSession* s) {
  auth::set_last_scheme(NvrAuthScheme::kNone);
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = records().find(s);
  if (it != records().end()) it->second.clear_credentials();
}

bool first_authorization(const THTTPSession* s, const char* user, const char* pass, const char* request,
                         const char* version, const char* headers, const char* body, bool put_form,
                         std::string& value) {
  value.clear();
  const char* pw = pass ? pass : "";
  auth::set_last_scheme(NvrAuthScheme::kNone);
  if (nvrkit_http_legacy_auth()) {
    // The legacy authorisation exactly: Basic, and nothing kept to answer with.
    no_credentials(s);
    if (!auth::basic_value(user, pw, value)) return false;
    auth::set_last_scheme(NvrAuthScheme::kBasic);
    return true;
  }
  Record r;
  get(s, r);
  // The connection this request goes over; an answer goes over one alike.
  Fingerprint leaf{};
  const bool has_leaf = s->sock >= 0 && leaf_fingerprint(s->sock, leaf);
  const bool over_tls = r.tls_armed || has_leaf;
  const NvrAuthScheme known = r.has_target ? auth::strongest_known(r.host, r.port) : NvrAuthScheme::kNone;
  std::string method, uri;
  const std::string req = request ? request : "";
  bool digest_ready = false;
  auth::Challenge c;
  unsigned nc = 0;
  if (r.has_target && split_request(req, method, uri) && auth::cache_take(r.host, r.port, c, nc)) {
    // A camera known to use Digest gets Digest at once, with the next count
    // on its nonce; over plain HTTP never with a weaker algorithm than the
    // camera is known to use (one kept while downgrades were allowed).
    const bool weaker = auth::strength(c.scheme) < auth::strength(known);
    if (over_tls || !weaker || nvrkit_http_allow_downgrade())
      digest_ready = auth::digest_value(c, user, pw, method, uri, nc, "", value);
  }
  NvrAuthScheme sent = NvrAuthScheme::kNone;
  const bool known_digest = auth::strength(known) >= auth::strength(NvrAuthScheme::kDigestMd5);
  if (digest_ready) {
    sent = c.scheme;
  } else if (nvrkit_http_basic_unasked() && !known_digest) {
    // Basic unasked only to a camera not known to use Digest.
    if (!auth::basic_value(user, pw, value)) return false;
    sent = NvrAuthScheme::kBasic;
  } else if (std::strlen(user) > static_cast<std::size_t>(kHttpMaxDigestCredential) ||
             std::strlen(pw) > static_cast<std::size_t>(kHttpMaxDigestCredential)) {
    return false;
  }
  auth::set_last_scheme(sent);

  std::lock_guard<std::mutex> lock(g_lock);
  Record& rec = records()[s];
  rec.clear_credentials();
  rec.has_credentials = true;
  rec.user = user;
  rec.pass = pw;
  rec.request = req;
  rec.has_version = version != nullptr;
  rec.version = version ? version : "";
  rec.headers = headers ? headers : "";
  rec.body = body ? body : "";
  rec.put_form = put_form;
  rec.sent = sent;
  rec.sent_nonce = digest_ready ? c.nonce : "";
  rec.answers = 0;
  rec.tls = over_tls;
  rec.has_leaf = has_leaf;
  rec.leaf = leaf;
  return true;
}

bool wants_answer(const THTTPSession* s) {
  if (nvrkit_http_legacy_auth()) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = records().find(s);
  return it != records().end() && it->second.has_credentials && it->second.answers < kMaxAnswers;
}

bool is_unauthorized(const char* line, int n) {
  return n >= 12 && std::strncmp(line, "HTTP/", 5) == 0 && std::strncmp(line + 9, "401", 3) == 0;
}

bool authenticate(THTTPSession& s, const std::string& head, bool head_whole, Answer* out) {
  *out = Answer();
  Record r;
  if (nvrkit_http_legacy_auth() || !get(&s, r) || !r.has_credentials) {
    // Nothing to answer with: the 401 stands as the credentials' refusal.
    set_last_reason(NvrReason::kCredentialsRefused);
    return false;
  }
  std::vector<auth::Challenge> challenges;
  for (const std::string& v : http::field_values(head, "WWW-Authenticate"))
    auth::parse_challenges(v, challenges);
  // The body can be read past when the head is whole and frames it by a
  // length the connection can carry on after.
  if (head_whole) {
    http::ReplyParser parser;
    std::size_t used = 0;
    if (parser.feed(head.data(), head.size(), &used, nullptr) != http::ReplyParser::Step::kError &&
        parser.head_done() && parser.framing().keep_alive) {
      const http::Framing& f = parser.framing();
      if (f.kind == http::BodyKind::kNone) out->reusable = true;
      if (f.kind == http::BodyKind::kLength && f.length <= static_cast<std::uint64_t>(kMaxDrainedBody)) {
        out->reusable = true;
        out->body_length = f.length;
      }
    }
  }

  int best = auth::strongest(challenges);
  if (best < 0) {
    set_last_reason(NvrReason::kNoUsableAuthScheme);
    return false;
  }
  const auth::Challenge& c = challenges[static_cast<std::size_t>(best)];
  const bool digest = c.scheme != NvrAuthScheme::kBasic;
  // Refused, not merely challenged: Basic was sent and Basic is asked for,
  // or a Digest answer to the camera's own challenge came back with a
  // challenge that does not call its nonce stale. A Digest request made from
  // the cache is answered once more: the camera's nonce may have expired
  // without its saying so, or another path asks for another algorithm.
  bool refused = r.answers >= kMaxAnswers;
  if (!digest && r.sent == NvrAuthScheme::kBasic) refused = true;
  if (digest && r.answers >= 1 && r.sent >= NvrAuthScheme::kDigestMd5 && !c.stale) refused = true;
  // Over plain HTTP a challenge weaker than the camera is known to use is
  // what a man in the middle would send: it is neither answered nor kept.
  const NvrAuthScheme known = auth::strongest_known(r.host, r.port);
  const bool downgrade =
      !r.tls && !nvrkit_http_allow_downgrade() && auth::strength(c.scheme) < auth::strength(known);
  if (!downgrade) {
    auth::strongest_note(r.host, r.port, c.scheme);
    if (digest) auth::cache_store(r.host, r.port, c);
  }
  if (refused) {
    set_last_reason(NvrReason::kCredentialsRefused);
    return false;
  }
  if (downgrade) {
    log_Console("auth: %s: %s challenge not answered: the camera is known to use %s (plain HTTP)",
                host_port(r).c_str(), nvrkit_auth_scheme_name(c.scheme), nvrkit_auth_scheme_name(known));
    set_last_reason(NvrReason::kAuthDowngradeRefused);
    return false;
  }

  bool ok;
  if (digest) {
    std::string method, uri;
    auth::Challenge cc;
    unsigned nc = 0;
    ok = split_request(r.request, method, uri) && auth::cache_take(r.host, r.port, cc, nc) &&
         auth::digest_value(cc, r.user, r.pass, method, uri, nc, "", out->authorization);
  } else {
    ok = auth::basic_value(r.user, r.pass, out->authorization);
  }
  if (!ok) {
    // Credentials the chosen scheme cannot carry (too long, or a control
    // byte in the user name): the camera cannot accept them.
    out->clear();
    set_last_reason(NvrReason::kCredentialsRefused);
    return false;
  }
  // The answer is part of the call: it starts only while the call's
  // deadline lasts, and every wait after it is cut to it.
  if (deadline_passed()) {
    out->clear();
    set_last_reason(NvrReason::kDeadlinePassed);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = records().find(&s);
    if (it != records().end()) {
      it->second.sent = c.scheme;
      it->second.sent_nonce = c.nonce;
      it->second.answers = r.answers + 1;
    }
  }
  auth::set_last_scheme(c.scheme);
  return true;
}

bool connection_for_answer(THTTPSession& s, bool reuse) {
  Record r;
  get(&s, r);
  std::string why;
  NvrReason made = reuse ? NvrReason::kNone : reconnect(s, r, why);
  if (made == NvrReason::kNone && !same_channel(s, r, why)) made = NvrReason::kAuthChannelChanged;
  if (made == NvrReason::kNone) return true;
  if (made == NvrReason::kAuthChannelChanged) {
    log_Console("auth: %s: answer not sent: %s", host_port(r).c_str(), why.c_str());
    // The connection is either the cut one or one of another kind: nothing
    // more is read from it as if the camera had said it.
    if (!reuse) net::close_fd(&s.sock);
  }
  set_last_reason(made);
  return false;
}

bool last_request(const THTTPSession* s, Request* out) {
  Record r;
  if (nvrkit_http_legacy_auth() || !get(s, r) || !r.has_credentials) return false;
  out->request = r.request;
  out->has_version = r.has_version;
  out->version = r.version;
  out->headers = r.headers;
  out->body = r.body;
  out->put_form = r.put_form;
  return true;
}

}  // namespace session_auth
}  // namespace nvrkit
