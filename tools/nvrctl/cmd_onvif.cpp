// nvrctl onvif: what a recorder learns when it enrols a camera (its
// information, services, media profiles, stream and snapshot addresses, a
// snapshot, its events), asked through the library's ONVIF client.
#include <fcntl.h>
#include <net/if.h>
#include <nvrkit/http_exchange.h>
#include <nvrkit/http_session.h>
#include <nvrkit/onvif.h>
#include <nvrkit/reason.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "tls_cli.h"

namespace nvrctl {
namespace {

struct OnvifCli {
  std::string what;    // info, services, profiles, streams, snapshot, events
  std::string target;  // HOST[:PORT] or the device service URL
  std::string user;
  SecretSource secret;
  int timeout = 5;
  std::string media = "auto";  // auto, 1, 2
  std::string profile;         // streams, snapshot: one profile's token
  std::string output;          // snapshot -o FILE ("-": standard output)
  int for_seconds = 10;        // events --for
  std::string topic;           // events --topic
  int term = 60;               // events --term: the subscription's initial term
  TlsCli tls;
  std::string peer_host;  // from the target: the host and port reached
  int peer_port = 0;
};

// The device service's path where a camera keeps it when the URL gives none.
const char kDevicePath[] = "/onvif/device_service";

bool is_ipv6(const std::string& host) { return host.find(':') != std::string::npos; }

// The device URL from HOST[:PORT] (the usual path) or a URL (as given).
int device_url(OnvifCli* o, std::string* url) {
  // A link-local camera's address carries its interface, "[fe80::1%eth1]"
  // (or %25 as in a URL): the zone is checked here, the address as any other.
  std::string text = o->target, zone;
  const size_t open = text.find('['), percent = text.find('%'), close = text.find(']');
  if (open != std::string::npos && percent != std::string::npos && close != std::string::npos &&
      open < percent && percent < close) {
    zone = text.substr(percent + 1, close - percent - 1);
    if (zone.compare(0, 2, "25") == 0 && if_nametoindex(zone.c_str()) == 0) zone = zone.substr(2);
    text.erase(percent, close - percent);
    if (zone.empty() || zone.size() >= IF_NAMESIZE || if_nametoindex(zone.c_str()) == 0)
      return fail(kNotFound, "\"" + printable(o->target) + "\": no interface " + printable(zone));
  }
  HostArgument host_arg;
  std::string error;
  if (!parse_host(text, &host_arg, &error)) return fail(kUsage, error);
  if (host_arg.tls) o->tls.tls = true;
  const std::string host =
      is_ipv6(host_arg.host) ? "[" + host_arg.host + (zone.empty() ? "" : "%25" + zone) + "]" : host_arg.host;
  o->peer_host = host_arg.host;
  o->peer_port = host_arg.port != 0 ? host_arg.port : o->tls.wanted() ? 443 : 80;
  *url = std::string(o->tls.wanted() ? "https://" : "http://") + host +
         (host_arg.port != 0 ? ":" + std::to_string(host_arg.port) : "") +
         (host_arg.path.empty() ? kDevicePath : host_arg.path);
  return kOk;
}

// Checks the options before anything is sent, and reads the password.
int settle(OnvifCli* o, NvrOnvifDevice* device) {
  const int sources =
      (o->secret.file.empty() ? 0 : 1) + (o->secret.env.empty() ? 0 : 1) + (o->secret.stdin_ ? 1 : 0);
  if (sources > 1)
    return fail(kUsage, "give one password source: --password-file, --password-env or --password-stdin");
  if (sources > 0 && o->user.empty()) return fail(kUsage, "a password source needs the user name: -u USER");
  if (o->what == "snapshot" && o->output.empty())
    return fail(kUsage, "snapshot needs -o FILE (\"-\": standard output)");
  if (o->output == "-" && globals().json) return fail(kUsage, "-o - and --json both want standard output");
  if (!o->output.empty() && o->what != "snapshot") return fail(kUsage, "-o is for snapshot only");
  if (o->what != "events" && !o->topic.empty()) return fail(kUsage, "--topic is for events only");
  if (int bad = device_url(o, &device->url); bad != kOk) return bad;
  if (int bad = o->tls.check(); bad != kOk) return bad;
  if (!o->user.empty()) {
    if (int got = read_secret(o->secret, "password for " + o->user + ": ", &device->password); got != kOk)
      return got;
    // Under a camera's HTTP challenge the credentials go out as
    // "user:password", which the library's buffer holds kHttpMaxCredential
    // characters of.
    const size_t length = o->user.size() + 1 + device->password.size();
    if (length > static_cast<size_t>(kHttpMaxCredential))
      return fail(kUsage, "the user name and password are " + std::to_string(length) +
                              " characters as \"user:password\"; at most " +
                              std::to_string(kHttpMaxCredential) + " can be sent");
  }
  device->user = o->user;
  device->timeout = o->timeout;
  if (o->tls.wanted()) device->tls = o->tls.options();
  return kOk;
}

NvrOnvifMedia media_choice(const std::string& text) {
  return text == "1" ? NvrOnvifMedia::kMedia1 : text == "2" ? NvrOnvifMedia::kMedia2 : NvrOnvifMedia::kAuto;
}

// A failed call's exit code, and its message (peer text escaped by the
// library) in `*message`.
int failure_of(const OnvifCli& o, const std::string& what, const NvrOnvifCall& call, std::string* message) {
  *message = printable(o.target) + ": " + what + ": ";
  std::string cause;
  int code = kFailed;
  switch (call.result) {
    case kOnvifBadArgument:
      code = kUsage;
      break;
    case kOnvifTransportFailed:
      if (call.exchange_result == kHttpExchangeTlsFailed) {
        // The cause from the thread's reason while it still tells it; the
        // call's own text otherwise.
        const bool named = last_failure_is_tls(&cause);
        *message += "TLS: " + (named ? tls_failure_text(cause) : call.error);
        return named ? tls_failure_exit(o.tls) : kTlsFailed;
      }
      code = call.exchange_result == kHttpExchangeConnectFailed ||
                     call.exchange_result == kHttpExchangeSendFailed
                 ? kUnreachable
                 : kFailed;
      break;
    case kOnvifHttpStatus:
      code = call.http_status == 404 ? kNotFound : call.http_status == 401 ? kRefused : kFailed;
      break;
    case kOnvifNotAuthorized:
      code = nvrkit_last_reason() == NvrReason::kNoUsableAuthScheme ? kNoUsableScheme : kRefused;
      break;
    case kOnvifNotOffered:
      code = kNotFound;
      break;
    case kOnvifNoDevice:
      code = kUnreachable;
      break;
    default:
      code = kFailed;
  }
  *message += call.error.empty() ? nvrkit_onvif_result_name(call.result) : call.error;
  return code;
}

int call_failed(const OnvifCli& o, const std::string& what, const NvrOnvifCall& call) {
  std::string message;
  const int code = failure_of(o, what, call, &message);
  return fail(code, message);
}

// JSON for a string list of pairs: {"a":"b",...}.
std::string json_pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? "," : "") + json_quote(items[i].first) + ":" + json_quote(items[i].second);
  return out + "}";
}

