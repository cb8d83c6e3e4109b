// nvrctl http, rest, resolve: a camera page, a recorder service, a name,
// asked for exactly as the recorder asks.
#include <json-c/json.h>
#include <nvrkit/address.h>
#include <nvrkit/base64.h>
#include <nvrkit/http_auth.h>
#include <nvrkit/http_exchange.h>
#include <nvrkit/http_session.h>
#include <nvrkit/reason.h>
#include <nvrkit/resolve.h>
#include <nvrkit/rest.h>
#include <nvrkit/result_name.h>
#include <nvrkit/settings.h>
#include <nvrkit/tls.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "common.h"
#include "tls_cli.h"

namespace nvrctl {

// A state's meaning in the library's words (nvrkit_strerror); "unknown" for
// a value the library does not define.
const char* http_state_name(int state) {
  if (std::strcmp(nvrkit_result_name(NvrResultFamily::kHttpState, state), "unknown") == 0) return "unknown";
  return nvrkit_strerror(NvrResultFamily::kHttpState, state);
}

int exit_code_for_http_state(int state) {
  switch (state) {
    case kHttpOk:
    case kHttpNoContent:
      return kOk;
    case kHttpUnauthorized:
      return kRefused;
    case kHttpNotFound:
      return kNotFound;
    case kHttpIdle:
    case kHttpRequestBuilt:
      return kUnreachable;
    default:
      return kFailed;
  }
}

int exit_code_for_rest(int result) {
  switch (result) {
    case kRestOk:
      return kOk;
    case kRestConnectFailed:
    case kRestSendFailed:
      return kUnreachable;
    case kRestHeadTooLong:
      return kUsage;
    default:
      return kFailed;
  }
}

namespace {

// Why a TLS body that ends at the close is not taken as whole.
const char kCutNoNotify[] = "cut: no close_notify";

// A REST result in the library's words (nvrkit_strerror), with nvrctl's hint
// at the likely cause of a failed send; "result <n>" for a value the library
// does not define.
std::string rest_result_text(int result) {
  if (std::strcmp(nvrkit_result_name(NvrResultFamily::kRest, result), "unknown") == 0)
    return "result " + std::to_string(result);
  std::string text = nvrkit_strerror(NvrResultFamily::kRest, result);
  if (result == kRestSendFailed) text += " (connection refused?)";
  return text;
}

struct HttpOptions {
  std::string host;
  int port = 80;
  const CLI::Option* port_option = nullptr;
  const CLI::Option* request_option = nullptr;
  std::string user;
  SecretSource secret;
  std::string request = "GET /";
  std::string version;
  std::string version_alias;  // --version: the old name of --http-version
  int timeout = 5;
  std::string iface;
  int channel = -1;
  bool via_local = false;
  bool print_reply = false;
  bool basic = false;  // --basic: Basic credentials before any challenge
  std::string output;  // -o FILE ("-": standard output): the body's bytes
  TlsCli tls;
};

// The session state the library gives a reply's first line (THTTPState):
// 204 no content, 401 refused, 404 not found, another 2xx (or a legacy
// camera's "20..." or "Content-Type: video/vgm4" first line) ok, anything
// else a bad reply.
int state_for_reply(int status, const std::string& first_line) {
  if (status == 0) {
    const bool legacy =
        first_line.compare(0, 2, "20") == 0 || first_line.compare(0, 24, "Content-Type: video/vgm4") == 0;
    return legacy ? kHttpOk : kHttpBadReply;
  }
  switch (status) {
    case 204:
      return kHttpNoContent;
    case 401:
      return kHttpUnauthorized;
    case 404:
      return kHttpNotFound;
    default:
      return status >= 200 && status < 300 ? kHttpOk : kHttpBadReply;
  }
}

// What came back: the status, the head, the body (kept for JSON only), and
// whether the reply ended as its framing says.
struct Reply {
  int state = kHttpBadReply;
  int status = 0;  // 0: no valid status line
  std::string status_text;
  std::string head;  // field lines, each ended by LF
  std::string body;
  uint64_t body_bytes = 0;
  bool streamed_line_open = false;  // the streamed body did not end with LF
  bool complete = false;
  bool head_read = false;     // a head (with or without its status line) was read here
  bool nothing = false;       // not one byte of a reply arrived (`cut` says why)
  bool write_failed = false;  // -o: the body could not be written (`cut` says why)
  std::string cut;            // why it is incomplete
};

// How exchange_http takes the reply.
struct ReadMode {
  bool print = false;  // stream the head and body to standard output
  bool keep = false;   // gather the body (JSON)
  int out_fd = -1;     // -o: the body's bytes, exactly, go here
};

// A 401 the library kept its answer back from (a downgrade, another kind of
// connection): the 401 stands, and is neither shown nor read on.
bool answer_kept_back(NvrReason why) {
  return why == NvrReason::kAuthChannelChanged || why == NvrReason::kAuthDowngradeRefused;
}

// The head and body as the library reads them: to standard output, to the
// -o file and into `r`.
class ReplyShower final : public NvrHttpReplyWriter {
 public:
  ReplyShower(const ReadMode& mode, Reply* r) : mode_(mode), r_(r) {}
  ~ReplyShower() override {
    if (mode_.print) std::cout << reply_text("", &carry_, true) << std::flush;
  }

