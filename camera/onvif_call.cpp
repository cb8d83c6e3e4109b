// One SOAP call: the envelope and its UsernameToken, the exchange, the
// reply classified, and the clock refresh with its single retry.
#include "camera/onvif_call.h"

#include <time.h>

#include <cstdlib>
#include <string>

#include "camera/onvif_read.h"
#include "core/call_deadline.h"
#include "core/host.h"
#include "core/peer_text.h"
#include "core/random.h"
#include "nvrkit/http_exchange.h"

namespace nvrkit {
namespace onvif {

namespace {

constexpr int kDefaultTimeout = 5;
constexpr std::size_t kNonceBytes = 16;

int timeout_of(const NvrOnvifDevice& d) { return d.timeout > 0 ? d.timeout : kDefaultTimeout; }

std::string fault_text(const NvrOnvifFault& f) {
  std::string t = f.code;
  if (!f.subcode.empty()) t += " / " + f.subcode;
  if (!f.detail_subcode.empty()) t += " / " + f.detail_subcode;
  if (!f.reason.empty()) t += ": " + f.reason;
  return t;
}

// One exchange of one envelope, classified. `env` holds the parsed reply
// whenever it was a SOAP envelope.
int send_once(NvrOnvifDevice* device, const Url& url, const std::string& address, const std::string& action,
              const std::string& body, const CallOptions& options, NvrOnvifCall* call, Envelope* env,
              std::string* raw) {
  std::string header;
  const bool credentials = options.credentials && !device->user.empty();
  if (credentials && options.token && device->ws_security) {
    std::string nonce(kNonceBytes, '\0');
    if (!nvrkit::fill_random(&nonce[0], nonce.size()))
      return fail(call, kOnvifTransportFailed, "no random bytes for the WS-Security nonce");
    const std::string created = nvrkit_onvif_format_time(now_utc() + device->clock_offset);
    header += nvrkit_onvif_security_header(device->user, device->password, nonce, created);
  }
  if (options.addressing)
    header +=
        "<wsa:Action>" + xml_escape(action) + "</wsa:Action><wsa:To>" + xml_escape(address) + "</wsa:To>";
  header += options.headers;

  NvrHttpExchangeRequest req;
  req.method = "POST";
  req.target = url.target.c_str();
  req.headers = "Host: " + host_field(url) +
                "\r\nContent-Type: application/soap+xml; charset=utf-8; action=\"" + action + "\"\r\n";
  req.body = envelope(header, body);
  req.host = url.connect_host.c_str();
  req.port = url.port;
  if (credentials) {
    req.user = device->user.c_str();
    req.pass = device->password.c_str();
  }
  req.tls = url.tls ? &device->tls : nullptr;
  req.timeout = timeout_of(*device) + options.extra_seconds;
  NvrHttpExchangeReply reply;
  nvrkit_http_exchange(req, &reply);
  call->exchange_result = reply.result;
  call->http_status = reply.status;
  if (reply.result == kHttpExchangeReplyTooLarge)
    return fail(call, kOnvifReplyTooLarge, "the reply passes the reply cap");
  if (reply.result != kHttpExchangeOk)
    return fail(call, kOnvifTransportFailed,
                "exchange with " + nvrkit::peer_text(address.c_str()) + " failed (" +
                    std::to_string(reply.result) + ")");
  if (raw != nullptr) *raw = reply.body;
  const int parsed = env->load(reply.body.data(), reply.body.size());
  if (parsed == kOnvifOk && env->fault(&call->fault)) {
    log_Debug("onvif: %s answered %s with a fault: %s", nvrkit::peer_text(address.c_str()).c_str(),
              nvrkit::peer_text(action.c_str()).c_str(),
              nvrkit::peer_text(fault_text(call->fault).c_str()).c_str());
    const bool refused = refusal(call->fault);
    return fail(call, refused ? kOnvifNotAuthorized : kOnvifFault,
                (refused ? "credentials refused: " : "SOAP fault: ") + fault_text(call->fault));
  }
  if (reply.status == 401) return fail(call, kOnvifNotAuthorized, "HTTP 401: credentials refused");
  if (reply.status != 200) {
    if (parsed == kOnvifReplyTooLarge)
      return fail(call, kOnvifReplyTooLarge, "the reply is nested or sized past the bounds");
    return fail(call, kOnvifHttpStatus, "HTTP status " + std::to_string(reply.status));
  }
  if (parsed == kOnvifReplyTooLarge)
    return fail(call, kOnvifReplyTooLarge, "the reply is nested or sized past the bounds");
  if (parsed != kOnvifOk) return fail(call, kOnvifMalformed, "the reply is no SOAP 1.2 envelope");
  call->result = kOnvifOk;
  call->error.clear();
  return kOnvifOk;
}

}  // namespace

long long now_utc() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec);
}

int fail(NvrOnvifCall* call, int result, const std::string& error) {
  call->result = result;
  call->error = error;
  return result;
}

bool device_url(const NvrOnvifDevice& device, Url* url, NvrOnvifCall* call) {
  if (parse_url(device.url, url)) return true;
  fail(call, kOnvifBadArgument, "not an http or https URL: " + nvrkit::peer_text(device.url.c_str()));
  return false;
}

pugi::xml_node expect_answer(const Envelope& env, const char* ns, const char* local, NvrOnvifCall* call) {
  pugi::xml_node a = child(env.body(), ns, local);
  if (!a) fail(call, kOnvifMalformed, std::string("the reply holds no ") + local);
  return a;
}