std::string pairs_text(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + printable(item.first + "=" + item.second);
  return out;
}

std::string signed_seconds(std::int64_t s) { return (s >= 0 ? "+" : "") + std::to_string(s); }

const char* encoding_text(const NvrOnvifProfile& p) {
  switch (p.encoding) {
    case NvrOnvifEncoding::kH264:
      return "H.264";
    case NvrOnvifEncoding::kH265:
      return "H.265";
    case NvrOnvifEncoding::kJpeg:
      return "JPEG";
    case NvrOnvifEncoding::kMpeg4:
      return "MPEG-4";
    default:
      return "unknown";
  }
}

int run_info(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  NvrOnvifDateTime clock;
  if (nvrkit_onvif_get_system_date_and_time(device, &clock) != kOnvifOk)
    return call_failed(o, "GetSystemDateAndTime", clock.call);
  NvrOnvifDeviceInfo info;
  if (nvrkit_onvif_get_device_information(device, &info) != kOnvifOk)
    return call_failed(o, "GetDeviceInformation", info.call);
  // Scopes are the camera's own description; one that does not answer them
  // is still enrolled.
  NvrOnvifScopes scopes;
  const bool have_scopes = nvrkit_onvif_get_scopes(device, &scopes) == kOnvifOk;
  if (!have_scopes) note("GetScopes: " + scopes.call.error);
  if (g.json) {
    std::cout << "{\"url\":" << json_quote(device->url)
              << ",\"manufacturer\":" << json_quote(info.manufacturer)
              << ",\"model\":" << json_quote(info.model)
              << ",\"firmware_version\":" << json_quote(info.firmware_version)
              << ",\"serial_number\":" << json_quote(info.serial_number)
              << ",\"hardware_id\":" << json_quote(info.hardware_id)
              << ",\"camera_utc\":" << json_quote(nvrkit_onvif_format_time(clock.camera_utc))
              << ",\"clock_offset\":" << clock.offset
              << ",\"date_time_type\":" << json_quote(clock.date_time_type)
              << ",\"retried\":" << (info.call.retried ? "true" : "false") << ",\"scopes\":";
    if (have_scopes) {
      std::cout << "[";
      for (size_t i = 0; i < scopes.scopes.size(); ++i)
        std::cout << (i ? "," : "") << json_quote(scopes.scopes[i].first);
      std::cout << "]";
    } else {
      std::cout << "null";
    }
    std::cout << "}\n";
    return kOk;
  }
  std::cout << "device       " << printable(device->url) << "\nmanufacturer " << printable(info.manufacturer)
            << "\nmodel        " << printable(info.model) << "\nfirmware     "
            << printable(info.firmware_version) << "\nserial       " << printable(info.serial_number)
            << "\nhardware     " << printable(info.hardware_id) << "\nclock        "
            << nvrkit_onvif_format_time(clock.camera_utc) << " (offset " << signed_seconds(clock.offset)
            << " s" << (clock.date_time_type.empty() ? "" : ", " + printable(clock.date_time_type)) << ")\n";
  for (const auto& scope : scopes.scopes) std::cout << "scope        " << printable(scope.first) << "\n";
  return kOk;
}