  bool head(const NvrHttpExchangeReply& h) override {
    if (h.status == 401 && answer_kept_back(nvrkit_last_reason())) return false;
    r_->head_read = true;
    r_->status = h.status;
    r_->status_text = h.status_line;
    r_->state = state_for_reply(h.status, h.status_line);
    for (const auto& f : h.fields) r_->head += f.first + ": " + f.second + "\n";
    // The status line, the fields, the empty line: as curl -i shows a head.
    if (mode_.print) {
      std::string none;
      std::cout << reply_text(h.status_line + "\n" + r_->head, &none, true) << "\n" << std::flush;
    }
    // Without --print-reply the head says all: the body is not waited for.
    return mode_.print || mode_.keep || mode_.out_fd >= 0;
  }

  bool body(const char* data, size_t n) override {
    r_->body_bytes += n;
    if (mode_.print && n > 0) {
      std::cout << reply_text(std::string(data, n), &carry_, false);
      r_->streamed_line_open = data[n - 1] != '\n';
    }
    for (size_t done = 0; mode_.out_fd >= 0 && done < n;) {
      const ssize_t w = write(mode_.out_fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        r_->write_failed = true;
        r_->cut = std::string("the body could not be written: ") + strerror(errno);
        return false;
      }
      done += static_cast<size_t>(w);
    }
    if (mode_.keep) {
      if (r_->body.size() + n > nvrkit_reply_cap()) {
        r_->cut = "the body passes the reply cap of " + std::to_string(nvrkit_reply_cap()) +
                  " bytes (without --json it streams whole)";
        return false;
      }
      r_->body.append(data, n);
    }
    return true;
  }

