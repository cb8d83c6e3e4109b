// nvrctl http, rest, resolve: a camera page, a recorder service, a name,
// asked for exactly as the recorder asks.
#include <json-c/json.h>
#include <nvrkit/http_session.h>
#include <nvrkit/reason.h>
#include <nvrkit/resolve.h>
#include <nvrkit/rest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <vector>

#include "common.h"

namespace nvrctl {

const char* http_state_name(int state) {
  switch (state) {
    case kHttpIdle:
      return "no connection";
    case kHttpRequestBuilt:
      return "request not sent";
    case kHttpWaitingReply:
      return "waiting for the reply";
    case kHttpOk:
      return "ok";
    case kHttpNoContent:
      return "no content (204)";
    case kHttpUnauthorized:
      return "credentials refused (401)";
    case kHttpBadReply:
      return "no reply or an unrecognised reply";
    case kHttpGotText:
      return "reply read";
    case kHttpGotNothing:
      return "empty reply";
    case kHttpNotFound:
      return "not found (404)";
    default:
      return "unknown";
  }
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

std::string rest_result_text(int result) {
  switch (result) {
    case kRestConnectFailed:
      return "no connection";
    case kRestSendFailed:
      return "the request could not be sent (connection refused?)";
    case kRestNoStatus:
      return "no status line in the reply";
    case kRestBadStatus:
      return "a status other than 200";
    case kRestBodyFailed:
      return "the body did not arrive whole";
    case kRestHeadTooLong:
      return "the request head is longer than 1,024 bytes";
    case kRestNotJson:
      return "the reply is not JSON";
    default:
      return "result " + std::to_string(result);
  }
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
  int timeout = 5;
  std::string iface;
  int channel = -1;
  bool via_local = false;
  bool print_reply = false;
};

// The reply for the terminal: head lines end in LF alone, and control bytes
// other than TAB and LF are escaped, in the head and in the body.
std::string reply_text(const std::string& reply) {
  size_t head_end = reply.find("\r\n\r\n");
  size_t body_start = head_end == std::string::npos ? std::string::npos : head_end + 4;
  if (head_end == std::string::npos && (head_end = reply.find("\n\n")) != std::string::npos)
    body_start = head_end + 2;
  std::string head = reply.substr(0, body_start), out;
  for (size_t i = 0; i < head.size(); ++i)
    if (!(head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n')) out += head[i];
  out = printable(out, true);
  if (body_start != std::string::npos) out += printable(reply.substr(body_start), true);
  return out;
}

int report_http(const Globals& g, const HttpOptions& o, int state, bool fell_back, double elapsed,
                const std::string& rest) {
  if (g.json) {
    std::cout << "{\"state\":" << state << ",\"meaning\":" << json_quote(http_state_name(state))
              << ",\"ms\":" << ms_text(elapsed);
    if (!o.iface.empty() && o.iface != "auto")
      std::cout << ",\"iface_used\":" << (fell_back ? "false" : "true");
    if (o.print_reply) std::cout << ",\"reply\":" << json_quote(rest);
    std::cout << "}\n";
  } else {
    std::cout << "state " << state << ": " << http_state_name(state) << " (" << ms_text(elapsed) << " ms)\n";
    if (fell_back)
      std::cout << "interface " << printable(o.iface)
                << " was not used: the connection fell back to the routing "
                << "table's choice\n";
    // A camera's bytes reach the terminal as text: control bytes but TAB
    // and LF escaped.
    if (o.print_reply) std::cout << reply_text(rest);
  }
  int code = exit_code_for_http_state(state);
  if (code != kOk) {
    note(o.host + ":" + std::to_string(o.port) + (o.via_local ? " (via the local endpoint)" : "") + ": " +
         http_state_name(state));
  } else if (fell_back) {
    code = kFallback;
    note("interface " + o.iface + " could not be used; connected without it");
  }
  return code;
}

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
  HostSpec spec;
  std::string error;
  if (!parse_host(o->host, &spec, &error)) return fail(kUsage, error);
  const bool port_option = o->port_option != nullptr && o->port_option->count() > 0;
  if (spec.port != 0 && port_option)
    return fail(kUsage, "the port is given twice: in \"" + printable(o->host) + "\" and with -p");
  if (spec.port != 0) o->port = spec.port;
  o->host = spec.host;
  const bool request_option = o->request_option != nullptr && o->request_option->count() > 0;
  if (!spec.path.empty()) {
    if (request_option) return fail(kUsage, "the target is given twice: in the URL and with -r");
    o->request = "GET " + spec.path;
  }
  if (!valid_request(o->request, &error)) return fail(kUsage, error);
  return kOk;
}

int run_http(const Globals& g, HttpOptions o) {
  const int settled = settle_http_options(&o);
  if (settled != kOk) return settled;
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
  // The library adds no headers of its own; HTTP/1.1 servers answer 400 to a
  // request without Host.
  const std::string host_header =
      "Host: " + o.host + (o.port == 80 ? "" : ":" + std::to_string(o.port)) + "\r\n";
  auto host = c_text(o.host), user = c_text(o.user), pass = c_text(password), request = c_text(o.request),
       version = c_text(o.version), iface = c_text(o.iface), headers = c_text(host_header);
  double start = now_ms();
  int state_after_connect;
  bool fell_back;
  std::string rest;
  {
    THTTPSession session(host.data(), o.port, o.user.empty() ? nullptr : user.data(), pass.data(),
                         request.data(), false, o.version.empty() ? nullptr : version.data(), o.timeout,
                         headers.data(), o.iface.empty() ? nullptr : iface.data(), o.channel, o.via_local);
    state_after_connect = session.state;
    // Connected, but not through the named interface: the library says so in
    // the call's reason; a binding that failed (nic_bound false) says it too.
    const bool named_iface = !o.iface.empty() && o.iface != "auto";
    fell_back = named_iface && session.state != kHttpIdle &&
                (nvrkit_last_reason() == NvrReason::kInterfaceFallback || !session.nic_bound);
    if (o.print_reply && session.sock >= 0) {
      std::vector<unsigned char> buf(1 << 20);
      int n = session.recv_result_v2(buf.data(), static_cast<int>(buf.size()));
      if (n > 0) rest.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      // Line reads keep a last line without a line feed (a JSON body, say) in
      // the session's carry-over: it is part of the reply too.
      if (session.tmp_buf != nullptr && session.tmp_buf_len > 0)
        rest.append(session.tmp_buf, static_cast<size_t>(session.tmp_buf_len));
    }
  }
  // The time the user waited: the session's end (its shutdown) included.
  const double elapsed = now_ms() - start;
  // recv_result_v2 moves the state on to 7 or 8: report the constructor's.
  return report_http(g, o, state_after_connect, fell_back, elapsed, rest);
}

struct RestOptions {
  std::string method_and_target;
  std::string body;
  std::string host;
  int port = 0;
  int timeout = 5;
};

int run_rest(const Globals& g, const RestOptions& o) {
  auto target = c_text(o.method_and_target), host = c_text(o.host);
  std::string body = o.body, reply;
  char local_ip[32] = "";
  double start = now_ms();
  int r = generic_send_RESTful_req(target.data(), body, reply, o.port, o.timeout,
                                   o.host.empty() ? nullptr : host.data(), local_ip);
  double elapsed = now_ms() - start;
  int err_no = kRestNoErrNo;
  std::string err_str;
  json_object* root = nullptr;
  int parsed = r == kRestOk ? generic_parse_json_result(reply, &root, &err_no, err_str) : r;
  if (root != nullptr) json_object_put(root);
  if (g.json) {
    std::cout << "{\"result\":" << r << ",\"parsed\":" << parsed << ",\"err_no\":" << err_no
              << ",\"err_str\":" << json_quote(err_str) << ",\"body\":" << json_quote(reply)
              << ",\"local_ip\":" << json_quote(local_ip) << ",\"ms\":" << ms_text(elapsed) << "}\n";
  } else {
    std::cout << "result " << r << " (" << ms_text(elapsed) << " ms)\n";
    if (r == kRestOk) {
      // err_str comes decoded from the JSON: "\u001b" is a real ESC by now.
      std::cout << "err_no  " << err_no << "\nerr_str " << printable(err_str) << "\nbody    "
                << printable(reply) << "\n";
      if (local_ip[0] != '\0') std::cout << "local   " << local_ip << "\n";
    }
  }
  if (r != kRestOk) {
    return fail(exit_code_for_rest(r), (o.host.empty() ? std::string("127.0.0.1") : o.host) + ":" +
                                           std::to_string(o.port) + ": " + rest_result_text(r));
  }
  if (parsed != kRestOk)
    return fail(kFailed, "the reply is not the service's JSON: " + rest_result_text(parsed));
  return kOk;
}

int run_resolve(const Globals& g, const std::string& name, int repeat) {
  auto text = c_text(name);
  std::vector<std::pair<std::string, double>> answers;
  bool ok = true;
  for (int i = 0; i < repeat; ++i) {
    char ip[32] = "";
    double start = now_ms();
    ok = resolve_ip(ip, text.data()) && ok;
    answers.emplace_back(ip, now_ms() - start);
  }
  if (g.json) {
    std::cout << "{\"name\":" << json_quote(name) << ",\"ok\":" << (ok ? "true" : "false")
              << ",\"answers\":[";
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << (i ? "," : "") << "{\"ip\":" << json_quote(answers[i].first)
                << ",\"ms\":" << ms_text(answers[i].second) << "}";
    std::cout << "]}\n";
  } else {
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << name << " -> " << (answers[i].first.empty() ? "(none)" : answers[i].first) << "  ("
                << ms_text(answers[i].second) << " ms" << (i ? ", from the IP table" : "") << ")\n";
  }
  return ok ? kOk : kNotFound;
}

void add_net_commands(CLI::App& app, Globals& g, Action& action) {
  static HttpOptions h;
  auto* http =
      app.add_subcommand("http", "send one HTTP request to a camera as the recorder does; print the state");
  http->add_option("host", h.host, "camera host, host:port, or http://host[:port]/path")
      ->type_name("HOST")
      ->required();
  h.port_option = http->add_option("-p,--port", h.port, "TCP port (or give it in the host)")
                      ->type_name("PORT")
                      ->check(CLI::Range(1, 65535));
  http->add_option("-u,--user", h.user,
                   "user name for Basic authorisation (password from a file, a variable or stdin)")
      ->type_name("USER");
  add_secret_options(http, h.secret, "password");
  h.request_option = http->add_option("-r,--request", h.request, "method and target, e.g. \"GET /status\"")
                         ->type_name("\"METHOD TARGET\"");
  http->add_option("--version", h.version, "HTTP version text (empty: HTTP/1.1)")->type_name("TEXT");
  http->add_option("-t,--timeout", h.timeout,
                   "seconds to wait for the connection and the reply; 0: no limit, the wait is unbounded")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 3600));
  http->add_option("-i,--iface", h.iface, "network interface of the channel (or \"auto\"; empty: none)")
      ->type_name("IFACE");
  http->add_option("-c,--channel", h.channel, "channel number (-1: none)")->type_name("N");
  http->add_flag("--via-local", h.via_local,
                 "go through the channel's local endpoint 127.0.0.1:11301+channel");
  http->add_flag("--print-reply", h.print_reply, "also print the rest of the reply");
  http->add_flag("--json", g.json, "print JSON");
  http->callback([&] { action = [&] { return run_http(g, h); }; });

  static RestOptions r;
  auto* rest =
      app.add_subcommand("rest", "send a REST request to a recorder service; print err_no, err_str, body");
  rest->add_option("request", r.method_and_target, "method and target, e.g. \"GET /api/status\"")
      ->type_name("\"METHOD TARGET\"")
      ->required();
  rest->add_option("-b,--body", r.body, "request body (JSON; empty: none)")->type_name("JSON");
  rest->add_option("-H,--host", r.host, "service host (empty: 127.0.0.1)")->type_name("HOST");
  rest->add_option("-p,--port", r.port, "service port")
      ->type_name("PORT")
      ->required()
      ->check(CLI::Range(1, 65535));
  rest->add_option("-t,--timeout", r.timeout, "seconds to wait for the reply (0 means 5)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 3600));
  rest->add_flag("--json", g.json, "print JSON");
  rest->callback([&] { action = [&] { return run_rest(g, r); }; });

  static std::string name;
  static int repeat = 1;
  auto* res = app.add_subcommand("resolve", "resolve a host name through the library's IP table");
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