int run_services(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  NvrOnvifServices s;
  if (nvrkit_onvif_get_services(device, &s) != kOnvifOk) return call_failed(o, "GetServices", s.call);
  if (s.from_capabilities)
    note("the camera does not answer GetServices: the addresses come from GetCapabilities");
  if (g.json) {
    std::cout << "{\"url\":" << json_quote(device->url)
              << ",\"from_capabilities\":" << (s.from_capabilities ? "true" : "false")
              << ",\"rewritten\":" << (s.rewritten ? "true" : "false") << ",\"services\":[";
    for (size_t i = 0; i < s.services.size(); ++i) {
      const NvrOnvifService& v = s.services[i];
      std::cout << (i ? "," : "") << "{\"namespace\":" << json_quote(v.ns)
                << ",\"url\":" << json_quote(v.address.url) << ",\"version\":"
                << json_quote(std::to_string(v.version_major) + "." + std::to_string(v.version_minor))
                << ",\"rewritten\":" << (v.address.rewritten ? "true" : "false");
      if (v.address.rewritten) std::cout << ",\"original\":" << json_quote(v.address.original);
      std::cout << ",\"capabilities\":" << json_pairs(v.capabilities) << "}";
    }
    std::cout << "]}\n";
    return kOk;
  }
  for (const NvrOnvifService& v : s.services) {
    std::cout << printable(v.ns) << "  " << printable(v.address.url) << "  " << v.version_major << "."
              << v.version_minor
              << (v.address.rewritten ? "  (rewritten from " + printable(v.address.original) + ")" : "")
              << "\n";
  }
  return kOk;
}