 private:
  const ReadMode& mode_;
  Reply* r_;
  std::string carry_;  // an incomplete UTF-8 sequence at the end of a printed piece
};

// Sends the request and reads its reply through the library's exchange:
// the connection (interface, channel, local endpoint, fallback, TLS), the
// request as the recorder's request goes out, a challenge answered, and the
// reply framed by the library (Content-Length, chunks, or the close where
// the head says so, or where it gives none, as curl reads it), read to its
// end, also on a keep-alive connection. With `print`, the head and the body
// go to standard output as they arrive (control bytes escaped, TAB and LF
// kept); with `keep`, the body is gathered, up to the process's reply cap.
// Returns the exchange's result; `got` holds its reply.
int exchange_http(const NvrHttpExchangeRequest& request, NvrHttpExchangeOptions options, int timeout_s,
                  const ReadMode& mode, Reply* r, NvrHttpExchangeConnection* connection,
                  NvrHttpExchangeReply* got) {
  int result;
  {
    ReplyShower shower(mode, r);
    options.writer = &shower;
    result = nvrkit_http_exchange_with(request, options, got, connection);
  }
  if (result == kHttpExchangeConnectFailed || result == kHttpExchangeTlsFailed ||
      result == kHttpExchangeSendFailed)
    return result;
  if (!r->head_read) r->status_text = got->status_line;
  switch (result) {
    case kHttpExchangeOk:
      if (r->cut.empty()) r->complete = true;
      break;
    case kHttpExchangeReplyMalformed:
    case kHttpExchangeReplyTooLarge:
      if (r->head_read && r->status == 0) {
        r->complete = true;  // read as its head said: a first line that is no status line
      } else if (!r->head_read) {
        r->state = state_for_reply(0, r->status_text);
        r->cut = "the reply is not HTTP: \"" + printable(r->status_text.substr(0, 80)) + "\"";
      } else {
        r->cut = "the reply's framing is malformed";
      }
      break;
    default:
      if (!got->any_byte) {
        r->nothing = true;
        r->cut = got->reason == NvrReason::kDeadlinePassed
                     ? "timed out after " + std::to_string(timeout_s) + " s without a reply"
                     : std::string("the peer closed the connection without a reply");
      } else if (got->reason == NvrReason::kDeadlinePassed) {
        r->cut = "no more of the reply within " + std::to_string(timeout_s) + " s";
      } else if (got->reason == NvrReason::kTlsCloseWithoutNotify) {
        r->cut = kCutNoNotify;
      } else {
        r->cut = "the peer closed the connection";
      }
      break;
  }
  if (!r->head_read && r->status == 0 && !r->status_text.empty() && r->cut.empty())
    r->state = state_for_reply(0, r->status_text);
  return result;
}

// What the peer answered, for the state line and the error: the real status
// line when one came; why nothing came; a first line that is not HTTP.
std::string answer_text(int state, const Reply& reply) {
  if (reply.nothing) return reply.cut;
  if (reply.status != 0) {
    const std::string line = printable(reply.status_text);
    return state == kHttpBadReply ? line : std::string(http_state_name(state)) + ", " + line;
  }
  if (!reply.status_text.empty())
    return "the reply is not HTTP: \"" + printable(reply.status_text.substr(0, 80)) + "\"";
  return http_state_name(state);
}

// The body as JSON: "body" when it is UTF-8 text, else "body_b64".
std::string json_body(const std::string& body) {
  if (valid_utf8(body)) return ",\"body\":" + json_quote(body);
  std::string b64;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(body.data()), static_cast<unsigned>(body.size()), b64);
  return ",\"body_b64\":" + json_quote(b64);
}

// Why the library left a 401 unanswered when that was its own choice, not
// the camera's refusal: a weaker scheme than the camera is known to use, or
// an answer that would have gone over another kind of connection.
const char* unanswered_text(NvrReason why) {
  switch (why) {
    case NvrReason::kAuthDowngradeRefused:
      return "not answered: the camera is known to use a stronger authorisation (downgrade refused)";
    case NvrReason::kAuthChannelChanged:
      return "not answered: the answer would have gone over another kind of connection";
    default:
      return nullptr;
  }
}

// `auth`: the scheme the request's credentials went out with (null without
// credentials); `offered`: the schemes of a 401 nothing could answer;
// `unanswered`: the reason the library gave after the challenge.
int report_http(const Globals& g, const HttpOptions& o, int state, bool fell_back, double elapsed,
                const Reply& reply, const char* auth, const std::string& offered, NvrReason unanswered) {
  const bool body_read = o.print_reply || !o.output.empty();
  const bool cut = body_read && reply.head_read && !reply.complete;
  const std::string peer =
      printable(host_port_text(o.host, o.port)) + (o.via_local ? " (via the local endpoint)" : "");
  int code = exit_code_for_http_state(state);
  std::string message;
  if (!offered.empty()) {
    code = kNoUsableScheme;
    message = peer + ": no usable authorisation scheme: " + offered;
  } else if (reply.write_failed) {
    code = kIoError;
    message = printable(o.output) + ": " + reply.cut;
  } else if (cut) {
    // The body did not end as its framing says: never a silent success.
    code = kFailed;
    message =
        "the reply was cut short after " + std::to_string(reply.body_bytes) + " body bytes: " + reply.cut;
  } else if (code != kOk) {
    const char* kept_back = state == kHttpUnauthorized ? unanswered_text(unanswered) : nullptr;
    message = peer + ": " +
              (kept_back ? std::string(kept_back) + " (" + answer_text(state, reply) + ")"
                         : answer_text(state, reply));
  } else if (fell_back) {
    code = kFallback;
    message = "interface " + printable(o.iface) + " could not be used; connected without it";
  }
  if (g.json) {
    std::cout << "{\"state\":" << state << ",\"meaning\":" << json_quote(http_state_name(state));
    if (reply.status != 0) std::cout << ",\"http_status\":" << reply.status;
    if (!reply.status_text.empty()) std::cout << ",\"status_line\":" << json_quote(reply.status_text);
    std::cout << ",\"ms\":" << ms_text(elapsed);
    if (auth) std::cout << ",\"auth\":" << json_quote(auth);
    if (!o.iface.empty() && o.iface != "auto")
      std::cout << ",\"iface_used\":" << (fell_back ? "false" : "true");
    if (o.print_reply) std::cout << ",\"head\":" << json_quote(reply.head) << json_body(reply.body);
    if (!o.output.empty())
      std::cout << ",\"output\":" << json_quote(o.output) << ",\"bytes\":" << reply.body_bytes;
    if (body_read) std::cout << ",\"complete\":" << (reply.complete ? "true" : "false");
    if (code != kOk) std::cout << json_failure_fields(code, message);
    std::cout << "}\n";
  } else {
    // With --print-reply the head and body were streamed already; the state
    // line follows on a line of its own. With -o - standard output holds
    // the body alone, and the state line goes to standard error.
    std::ostringstream line;
    if (reply.streamed_line_open) line << "\n";
    line << "state " << state << ": " << answer_text(state, reply) << " (" << ms_text(elapsed) << " ms"
         << (auth ? std::string(", ") + auth : std::string()) << ")\n";
    if (fell_back)
      line << "interface " << printable(o.iface) << " was not used: the connection fell back to the routing "
           << "table's choice\n";
    if (o.output == "-") {
      if (!g.quiet) std::cerr << line.str();
    } else {
      std::cout << line.str();
    }
  }
  std::cout << std::flush;
  if (code != kOk) note(message);
  return code;
}

// The schemes a 401's head offers, with their algorithm and qop when given
// ("Digest algorithm=SHA-1 qop=auth-int, Negotiate"), for the error that
// names what could not be answered.
std::string offered_schemes(const std::string& head) {
  std::string out;
  size_t at = 0;
  while (at < head.size()) {
    const size_t end = std::min(head.find('\n', at), head.size());
    const std::string line = head.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || strcasecmp(line.substr(0, colon).c_str(), "WWW-Authenticate") != 0)
      continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    std::string text = value.substr(0, value.find(' '));
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const char* param : {"algorithm=", "qop="}) {
      const size_t p = lower.find(param);
      if (p == std::string::npos) continue;
      std::string v = value.substr(p + std::strlen(param));
      v = v.substr(0, v.find_first_of(v[0] == '"' ? "\"" : ", ", 1));
      v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
      text += " " + std::string(param) + v;
    }
    out += (out.empty() ? "" : ", ") + printable(text);
  }
  return out.empty() ? "none offered" : out;
}