int soap_call(NvrOnvifDevice* device, const std::string& address, const std::string& action,
              const std::string& body, const CallOptions& options, NvrOnvifCall* call, Envelope* env,
              std::string* raw) {
  *call = NvrOnvifCall();
  const std::string& target = address.empty() ? device->url : address;
  Url url;
  if (!parse_url(target, &url))
    return fail(call, kOnvifBadArgument, "not an http or https URL: " + nvrkit::peer_text(target.c_str()));
  // The whole call, the clock refresh and the retry included, keeps to the
  // handle's time-out (and a pull's wait): the exchanges inside take what
  // is left of it.
  const long long ms = (static_cast<long long>(timeout_of(*device)) + options.extra_seconds) * 1000;
  nvrkit::CallDeadlineScope scope(nvrkit::Deadline::after_ms(ms));
  int rc = send_once(device, url, target, action, body, options, call, env, raw);
  const bool by_fault = rc == kOnvifNotAuthorized && !call->fault.code.empty();
  if (!by_fault || !device->refresh_clock || !options.credentials || device->user.empty() ||
      !device->ws_security)
    return rc;
  // A wrong password and a clock the camera finds too far off give the
  // same fault: only a clock that really moved is worth a second try.
  const long long before = device->clock_offset;
  NvrOnvifDateTime now;
  const int clock = nvrkit_onvif_get_system_date_and_time(device, &now);
  NvrOnvifCall first = *call;
  first.clock_refreshed = true;
  if (clock != kOnvifOk ||
      std::llabs(static_cast<long long>(device->clock_offset - before)) <= kOnvifClockSlack) {
    *call = first;
    return call->result;
  }
  log_Console("onvif: %s: the camera's clock is %lld s off ours; the call is sent again",
              nvrkit::peer_text(target.c_str()).c_str(), static_cast<long long>(device->clock_offset));
  *call = NvrOnvifCall();
  rc = send_once(device, url, target, action, body, options, call, env, raw);
  call->clock_refreshed = true;
  call->retried = true;
  return rc;
}

int ensure_services(NvrOnvifDevice* device, NvrOnvifCall* call) {
  if (device->services_known) return kOnvifOk;
  NvrOnvifServices s;
  const int rc = nvrkit_onvif_get_services(device, &s);
  if (rc != kOnvifOk) *call = s.call;
  return rc;
}

}  // namespace onvif
}  // namespace nvrkit

using nvrkit::onvif::CallOptions;
using nvrkit::onvif::Envelope;

int nvrkit_onvif_call(NvrOnvifDevice* device, const std::string& address, const std::string& action,
                      const std::string& body, NvrOnvifCall* call, std::string* reply) {
  Envelope env;
  NvrOnvifCall local;
  NvrOnvifCall* c = call != nullptr ? call : &local;
  return nvrkit::onvif::soap_call(device, address, action, body, CallOptions(), c, &env, reply);
}

int nvrkit_onvif_get_system_date_and_time(NvrOnvifDevice* device, NvrOnvifDateTime* out) {
  *out = NvrOnvifDateTime();
  Envelope env;
  CallOptions o;
  o.credentials = false;
  const char action[] = "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime";
  int rc = nvrkit::onvif::soap_call(device, std::string(), action, "<tds:GetSystemDateAndTime/>", o,
                                    &out->call, &env);
  // Some cameras put every request behind their HTTP login: the time is
  // then asked again with it, still without a UsernameToken (whose Created
  // would need the very offset being learnt).
  if (rc == kOnvifNotAuthorized && out->call.http_status == 401 && !device->user.empty()) {
    o.credentials = true;
    o.token = false;
    rc = nvrkit::onvif::soap_call(device, std::string(), action, "<tds:GetSystemDateAndTime/>", o, &out->call,
                                  &env);
  }
  if (rc != kOnvifOk) return rc;
  rc = nvrkit::onvif::read_date_time(env, out);
  if (rc != kOnvifOk) return nvrkit::onvif::fail(&out->call, rc, "the reply holds no UTC date and time");
  out->local_utc = nvrkit::onvif::now_utc();
  out->offset = out->camera_utc - out->local_utc;
  device->clock_offset = out->offset;
  device->clock_known = true;
  return kOnvifOk;
}

int nvrkit_onvif_open_xaddrs(const std::vector<std::string>& xaddrs, NvrOnvifDevice* device,
                             NvrOnvifDateTime* out) {
  *out = NvrOnvifDateTime();
  const std::string given = device->url;
  for (const std::string& x : xaddrs) {
    device->url = x;
    const int rc = nvrkit_onvif_get_system_date_and_time(device, out);
    if (rc == kOnvifOk || rc == kOnvifFault || rc == kOnvifNotAuthorized) return rc;
  }
  device->url = given;
  if (xaddrs.empty()) out->call.error = "no address given";
  out->call.result = kOnvifNoDevice;
  return kOnvifNoDevice;
}

const char* nvrkit_onvif_result_name(int result) {
  switch (result) {
    case kOnvifOk:
      return "kOnvifOk";
    case kOnvifBadArgument:
      return "kOnvifBadArgument";
    case kOnvifTransportFailed:
      return "kOnvifTransportFailed";
    case kOnvifHttpStatus:
      return "kOnvifHttpStatus";
    case kOnvifFault:
      return "kOnvifFault";
    case kOnvifNotAuthorized:
      return "kOnvifNotAuthorized";
    case kOnvifMalformed:
      return "kOnvifMalformed";
    case kOnvifReplyTooLarge:
      return "kOnvifReplyTooLarge";
    case kOnvifNotOffered:
      return "kOnvifNotOffered";
    case kOnvifNoDevice:
      return "kOnvifNoDevice";
  }
  return "unknown";
}