int run_profiles(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  NvrOnvifProfiles p;
  if (nvrkit_onvif_get_profiles(device, media_choice(o.media), &p) != kOnvifOk)
    return call_failed(o, "GetProfiles", p.call);
  if (g.json) {
    std::cout << "{\"url\":" << json_quote(device->url) << ",\"media2\":" << (p.media2 ? "true" : "false")
              << ",\"profiles\":[";
    for (size_t i = 0; i < p.profiles.size(); ++i) {
      const NvrOnvifProfile& f = p.profiles[i];
      std::cout << (i ? "," : "") << "{\"token\":" << json_quote(f.token)
                << ",\"name\":" << json_quote(f.name) << ",\"encoding\":" << json_quote(encoding_text(f))
                << ",\"encoding_name\":" << json_quote(f.encoding_name) << ",\"width\":" << f.width
                << ",\"height\":" << f.height << ",\"frame_rate\":" << f.frame_rate
                << ",\"bitrate_kbps\":" << f.bitrate_kbps
                << ",\"video_source\":" << json_quote(f.video_source_token) << "}";
    }
    std::cout << "]}\n";
    return kOk;
  }
  for (const NvrOnvifProfile& f : p.profiles)
    std::cout << printable(f.token) << "  \"" << printable(f.name) << "\"  " << encoding_text(f) << " "
              << f.width << "x" << f.height << " " << f.frame_rate << " fps " << f.bitrate_kbps
              << " kbit/s  source " << printable(f.video_source_token) << (p.media2 ? "  (Media2)" : "")
              << "\n";
  if (p.profiles.empty()) std::cout << "no profiles\n";
  return kOk;
}

// The profiles a stream command works on: --profile's alone (kNotFound when
// the camera has none of that token), else every one.
int chosen_profiles(const OnvifCli& o, NvrOnvifDevice* device, std::vector<std::string>* tokens) {
  NvrOnvifProfiles p;
  if (nvrkit_onvif_get_profiles(device, media_choice(o.media), &p) != kOnvifOk)
    return call_failed(o, "GetProfiles", p.call);
  for (const NvrOnvifProfile& f : p.profiles)
    if (o.profile.empty() || f.token == o.profile) tokens->push_back(f.token);
  if (!o.profile.empty() && tokens->empty())
    return fail(kNotFound, printable(o.target) + ": no profile \"" + printable(o.profile) + "\"");
  if (tokens->empty()) return fail(kNotFound, printable(o.target) + ": the camera has no media profiles");
  return kOk;
}

// A stream address the camera may not offer: a fault or an unknown service
// leaves it out; anything else (no connection, refused credentials) ends
// the command.
bool optional_uri(const NvrOnvifUri& u) {
  return u.call.result == kOnvifFault || u.call.result == kOnvifNotOffered ||
         u.call.result == kOnvifHttpStatus;
}

int run_streams(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  std::vector<std::string> tokens;
  if (int bad = chosen_profiles(o, device, &tokens); bad != kOk) return bad;
  struct Kind {
    const char* name;
    NvrOnvifTransport transport;
  };
  static const Kind kinds[] = {{"rtsp_udp", NvrOnvifTransport::kRtspUdp},
                               {"rtsp_tcp", NvrOnvifTransport::kRtspTcp},
                               {"rtsp_http", NvrOnvifTransport::kRtspHttp}};
  const NvrOnvifMedia media = media_choice(o.media);
  std::string json;
  int found = 0;
  for (const std::string& token : tokens) {
    json += std::string(json.empty() ? "" : ",") + "{\"profile\":" + json_quote(token);
    for (const Kind& k : kinds) {
      NvrOnvifUri u;
      if (nvrkit_onvif_get_stream_uri(device, media, token, k.transport, &u) != kOnvifOk) {
        if (!optional_uri(u)) return call_failed(o, "GetStreamUri", u.call);
        json += ",\"" + std::string(k.name) + "\":null";
        continue;
      }
      ++found;
      json += ",\"" + std::string(k.name) + "\":" + json_quote(u.address.url);
      if (!g.json)
        std::cout << printable(token) << "  " << k.name << "  " << printable(u.address.url)
                  << (u.address.rewritten ? "  (rewritten from " + printable(u.address.original) + ")" : "")
                  << "\n";
    }
    NvrOnvifUri snap;
    if (nvrkit_onvif_get_snapshot_uri(device, media, token, &snap) != kOnvifOk) {
      if (!optional_uri(snap)) return call_failed(o, "GetSnapshotUri", snap.call);
      json += ",\"snapshot\":null}";
      continue;
    }
    json += ",\"snapshot\":" + json_quote(snap.address.url) + "}";
    if (!g.json) std::cout << printable(token) << "  snapshot  " << printable(snap.address.url) << "\n";
  }
  const std::string none = printable(o.target) + ": the camera gives no stream address";
  if (g.json) {
    std::cout << "{\"url\":" << json_quote(device->url) << ",\"streams\":[" << json << "]"
              << (found == 0 ? json_failure_fields(kFailed, none) : "") << "}\n";
  }
  return found == 0 ? fail(kFailed, none) : kOk;
}