// With -v: the request as it went out (each time the library built a new
// one), its credentials not shown.
void show_sent(const std::string& text, std::string* last) {
  if (!globals().verbose || globals().quiet) return;
  if (text == *last) return;
  *last = text;
  std::string shown;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), "Authorization") == 0) {
      const std::string value = line.substr(colon + 1);
      const size_t from = value.find_first_not_of(' ');
      line = "Authorization: " +
             (from == std::string::npos ? "" : value.substr(from, value.find(' ', from) - from)) +
             " (credentials not shown)";
    }
    shown += "nvrctl: sent: " + printable(line) + "\n";
  }
  std::cerr << shown << std::flush;
}

// -o FILE: the body goes to a temporary file beside FILE, renamed into place
// only when the reply is whole.
struct Output {
  std::string path, temp;
  int fd = -1;
  int open(const std::string& target) {
    path = target;
    if (target == "-") {
      fd = STDOUT_FILENO;
      return kOk;
    }
    const size_t slash = target.rfind('/');
    temp = (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." +
           target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    std::vector<char> name = c_text(temp);
    fd = mkstemp(name.data());
    if (fd < 0) return fail(kIoError, "cannot write " + printable(target) + ": " + strerror(errno));
    temp = name.data();
    // mkstemp makes the file 0600; the output gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return kOk;
  }
  // Renames the whole body into place, or removes what was written.
  bool finish(bool whole, std::string* error) {
    if (path == "-" || fd < 0) return true;
    bool ok = whole && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    fd = -1;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    if (whole) *error = "cannot write " + printable(path) + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  ~Output() {
    if (fd >= 0 && path != "-") {
      close(fd);
      unlink(temp.c_str());
    }
  }
};

// "METHOD TARGET": a method token and a target, nothing that ends the line.
bool valid_request(const std::string& request, std::string* error) {
  const size_t space = request.find(' ');
  const std::string method = request.substr(0, space);
  if (space == std::string::npos || method.empty() ||
      !std::all_of(method.begin(), method.end(), [](unsigned char c) { return std::isupper(c) != 0; })) {
    *error = "-r takes a method and a target, e.g. \"GET /status\", not \"" + printable(request) + "\"";
    return false;
  }
  const std::string target = request.substr(space + 1);
  if (target.empty() || (target[0] != '/' && target != "*" && target.find("://") == std::string::npos) ||
      std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    *error = "-r: the target must start with \"/\" and hold no spaces or control bytes: \"" +
             printable(request) + "\"";
    return false;
  }
  return true;
}

// Checks the host, port and request options and fills in what a URL gives.
int settle_http_options(HttpOptions* o) {
  HostArgument host_arg;
  std::string error;
  if (!parse_host(o->host, &host_arg, &error)) return fail(kUsage, error);
  const bool port_option = o->port_option != nullptr && o->port_option->count() > 0;
  if (host_arg.port != 0 && port_option)
    return fail(kUsage, "the port is given twice: in \"" + printable(o->host) + "\" and with -p");
  if (host_arg.port != 0) o->port = host_arg.port;
  o->host = host_arg.host;
  // An https:// URL asks for TLS; TLS without a port anywhere goes to 443.
  if (host_arg.tls) o->tls.tls = true;
  if (o->tls.wanted() && host_arg.port == 0 && !port_option) o->port = 443;
  const bool request_option = o->request_option != nullptr && o->request_option->count() > 0;
  if (!host_arg.path.empty()) {
    // With a URL, -r may give the method alone ("-r POST"), as curl's -X.
    if (request_option && o->request.find(' ') != std::string::npos)
      return fail(kUsage, "the target is given twice: in the URL and with -r");
    o->request = (request_option ? o->request : std::string("GET")) + " " + host_arg.path;
  }
  if (!valid_request(o->request, &error)) return fail(kUsage, error);
  if (!o->version_alias.empty()) {
    if (!o->version.empty())
      return fail(kUsage, "the HTTP version is given twice: --http-version and --version");
    note("http --version is the old name of --http-version");
    o->version = o->version_alias;
  }
  const int sources =
      (o->secret.file.empty() ? 0 : 1) + (o->secret.env.empty() ? 0 : 1) + (o->secret.stdin_ ? 1 : 0);
  if (sources > 1)
    return fail(kUsage, "give one password source: --password-file, --password-env or --password-stdin");
  if (sources > 0 && o->user.empty()) return fail(kUsage, "a password source needs the user name: -u USER");
  if (o->basic && o->user.empty()) return fail(kUsage, "--basic needs the user name: -u USER");
  if (o->output == "-" && globals().json) return fail(kUsage, "-o - and --json both want standard output");
  return kOk;
}

int run_http(const Globals& g, HttpOptions o) {
  // A body that neither a length, chunks nor a close frame runs to the
  // close, as curl reads it.
  nvrkit_set_http_unframed_body_to_close(true);
  const int settled = settle_http_options(&o);
  if (settled != kOk) return settled;
  if (int bad = o.tls.check(); bad != kOk) return bad;
  if (int bad = check_interface(o.iface); bad != kOk) return bad;
  std::string password;
  if (!o.user.empty()) {
    int got = read_secret(o.secret, "password for " + o.user + ": ", &password);
    if (got != kOk) return got;
    // Basic authorisation sends "user:password"; the library's buffer holds
    // kHttpMaxCredential characters of it.
    const size_t length = o.user.size() + 1 + password.size();
    if (length > static_cast<size_t>(kHttpMaxCredential))
      return fail(kUsage, "the user name and password are " + std::to_string(length) +
                              " characters as \"user:password\"; at most " +
                              std::to_string(kHttpMaxCredential) + " can be sent");
  }
  // Unlike the recorder's own request, credentials go out only in answer to
  // a challenge, as curl --digest sends them, unless --basic asks for Basic
  // on the first request.
  nvrkit_set_http_basic_unasked(o.basic);
  Output output;
  if (!o.output.empty())
    if (int bad = output.open(o.output); bad != kOk) return bad;
  // The library adds no headers of its own; HTTP/1.1 servers answer 400 to a
  // request without Host.
  const std::string host_header =
      "Host: " + host_field_text(o.host) +
      (o.port == (o.tls.wanted() ? 443 : 80) ? "" : ":" + std::to_string(o.port)) + "\r\n";
  const NvrTlsOptions tls = o.tls.options();
  const std::string method = o.request.substr(0, o.request.find(' '));
  const std::string target = o.request.substr(o.request.find(' ') + 1);
  const bool stream = o.print_reply && !g.json;
  NvrHttpExchangeRequest request;
  request.method = method.c_str();
  request.target = target.c_str();
  request.headers = host_header;
  request.host = o.host.c_str();
  request.port = o.port;
  request.user = o.user.empty() ? nullptr : o.user.c_str();
  request.pass = password.c_str();
  request.tls = o.tls.wanted() ? &tls : nullptr;
  request.timeout = o.timeout == 0 ? -1 : o.timeout;  // -t 0: no limit
  NvrHttpExchangeOptions options;
  options.iface = o.iface.empty() ? nullptr : o.iface.c_str();
  options.channel = o.channel;
  options.via_local = o.via_local;
  options.version = o.version.empty() ? nullptr : o.version.c_str();
  // The camera gets its time to take the request, as the recorder's
  // one-shot session gives it.
  options.await_close = true;
  std::string sent;
  options.sent = [&sent](const std::string& text) { show_sent(text, &sent); };
  ReadMode mode;
  mode.print = stream;
  mode.keep = o.print_reply && g.json;
  mode.out_fd = output.fd;
  const bool first_use = o.tls.first_use_unrecorded(o.host, o.port);
  double start = now_ms();
  // Credentials go out as the recorder's request sends them, and a
  // challenge is answered (Digest, or Basic when asked for); the reply that
  // stands is the one shown.
  Reply reply;
  NvrHttpExchangeConnection connection;
  NvrHttpExchangeReply got;
  const int result = exchange_http(request, options, o.timeout, mode, &reply, &connection, &got);
  const NvrReason why = got.reason;
  std::string cause;
  if (o.tls.wanted() && !connection.made && last_failure_is_tls(&cause)) {
    // TLS could not be started: the cause (and the library's detail: the
    // fingerprints seen, the verification error) instead of a state.
    const int tls_exit = tls_failure_exit(o.tls);
    fail(tls_exit, printable(host_port_text(o.host, o.port)) + ": TLS: " + tls_failure_text(cause) +
                       legacy_hint(o.tls, o.host, o.port, o.timeout));
    return tls_exit;
  }
  // Connected, but not through the named interface.
  const bool fell_back = connection.interface_fallback;
  // The scheme the credentials last went out with; with --basic also when
  // nothing could be sent.
  const bool sent_any = connection.made && result != kHttpExchangeSendFailed;
  const char* auth = !o.user.empty() && (o.basic || sent_any) ? nvrkit_auth_scheme_name(got.auth) : nullptr;
  NvrReason unanswered = NvrReason::kNone;
  std::string offered;
  int state;
  if (!connection.made) {
    state = reply.state = kHttpIdle;
  } else if (result == kHttpExchangeSendFailed) {
    state = reply.state = kHttpRequestBuilt;
  } else if (answer_kept_back(why)) {
    // The library kept its answer back: the 401 stands.
    unanswered = why;
    reply = Reply{};
    state = reply.state = kHttpUnauthorized;
    reply.status = 401;
    reply.status_text = got.status_line;
  } else {
    if (!o.user.empty()) unanswered = why;
    state = reply.status != 0 || !reply.status_text.empty() ? reply.state : kHttpBadReply;
    if (reply.status == 401 && why == NvrReason::kNoUsableAuthScheme) offered = offered_schemes(reply.head);
  }
  // -o: only a whole reply that succeeded replaces the file (a refusal's or
  // an error's page never takes a snapshot's or a backup's place).
  std::string error;
  const bool keep = reply.complete && !reply.write_failed && exit_code_for_http_state(state) == kOk;
  if (!output.finish(keep, &error) && !error.empty()) return fail(kIoError, error);
  if (first_use && state != kHttpIdle) o.tls.tell_first_use(o.host, o.port);
  // The time the user waited: the whole reply and the session's end (its
  // shutdown) included.
  const double elapsed = now_ms() - start;
  return report_http(g, o, state, fell_back, elapsed, reply, auth, offered, unanswered);
}

struct RestOptions {
  std::string method_and_target;
  std::string body;
  std::string host;
  int port = 0;
  int timeout = 5;
  TlsCli tls;
};

// -H takes "host" or "host:port"; the port comes from there or from -p,
// never from both.
int settle_rest_options(RestOptions* o) {
  std::string error;
  if (!valid_request(o->method_and_target, &error)) return fail(kUsage, error);
  if (o->host.empty()) return o->port != 0 ? kOk : fail(kUsage, "no port: give -p PORT");
  HostArgument host_arg;
  if (!parse_host(o->host, &host_arg, &error)) return fail(kUsage, error);
  if (!host_arg.path.empty() && host_arg.path != "/")
    return fail(kUsage, "-H names the service, not a target: \"" + printable(o->host) + "\"");
  if (host_arg.port != 0 && o->port != 0)
    return fail(kUsage, "the port is given twice: in \"" + printable(o->host) + "\" and with -p");
  if (host_arg.tls) o->tls.tls = true;  // -H https://host[:port]: TLS, port 443 unless given
  if (host_arg.port == 0 && o->port == 0 && !host_arg.tls)
    return fail(kUsage, "no port: give -p PORT or -H HOST:PORT");
  o->port = host_arg.port != 0 ? host_arg.port : o->port != 0 ? o->port : 443;
  o->host = host_arg.host;
  return kOk;
}

int run_rest(const Globals& g, RestOptions o) {
  const int settled = settle_rest_options(&o);
  if (settled != kOk) return settled;
  if (int bad = o.tls.check(); bad != kOk) return bad;
  std::string reply;
  char local_ip[32] = "";
  const NvrTlsOptions tls = o.tls.options();
  RestRequestOptions options;
  options.timeout = o.timeout;
  options.host = o.host.empty() ? nullptr : o.host.c_str();
  options.local_ip = local_ip;
  options.tls = o.tls.wanted() ? &tls : nullptr;
  const std::string peer_host = o.host.empty() ? std::string("127.0.0.1") : o.host;
  const bool first_use = o.tls.first_use_unrecorded(peer_host, o.port);
  double start = now_ms();
  // The entry point gives the reply's status itself: no log is parsed.
  const RestRequestLocalResult full =
      rest_request_local(o.method_and_target.c_str(), o.body, reply, o.port, options);
  const RestRequestResult& result = full.request;
  double elapsed = now_ms() - start;
  if (first_use && result.result != kRestTlsFailed) o.tls.tell_first_use(peer_host, o.port);
  const int r = result.result;
  if (r == kRestTlsFailed) {
    const std::string peer = o.host.empty() ? std::string("127.0.0.1") : o.host;
    const std::string text = tls_failure_text(nvrkit_reason_name(result.reason));
    return fail(tls_failure_exit(o.tls), printable(host_port_text(peer, o.port)) + ": TLS: " + text +
                                             legacy_hint(o.tls, peer, o.port, o.timeout));
  }
  int err_no = kRestNoErrNo;
  std::string err_str;
  json_object* root = nullptr;
  int parsed = r == kRestOk ? generic_parse_json_result(reply, &root, &err_no, err_str) : r;
  if (root != nullptr) json_object_put(root);
  int code = kOk;
  std::string message;
  if (r != kRestOk) {
    code = exit_code_for_rest(r);
    if (result.http_status == 401) code = kRefused;
    if (result.http_status == 404) code = kNotFound;
    message = host_port_text(peer_host, o.port) + ": " + rest_result_text(r) +
              (result.http_status != 0 ? " (HTTP " + std::to_string(result.http_status) + ")" : "") +
              (result.reason == NvrReason::kTlsCloseWithoutNotify ? ": " + std::string(kCutNoNotify) : "");
  } else if (parsed != kRestOk) {
    code = kFailed;
    message = "the reply is not the service's JSON: " + rest_result_text(parsed);
    // rest_request hands the body over in 1,023-byte pieces, each cut at its
    // first NUL: a body that held one arrives cut, and no longer parses.
    if (parsed == kRestNotJson)
      message += " (a body holding a NUL byte arrives cut: each 1,023-byte piece is cut at its first NUL)";
  }
  if (g.json) {
    std::cout << "{\"result\":" << r << ",\"http_status\":" << result.http_status << ",\"parsed\":" << parsed
              << ",\"err_no\":" << err_no << ",\"err_str\":" << json_quote(err_str)
              << ",\"body\":" << json_quote(reply) << ",\"local_ip\":" << json_quote(local_ip)
              << ",\"local_address\":" << json_quote(full.local_address) << ",\"ms\":" << ms_text(elapsed);
    if (code != kOk) std::cout << json_failure_fields(code, message);
    std::cout << "}\n";
  } else {
    std::cout << "result " << r;
    if (result.http_status != 0) std::cout << ", HTTP " << result.http_status;
    std::cout << " (" << ms_text(elapsed) << " ms)\n";
    if (r == kRestOk) {
      // err_str comes decoded from the JSON: "\u001b" is a real ESC by now.
      std::cout << "err_no  " << err_no << "\nerr_str " << printable(err_str) << "\nbody    "
                << printable(reply) << "\n";
      // The address whole: the 16-byte local_ip holds no IPv6 address.
      if (!o.host.empty() && full.local_address[0] != '\0')
        std::cout << "local   " << full.local_address << "\n";
    }
  }
  return code == kOk ? kOk : fail(code, message);
}

// Every address of `name`, of both families, as text (a zone after '%').
std::vector<std::string> every_address(const std::string& name) {
  sockaddr_storage found[kNvrResolveAllMax];
  const int n = nvrkit_resolve_all(name.c_str(), found, kNvrResolveAllMax);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char text[kNvrAddressTextMax];
    const socklen_t len = found[i].ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (nvrkit_address_text(reinterpret_cast<const sockaddr*>(&found[i]), len, text, sizeof text, false))
      out.push_back(text);
  }
  return out;
}

int run_resolve(const Globals& g, const std::string& name, int repeat) {
  auto text = c_text(name);
  std::vector<std::pair<std::string, double>> answers;
  bool table_ok = true;
  for (int i = 0; i < repeat; ++i) {
    char ip[32] = "";
    double start = now_ms();
    table_ok = resolve_ip(ip, text.data()) && table_ok;
    answers.emplace_back(ip, now_ms() - start);
  }
  // The IP table holds IPv4 alone: an IPv6 literal or a name with only
  // AAAA records has its addresses here.
  const std::vector<std::string> all = every_address(name);
  const bool ok = table_ok || !all.empty();
  if (g.json) {
    std::cout << "{\"name\":" << json_quote(name) << ",\"ok\":" << (ok ? "true" : "false")
              << ",\"answers\":[";
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << (i ? "," : "") << "{\"ip\":" << json_quote(answers[i].first)
                << ",\"ms\":" << ms_text(answers[i].second) << "}";
    std::cout << "],\"addresses\":[";
    for (size_t i = 0; i < all.size(); ++i) std::cout << (i ? "," : "") << json_quote(all[i]);
    std::cout << "]" << (ok ? "" : json_failure_fields(kNotFound, "the name did not resolve: " + name))
              << "}\n";
  } else {
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << name << " -> " << (answers[i].first.empty() ? "(none)" : answers[i].first) << "  ("
                << ms_text(answers[i].second) << " ms" << (i ? ", from the IP table" : "") << ")\n";
    std::cout << name << " has";
    for (const std::string& a : all) std::cout << " " << a;
    std::cout << (all.empty() ? " no address" : "") << "  (IPv6 and IPv4)\n";
  }
  return ok ? kOk : kNotFound;
}

void add_net_commands(CLI::App& app, Globals& g, Action& action) {
  static HttpOptions h;
  auto* http =
      app.add_subcommand("http",
                         "send one HTTP request to a camera as the recorder does, except that credentials go "
                         "out only in answer to a challenge unless --basic; print the state");
  http->add_option("host", h.host,
                   "camera host, host:port, [IPv6]:port, or http[s]://host[:port]/path (https: TLS; an IPv6 "
                   "zone as %25 in a URL)")
      ->type_name("HOST")
      ->required();
  h.port_option = http->add_option("-p,--port", h.port, "TCP port (or give it in the host; 443 with TLS)")
                      ->type_name("PORT")
                      ->check(CLI::Range(1, 65535));
  http->add_option("-u,--user", h.user,
                   "user name for Basic or Digest authorisation (password from a file, a variable or stdin)")
      ->type_name("USER");
  add_secret_options(http, h.secret, "password");
  h.request_option = http->add_option("-r,--request", h.request, "method and target, e.g. \"GET /status\"")
                         ->type_name("\"METHOD TARGET\"");
  http->add_option("--http-version", h.version, "HTTP version text (empty: HTTP/1.1)")->type_name("TEXT");
  http->add_option("--version", h.version_alias, "the old name of --http-version (warns)")->type_name("TEXT");
  http->add_flag("--basic", h.basic,
                 "send Basic credentials on the first request, before any challenge, as the recorder's own "
                 "request does (default: credentials only in answer to a challenge)");
  http->add_option("-o,--output", h.output,
                   "write the body's bytes exactly to FILE (\"-\": standard output), through a temporary "
                   "file renamed into place when the reply is whole")
      ->type_name("FILE");
  http->add_option("-t,--timeout", h.timeout,
                   "seconds to wait for the connection and the reply; 0: no limit, the wait is unbounded")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 3600));
  http->add_option("-i,--iface", h.iface, "network interface of the channel (or \"auto\"; empty: none)")
      ->type_name("IFACE");
  http->add_option("-c,--channel", h.channel, "channel number (-1: none)")->type_name("N");
  http->add_flag("--via-local", h.via_local,
                 "go through the channel's local endpoint 127.0.0.1:11301+channel");
  http->add_flag("--print-reply", h.print_reply,
                 "also print the rest of the reply (\\ as \\\\; control bytes, C1 controls and bytes that "
                 "are not UTF-8 as \\xHH)");
  add_tls_options(http, h.tls);
  http->add_flag("--json", g.json, "print JSON");
  http->callback([&] { action = [&] { return run_http(g, h); }; });

  static RestOptions r;
  auto* rest =
      app.add_subcommand("rest", "send a REST request to a recorder service; print err_no, err_str, body");
  rest->add_option("request", r.method_and_target, "method and target, e.g. \"GET /api/status\"")
      ->type_name("\"METHOD TARGET\"")
      ->required();
  rest->add_option("-b,--body", r.body, "request body (JSON; empty: none)")->type_name("JSON");
  rest->add_option("-H,--host", r.host,
                   "service host, host:port, [IPv6]:port or https://host[:port] (empty: 127.0.0.1)")
      ->type_name("HOST");
  rest->add_option("-p,--port", r.port, "service port (or give it with -H)")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  rest->add_option("-t,--timeout", r.timeout, "seconds for the whole call, connection and reply (0 means 5)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 3600));
  rest->add_flag(
      "--json", g.json,
      "print JSON (the body as rest_request hands it: each 1,023-byte piece cut at its first NUL)");
  add_tls_options(rest, r.tls);
  rest->callback([&] { action = [&] { return run_rest(g, r); }; });

  static std::string name;
  static int repeat = 1;
  auto* res = app.add_subcommand(
      "resolve",
      "resolve a host name through the library's IP table (IPv4), and print every address (both families)");
  res->add_option("name", name, "host name")->type_name("NAME")->required();
  res->add_option("-n,--repeat", repeat, "ask this many times (later answers come from the table)")
      ->type_name("COUNT")
      ->check(CLI::Range(1, 100));
  res->add_flag("--json", g.json, "print JSON");
  res->callback([&] { action = [&] { return run_resolve(g, name, repeat); }; });
}

const Registrar registrar(20, add_net_commands);

}  // namespace
}  // namespace nvrctl
