// nvrctl http, rest, resolve: a camera page, a recorder service, a name,
// asked for exactly as the recorder asks.
#include <json-c/json.h>
#include <nvrkit/http_auth.h>
#include <nvrkit/http_session.h>
#include <nvrkit/resolve.h>
#include <nvrkit/reason.h>
#include <nvrkit/rest.h>

#include <iostream>
#include <memory>
#include <vector>

#include "common.h"
#include "tls_cli.h"

namespace nvrctl {

const char* http_state_name(int state) {
  switch (state) {
    case kHttpIdle: return "no connection";
    case kHttpRequestBuilt: return "request not sent";
    case kHttpWaitingReply: return "waiting for the reply";
    case kHttpOk: return "ok";
    case kHttpNoContent: return "no content (204)";
    case kHttpUnauthorized: return "credentials refused (401)";
    case kHttpBadReply: return "no reply or an unrecognised reply";
    case kHttpGotText: return "reply read";
    case kHttpGotNothing: return "empty reply";
    case kHttpNotFound: return "not found (404)";
    default: return "unknown";
  }
}

int exit_code_for_http_state(int state) {
  switch (state) {
    case kHttpOk:
    case kHttpNoContent: return kOk;
    case kHttpUnauthorized: return kRefused;
    case kHttpNotFound: return kNotFound;
    case kHttpIdle:
    case kHttpRequestBuilt: return kUnreachable;
    default: return kFailed;
  }
}

int exit_code_for_rest(int result) {
  switch (result) {
    case kRestOk: return kOk;
    case kRestConnectFailed:
    case kRestSendFailed: return kUnreachable;
    case kRestHeadTooLong: return kUsage;
    default: return kFailed;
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
    case kRestReplyTooLarge:
      return "the reply is larger than the reply cap";
    default:
      return "result " + std::to_string(result);
  }
}

struct HttpOptions {
  std::string host;
  int port = 80;
  std::string user;
  SecretSource secret;
  std::string request = "GET /";
  std::string version;
  int timeout = 5;
  std::string iface;
  int channel = -1;
  bool via_local = false;
  bool print_reply = false;
  TlsCli tls;
  bool port_given = false;
};

// `auth`: the scheme the request's credentials went out with (null without credentials).
int report_http(const Globals& g, const HttpOptions& o, int state, double elapsed, const std::string& rest,
                const char* auth) {
  if (g.json) {
    std::cout << "{\"state\":" << state << ",\"meaning\":" << json_quote(http_state_name(state))
              << ",\"ms\":" << static_cast<long>(elapsed);
    if (auth) std::cout << ",\"auth\":" << json_quote(auth);
    if (o.print_reply) std::cout << ",\"reply\":" << json_quote(rest);
    std::cout << "}\n";
  } else {
    std::cout << "state " << state << ": " << http_state_name(state) << " (" << static_cast<long>(elapsed)
              << " ms" << (auth ? std::string(", ") + auth : std::string()) << ")\n";
    if (o.print_reply) std::cout << rest;
  }
  const int code = exit_code_for_http_state(state);
  if (code != kOk) {
    std::cerr << "nvrctl: " << o.host << ":" << o.port << (o.via_local ? " (via the local endpoint)" : "")
              << ": " << http_state_name(state) << "\n";
  }
  return code;
}

int run_http(const Globals& g, HttpOptions& o) {
  take_https_url(o.host, o.port, o.port_given, o.tls);
  if (o.tls.wanted() && !o.port_given) o.port = 443;
  if (int bad = o.tls.check(); bad != kOk) return bad;
  std::string password;
  if (!o.user.empty()) {
    int got = read_secret(o.secret, "password for " + o.user + ": ", &password);
    if (got != kOk) return got;
  }
  // The library adds no headers of its own; HTTP/1.1 servers answer 400 to a
  // request without Host.
  const std::string host_header =
      "Host: " + o.host + (o.port == (o.tls.wanted() ? 443 : 80) ? "" : ":" + std::to_string(o.port)) + "\r\n";
  const NvrTlsOptions tls = o.tls.options();
  auto host = c_text(o.host), user = c_text(o.user), pass = c_text(password), request = c_text(o.request),
       version = c_text(o.version), iface = c_text(o.iface), headers = c_text(host_header);
  double start = now_ms();
  char* user_arg = o.user.empty() ? nullptr : user.data();
  char* version_arg = o.version.empty() ? nullptr : version.data();
  char* iface_arg = o.iface.empty() ? nullptr : iface.data();
  // The TLS form only when asked for: its null options mean the process default.
  std::unique_ptr<THTTPSession> made(
      o.tls.wanted() ? new THTTPSession(host.data(), o.port, user_arg, pass.data(), request.data(), false, version_arg,
                                        o.timeout, headers.data(), iface_arg, o.channel, o.via_local, &tls)
                     : new THTTPSession(host.data(), o.port, user_arg, pass.data(), request.data(), false, version_arg,
                                        o.timeout, headers.data(), iface_arg, o.channel, o.via_local));
  THTTPSession& session = *made;
  double elapsed = now_ms() - start;
  std::string tls_cause;
  if (o.tls.wanted() && session.sock < 0 && last_failure_is_tls(&tls_cause))
    return fail(kTlsFailed, o.host + ":" + std::to_string(o.port) + ": TLS: " + tls_cause);
  const int state_after_connect = session.state;
  // Basic or Digest (answered automatically by the session), for the report.
  const char* auth = o.user.empty() ? nullptr : nvrkit_auth_scheme_name(nvrkit_http_last_auth_scheme());
  std::string rest;
  if (o.print_reply && session.sock >= 0) {
    std::vector<unsigned char> buf(1 << 20);
    int n = session.recv_result_v2(buf.data(), static_cast<int>(buf.size()));
    if (n > 0) rest.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    // Line reads keep a last line without a line feed (a JSON body, say) in
    // the session's carry-over: it is part of the reply too.
    if (session.tmp_buf != nullptr && session.tmp_buf_len > 0)
      rest.append(session.tmp_buf, static_cast<size_t>(session.tmp_buf_len));
  }
  // recv_result_v2 moves the state on to 7 or 8: report the constructor's.
  return report_http(g, o, state_after_connect, elapsed, rest, auth);
}

struct RestOptions {
  std::string method_and_target;
  std::string body;
  std::string host;
  int port = 0;
  int timeout = 5;
  TlsCli tls;
};

int run_rest(const Globals& g, const RestOptions& o) {
  if (int bad = o.tls.check(); bad != kOk) return bad;
  auto target = c_text(o.method_and_target), host = c_text(o.host);
  std::string body = o.body, reply;
  char local_ip[32] = "";
  double start = now_ms();
  int r;
  NvrReason tls_reason = NvrReason::kNone;
  if (o.tls.wanted()) {
    const NvrTlsOptions tls = o.tls.options();
    RestRequestOptions ro;
    ro.timeout = o.timeout;
    ro.host = o.host.empty() ? nullptr : host.data();
    ro.local_ip = local_ip;
    ro.tls = &tls;
    RestRequestResult rr = rest_request(target.data(), body, reply, o.port, ro);
    r = rr.result;
    tls_reason = rr.reason;
  } else {
    r = generic_send_RESTful_req(target.data(), body, reply, o.port, o.timeout,
                                 o.host.empty() ? nullptr : host.data(), local_ip);
  }
  double elapsed = now_ms() - start;
  if (r == kRestTlsFailed) {
    return fail(kTlsFailed, (o.host.empty() ? std::string("127.0.0.1") : o.host) + ":" + std::to_string(o.port) +
                                ": TLS: " + nvrkit_reason_name(tls_reason));
  }
  int err_no = kRestNoErrNo;
  std::string err_str;
  json_object* root = nullptr;
  int parsed = r == kRestOk ? generic_parse_json_result(reply, &root, &err_no, err_str) : r;
  if (root != nullptr) json_object_put(root);
  if (g.json) {
    std::cout << "{\"result\":" << r << ",\"parsed\":" << parsed << ",\"err_no\":" << err_no
              << ",\"err_str\":" << json_quote(err_str) << ",\"body\":" << json_quote(reply)
              << ",\"local_ip\":" << json_quote(local_ip) << ",\"ms\":" << static_cast<long>(elapsed) << "}\n";
  } else {
    std::cout << "result " << r << " (" << static_cast<long>(elapsed) << " ms)\n";
    if (r == kRestOk) {
      std::cout << "err_no  " << err_no << "\nerr_str " << err_str << "\nbody    " << reply << "\n";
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
    std::cout << "{\"name\":" << json_quote(name) << ",\"ok\":" << (ok ? "true" : "false") << ",\"answers\":[";
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << (i ? "," : "") << "{\"ip\":" << json_quote(answers[i].first) << ",\"ms\":" << answers[i].second
                << "}";
    std::cout << "]}\n";
  } else {
    for (size_t i = 0; i < answers.size(); ++i)
      std::cout << name << " -> " << (answers[i].first.empty() ? "(none)" : answers[i].first) << "  ("
                << answers[i].second << " ms" << (i ? ", from the IP table" : "") << ")\n";
  }
  return ok ? kOk : kNotFound;
}

void add_net_commands(CLI::App& app, Globals& g, Action& action) {
  static HttpOptions h;
  auto* http = app.add_subcommand("http", "send one HTTP request to a camera as the recorder does; print the state");
  http->add_option("host", h.host, "camera host name or dotted address")->required();
  http->add_option("-p,--port", h.port, "TCP port (default 80, 443 with TLS)")
      ->check(CLI::Range(1, 65535))
      ->each([&](const std::string&) { h.port_given = true; });
  http->add_option("-u,--user", h.user, "user name for Basic or Digest authorisation (password from a file or stdin)");
  add_secret_options(http, h.secret, "password");
  http->add_option("-r,--request", h.request, "method and target, e.g. \"GET /status\"");
  http->add_option("--version", h.version, "HTTP version text (default HTTP/1.1)");
  http->add_option("-t,--timeout", h.timeout, "seconds to wait for the connection and the reply")
      ->check(CLI::Range(0, 3600));
  http->add_option("-i,--iface", h.iface, "network interface of the channel (or \"auto\")");
  http->add_option("-c,--channel", h.channel, "channel number");
  http->add_flag("--via-local", h.via_local, "go through the channel's local endpoint 127.0.0.1:11301+channel");
  http->add_flag("--print-reply", h.print_reply, "also print the rest of the reply");
  add_tls_options(http, h.tls);
  http->add_flag("--json", g.json, "print JSON");
  http->callback([&] { action = [&] { return run_http(g, h); }; });

  static RestOptions r;
  auto* rest = app.add_subcommand("rest", "send a REST request to a recorder service; print err_no, err_str, body");
  rest->add_option("request", r.method_and_target, "method and target, e.g. \"GET /api/status\"")->required();
  rest->add_option("-b,--body", r.body, "request body (JSON)");
  rest->add_option("-H,--host", r.host, "service host (default 127.0.0.1)");
  rest->add_option("-p,--port", r.port, "service port")->required()->check(CLI::Range(1, 65535));
  rest->add_option("-t,--timeout", r.timeout, "seconds (0 means 5)")->check(CLI::Range(0, 3600));
  rest->add_flag("--json", g.json, "print JSON");
  add_tls_options(rest, r.tls);
  rest->callback([&] { action = [&] { return run_rest(g, r); }; });

  static std::string name;
  static int repeat = 1;
  auto* res = app.add_subcommand("resolve", "resolve a host name through the library's IP table");
  res->add_option("name", name, "host name")->required();
  res->add_option("-n,--repeat", repeat, "ask this many times (later answers come from the table)")
      ->check(CLI::Range(1, 100));
  res->add_flag("--json", g.json, "print JSON");
  res->callback([&] { action = [&] { return run_resolve(g, name, repeat); }; });
}

const Registrar registrar(20, add_net_commands);

}  // namespace
}  // namespace nvrctl
