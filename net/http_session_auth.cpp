// Authorisation for THTTPSession: the first request's Authorization line and
// the answer to a 401.
#include "net/http_session_auth.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/call_deadline.h"
#include "core/reason.h"
#include "net/http_auth.h"
#include "net/http_call.h"
#include "net/http_message.h"
#include "net/stream.h"
#include "nvrkit/http_session.h"
#include "nvrkit/settings.h"

namespace nvrkit {
namespace session_auth {

namespace {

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
constexpr int kHeadLineRoom = MAX_TMP_BUF_SIZE;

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

// Opens a new connection as the session's first one was opened and puts it
// in place of the session's socket.
bool reconnect(THTTPSession& s, const Record& r) {
  if (!r.has_target) return false;
  // A TLS session is answered on its own connection only: a new plain
  // connection would carry the answer in the clear to a TLS port.
  if (net::Stream::make(&s.sock).tls()) return false;
  std::string host = r.host;
  std::string iface = r.iface;
  TTCPSession fresh(&host[0], r.port, r.blocking, r.timeout, true, r.has_iface ? &iface[0] : nullptr,
                    r.channel);
  if (fresh.sock < 0) return false;
  net::close_fd(&s.sock);
  s.sock = fresh.sock;
  fresh.sock = -1;
  s.remote_addr = fresh.remote_addr;
  s.nic_bound = fresh.nic_bound;
  std::memcpy(s.ip_text, fresh.ip_text, sizeof s.ip_text);
  s.tmp_buf_len = 0;
  return true;
}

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
  std::string method, uri;
  const std::string req = request ? request : "";
  bool digest_ready = false;
  auth::Challenge c;
  unsigned nc = 0;
  if (r.has_target && split_request(req, method, uri) && auth::cache_take(r.host, r.port, c, nc)) {
    // A camera known to use Digest gets Digest at once, with the next count
    // on its nonce.
    digest_ready = auth::digest_value(c, user, pw, method, uri, nc, "", value);
  }
  NvrAuthScheme sent = NvrAuthScheme::kNone;
  if (digest_ready) {
    sent = c.scheme;
  } else if (nvrkit_http_basic_unasked()) {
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

int answer_unauthorized(THTTPSession& s, unsigned char* line, int size, std::string* consumed) {
  Record r;
  if (nvrkit_http_legacy_auth() || !get(&s, r) || !r.has_credentials) {
    // Nothing to answer with: the 401 stands as the credentials' refusal.
    set_last_reason(NvrReason::kCredentialsRefused);
    return 0;
  }

  // The rest of the 401's head, read line by line as the status line was
  // (ReadLine never takes bytes past a line), and worked out by the message
  // layer: its challenges and how its body ends.
  std::string raw(reinterpret_cast<const char*>(line), std::strlen(reinterpret_cast<const char*>(line)));
  bool head_complete = false;
  std::vector<unsigned char> buf(kHeadLineRoom + 1);
  for (int i = 0; i <= http::kMaxHeadFields; ++i) {
    int n = s.ReadLine(buf.data(), kHeadLineRoom);
    if (n <= 0) break;
    raw.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    if ((n == 2 && buf[0] == '\r') || (n == 1 && buf[0] == '\n')) {
      head_complete = true;
      break;
    }
  }
  // What was read after the status line goes back to a caller that shows
  // the reply itself, in case the 401 is not answered.
  if (consumed) consumed->assign(raw, std::strlen(reinterpret_cast<const char*>(line)), std::string::npos);
  std::vector<auth::Challenge> challenges;
  for (const std::string& v : http::field_values(raw, "WWW-Authenticate"))
    auth::parse_challenges(v, challenges);
  // The body can be read past when the head is whole and frames it by a
  // length the connection can carry on after.
  bool reusable = false;
  std::uint64_t body_length = 0;
  if (head_complete) {
    http::ReplyParser parser;
    std::size_t used = 0;
    if (parser.feed(raw.data(), raw.size(), &used, nullptr) != http::ReplyParser::Step::kError &&
        parser.head_done() && parser.framing().keep_alive) {
      const http::Framing& f = parser.framing();
      if (f.kind == http::BodyKind::kNone) reusable = true;
      if (f.kind == http::BodyKind::kLength && f.length <= static_cast<std::uint64_t>(kMaxDrainedBody)) {
        reusable = true;
        body_length = f.length;
      }
    }
  }

  int best = auth::strongest(challenges);
  if (best < 0) {
    set_last_reason(NvrReason::kNoUsableAuthScheme);
    return 0;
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
  if (digest) auth::cache_store(r.host, r.port, c);
  if (refused) {
    set_last_reason(NvrReason::kCredentialsRefused);
    return 0;
  }

  std::string value;
  bool ok;
  if (digest) {
    std::string method, uri;
    auth::Challenge cc;
    unsigned nc = 0;
    ok = split_request(r.request, method, uri) && auth::cache_take(r.host, r.port, cc, nc) &&
         auth::digest_value(cc, r.user, r.pass, method, uri, nc, "", value);
  } else {
    ok = auth::basic_value(r.user, r.pass, value);
  }
  if (!ok) {
    // Credentials the chosen scheme cannot carry (too long, or a control
    // byte in the user name): the camera cannot accept them.
    set_last_reason(NvrReason::kCredentialsRefused);
    return 0;
  }

  // The answer is part of the call: it starts only while the call's
  // deadline lasts, and every wait below is cut to it.
  if (deadline_passed()) {
    set_last_reason(NvrReason::kDeadlinePassed);
    return 0;
  }
  // The same connection when the camera keeps it open and the 401's body
  // can be read past; otherwise a new one.
  bool reuse = reusable;
  if (reuse && body_length > 0) {
    std::vector<unsigned char> body(static_cast<std::size_t>(body_length));
    reuse = s.RecvPacket(body.data(), static_cast<int>(body_length), true) == static_cast<int>(body_length);
  }
  if (!reuse && !reconnect(s, r)) {
    set_last_reason(deadline_passed() ? NvrReason::kDeadlinePassed : NvrReason::kConnectFailed);
    return 0;
  }

  int len = 0;
  bool laid_out = http::lay_out_request(&s.request_text, &len, r.request.c_str(),
                                        r.has_version ? r.version.c_str() : nullptr, r.headers.c_str(),
                                        r.body.c_str(), r.put_form, value);
  std::fill(value.begin(), value.end(), '\0');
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
  if (!laid_out) {
    set_last_reason(NvrReason::kSendFailed);
    return 0;
  }
  if (!s.SendPacket(reinterpret_cast<unsigned char*>(s.request_text), len)) {
    set_last_reason(NvrReason::kSendFailed);
    return 0;
  }
  set_last_reason(NvrReason::kNone);
  if (consumed) consumed->clear();
  std::memset(line, 0, static_cast<std::size_t>(size));
  return s.ReadLine(line, size);
}

}  // namespace session_auth
}  // namespace nvrkit