// Writes `data` to `path` exactly: through a temporary file beside it,
// renamed into place once every byte is on disk, so a failure leaves no
// half image where the old one was.
bool write_exactly(const std::string& path, const std::string& data, std::string* error) {
  auto put = [&data](int fd) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  if (path == "-") {
    if (put(STDOUT_FILENO)) return true;
    *error = std::string("cannot write standard output: ") + std::strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  std::vector<char> temp = c_text((slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
                                  path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX");
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot write " + printable(path) + ": " + std::strerror(errno);
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0 && put(fd) && fsync(fd) == 0;
  const int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.data(), path.c_str()) == 0) return true;
  *error = "cannot write " + printable(path) + ": " + std::strerror(ok ? errno : saved);
  unlink(temp.data());
  return false;
}

int run_snapshot(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  std::vector<std::string> tokens;
  if (int bad = chosen_profiles(o, device, &tokens); bad != kOk) return bad;
  NvrOnvifUri uri;
  if (nvrkit_onvif_get_snapshot_uri(device, media_choice(o.media), tokens[0], &uri) != kOnvifOk)
    return call_failed(o, "GetSnapshotUri", uri.call);
  NvrOnvifSnapshot snap;
  if (nvrkit_onvif_fetch_snapshot(device, uri.address.url, &snap) != kOnvifOk)
    return call_failed(o, "snapshot " + printable(uri.address.url), snap.call);
  std::string error;
  if (!write_exactly(o.output, snap.image, &error)) return fail(kIoError, error);
  if (g.json) {
    std::cout << "{\"profile\":" << json_quote(tokens[0]) << ",\"uri\":" << json_quote(uri.address.url)
              << ",\"content_type\":" << json_quote(snap.content_type) << ",\"bytes\":" << snap.image.size()
              << ",\"output\":" << json_quote(o.output) << "}\n";
  } else {
    // With -o - the image has standard output: the line goes to standard error.
    (o.output == "-" ? std::cerr : std::cout)
        << printable(o.output) << ": " << snap.image.size() << " bytes, " << printable(snap.content_type)
        << ", profile " << printable(tokens[0]) << " from " << printable(uri.address.url) << "\n";
  }
  return kOk;
}

// --topic T takes T and the topics below it.
bool topic_wanted(const std::string& wanted, const std::string& topic) {
  return wanted.empty() || topic == wanted ||
         (topic.size() > wanted.size() && topic.compare(0, wanted.size(), wanted) == 0 &&
          topic[wanted.size()] == '/');
}

void print_notification(const Globals& g, const NvrOnvifNotification& n) {
  const char* motion = n.motion == NvrOnvifMotion::kOn ? "on" : n.motion == NvrOnvifMotion::kOff ? "off" : "";
  if (g.json) {
    std::cout << "{\"topic\":" << json_quote(n.topic) << ",\"utc_time\":" << json_quote(n.utc_time)
              << ",\"operation\":" << json_quote(n.operation) << ",\"source\":" << json_pairs(n.source)
              << ",\"data\":" << json_pairs(n.data) << ",\"motion\":";
    std::cout << (*motion ? json_quote(motion) : std::string("null")) << "}\n" << std::flush;
    return;
  }
  std::cout << printable(n.utc_time) << "  " << printable(n.topic)
            << (n.operation.empty() ? "" : "  " + printable(n.operation)) << "  source "
            << pairs_text(n.source) << "  data " << pairs_text(n.data)
            << (*motion ? std::string("  motion ") + motion : "") << "\n"
            << std::flush;
}

// The subscription's term in seconds: the camera's end less its time, but
// never more than was asked (a camera may grant centuries, which the steady
// clock cannot hold), or what was asked when the camera sends no times.
std::int64_t term_of(const NvrOnvifSubscription& s, int asked) {
  if (s.termination_time > 0 && s.current_time > 0 && s.termination_time > s.current_time)
    return std::min<std::int64_t>(s.termination_time - s.current_time, asked);
  return asked;
}

// The signal that asked events to stop (SIGINT or SIGTERM), 0 while none.
volatile std::sig_atomic_t stop_signal = 0;
void ask_stop(int signal) { stop_signal = signal; }

// The longest one pull waits: how soon a stop is seen, so a camera's
// subscription (of which it keeps few) is ended rather than left to run out.
constexpr int kPullSliceSeconds = 5;

int run_events(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  using clock = std::chrono::steady_clock;
  // Before the subscription is made: a stop that comes while the camera
  // makes it skips the loop, and the subscription is still ended. A second
  // stop ends the process at once.
  struct sigaction stop {};
  stop.sa_handler = ask_stop;
  stop.sa_flags = SA_RESETHAND;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  NvrOnvifPullPoint sub;  // with the reference parameters, sent on every message to it
  if (nvrkit_onvif_create_pull_point(device, o.term, &sub) != kOnvifOk)
    return call_failed(o, "CreatePullPointSubscription", sub.call);
  const clock::time_point end = clock::now() + std::chrono::seconds(o.for_seconds);
  // Renewed at two thirds of the term, so a renewal delayed by a slow
  // camera still lands before the end.
  auto renew_time = [&o](const NvrOnvifSubscription& s) {
    return clock::now() + std::chrono::milliseconds(term_of(s, o.term) * 2000 / 3);
  };
  clock::time_point renew_at = renew_time(sub);
  int shown = 0, renewals = 0, pulls = 0;
  unsigned dropped = 0;
  int code = kOk;
  std::string message;
  while (clock::now() < end && stop_signal == 0) {
    // A pull waits whole seconds: when less than one is left before the
    // renewal, the renewal comes first.
    if (clock::now() + std::chrono::seconds(1) > renew_at) {
      NvrOnvifCall renewed;
      if (nvrkit_onvif_renew(device, &sub, o.term, &renewed) != kOnvifOk) {
        code = failure_of(o, "Renew", renewed, &message);
        break;
      }
      ++renewals;
      renew_at = renew_time(sub);
    }
    // A pull waits for a message up to its time-out: no later than the
    // renewal or the end.
    const auto until = std::min(end, renew_at) - clock::now();
    const int wait = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(until).count()));
    NvrOnvifPull pull;
    const clock::time_point asked = clock::now();
    if (nvrkit_onvif_pull_messages(device, &sub, std::min(wait, kPullSliceSeconds), kOnvifMaxMessagesPerPull,
                                   &pull) != kOnvifOk) {
      code = failure_of(o, "PullMessages", pull.call, &message);
      break;
    }
    // A camera that answers an empty pull at once, whatever its time-out
    // asked, is asked again a second later, not at once: a notification
    // waits at most that second, and the camera gets no stream of requests.
    if (pull.messages.empty())
      std::this_thread::sleep_until(std::min({asked + std::chrono::seconds(1), end, renew_at}));
    ++pulls;
    dropped += pull.dropped;
    for (const NvrOnvifNotification& n : pull.messages) {
      if (!topic_wanted(o.topic, n.topic)) continue;
      print_notification(g, n);
      ++shown;
    }
  }
  // The subscription ends with the command, not at its term.
  NvrOnvifCall gone;
  const bool unsubscribed = nvrkit_onvif_unsubscribe(device, sub, &gone) == kOnvifOk;
  if (!unsubscribed && code == kOk) note("Unsubscribe: " + gone.error);
  if (dropped != 0) note(std::to_string(dropped) + " notifications past the message limit were dropped");
  if (g.json) {
    std::cout << "{\"subscription\":" << json_quote(sub.address.url) << ",\"notifications\":" << shown
              << ",\"pulls\":" << pulls << ",\"renewals\":" << renewals << ",\"dropped\":" << dropped
              << ",\"unsubscribed\":" << (unsubscribed ? "true" : "false")
              << ",\"stopped\":" << (stop_signal != 0 ? "true" : "false")
              << (code == kOk ? "" : json_failure_fields(code, message)) << "}\n";
  } else if (code == kOk) {
    if (stop_signal != 0) note(std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    note(std::to_string(shown) + " notifications, " + std::to_string(pulls) + " pulls, " +
         std::to_string(renewals) + " renewals");
  }
  return code == kOk ? kOk : fail(code, message);
}

int run_what(const Globals& g, const OnvifCli& o, NvrOnvifDevice* device) {
  if (o.what == "info") return run_info(g, o, device);
  // The camera's clock first: the WS-Security token's Created is in it.
  NvrOnvifDateTime clock;
  if (nvrkit_onvif_get_system_date_and_time(device, &clock) != kOnvifOk)
    return call_failed(o, "GetSystemDateAndTime", clock.call);
  if (o.what == "services") return run_services(g, o, device);
  if (o.what == "profiles") return run_profiles(g, o, device);
  if (o.what == "streams") return run_streams(g, o, device);
  if (o.what == "snapshot") return run_snapshot(g, o, device);
  return run_events(g, o, device);
}

int run_onvif(const Globals& g, OnvifCli& o) {
  NvrOnvifDevice device;
  if (int bad = settle(&o, &device); bad != kOk) return bad;
  const bool first_use = o.tls.first_use_unrecorded(o.peer_host, o.peer_port);
  const int code = run_what(g, o, &device);
  if (first_use) o.tls.tell_first_use(o.peer_host, o.peer_port);
  return code;
}

void add_onvif_commands(CLI::App& app, Globals& g, Action& action) {
  static OnvifCli o;
  auto* cmd = app.add_subcommand(
      "onvif",
      "enrol a camera by ONVIF: its information, services, media profiles, stream and snapshot addresses, a "
      "snapshot, its events (WS-Security with the camera's clock offset)");
  cmd->add_option("what", o.what, "info, services, profiles, streams, snapshot or events")
      ->required()
      ->check(CLI::IsMember({"info", "services", "profiles", "streams", "snapshot", "events"}));
  cmd->add_option("target", o.target,
                  "camera host, host:port, [v6]:port ([fe80::1%eth1]:port with its interface), or the device "
                  "service URL http[s]://host[:port]/path (default "
                  "path " +
                      std::string(kDevicePath) + ")")
      ->type_name("HOST")
      ->required();
  cmd->add_option(
         "-u,--user", o.user,
         "user name for WS-Security and HTTP authorisation (password from a file, a variable or stdin)")
      ->type_name("USER");
  add_secret_options(cmd, o.secret, "password");
  cmd->add_option("-t,--timeout", o.timeout, "seconds for each request and its reply")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600));
  cmd->add_option("--media", o.media, "the media service: auto (Media2 where offered), 1 or 2")
      ->check(CLI::IsMember({"auto", "1", "2"}));
  cmd->add_option("--profile", o.profile,
                  "streams, snapshot: this profile only (default: every one; snapshot: the first)")
      ->type_name("TOKEN");
  cmd->add_option("-o,--output", o.output,
                  "snapshot: write the image's bytes exactly to FILE (\"-\": standard output), through a "
                  "temporary file renamed into place")
      ->type_name("FILE");
  cmd->add_option("--for", o.for_seconds, "events: how long to listen")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));
  cmd->add_option("--topic", o.topic,
                  "events: show only this topic and those below it, e.g. tns1:RuleEngine/CellMotionDetector")
      ->type_name("TOPIC");
  cmd->add_option(
         "--term", o.term,
         "events: the subscription's term, renewed at two thirds of it (or of the camera's shorter one)")
      ->type_name("SECONDS")
      ->check(CLI::Range(3, 86400));
  add_tls_options(cmd, o.tls);
  cmd->add_flag("--json", g.json, "print JSON (events: one object a notification, then a summary)");
  cmd->callback([&] { action = [&] { return run_onvif(g, o); }; });
}

const Registrar registrar(25, add_onvif_commands);

}  // namespace
}  // namespace nvrctl
