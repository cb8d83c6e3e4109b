#include "simulator_onvif.h"

#include <jpeglib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <vector>

#include "simulator.h"
#include "simulator_xml.h"

namespace nvrctl {
namespace {

const char* const kSoap = kNsSoap;
const char* const kTds = kNsTds;
const char* const kTrt = kNsTrt;
const char* const kTr2 = kNsTr2;
const char* const kTt = kNsTt;
const char* const kTev = kNsTev;
const char* const kWsnt = kNsWsnt;
const char* const kWsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char* const kWsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char* const kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const char* const kSubscriptionPath = "/onvif/subscription/";

// Every reply declares the prefixes any of them uses: the faults' QName
// values (ter:, wsse:, wsrf-rw:) and the topics (tns1:) resolve in it.
const char* const kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\""
    " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
    " xmlns:wsrf-rw=\"http://docs.oasis-open.org/wsrf/rw-2\">"
    "<env:Body>";
const char* const kEnvelopeClose = "</env:Body></env:Envelope>\n";

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

OnvifReply soap(const std::string& inner) {
  return OnvifReply{200, OnvifReply().type, kEnvelopeOpen + inner + kEnvelopeClose, false};
}

OnvifReply fault(bool sender, const std::string& subcode, const std::string& reason) {
  OnvifReply r;
  r.status = sender ? 400 : 500;
  r.body = std::string(kEnvelopeOpen) + "<env:Fault><env:Code><env:Value>" +
           (sender ? "env:Sender" : "env:Receiver") + "</env:Value><env:Subcode><env:Value>" + subcode +
           "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + escape(reason) +
           "</env:Text></env:Reason></env:Fault>" + kEnvelopeClose;
  return r;
}

OnvifReply not_authorized() { return fault(true, "ter:NotAuthorized", "Sender not authorized"); }

OnvifReply not_supported(const std::string& op) {
  return fault(false, "ter:ActionNotSupported", "The service does not offer " + op);
}

std::string text_of(const pugi::xml_node& parent, const char* ns, const char* local) {
  return xml_child(parent, ns, local).text().get();
}

std::string trimmed(std::string s) {
  const char* space = " \t\r\n";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// The Host line's host without its port ("[::1]:80" -> "[::1]").
std::string host_only(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

struct Profile {
  const char* token;
  const char* name;
  const char* encoding;  // as Media2 names it
  int width, height, fps, kbps;
  bool media1;  // ver10 has no H.265: that profile is offered by Media2 only
};

const Profile kProfiles[] = {
    {"Profile_1", "mainStream", "H264", 1920, 1080, 25, 4096, true},
    {"Profile_2", "subStream", "JPEG", 640, 360, 10, 1024, true},
    {"Profile_3", "hevcStream", "H265", 2560, 1440, 20, 6144, false},
};

const Profile* find_profile(const std::string& token, bool ver20) {
  for (const Profile& p : kProfiles)
    if (token == p.token && (ver20 || p.media1)) return &p;
  return nullptr;
}

std::string make_jpeg() {
  const int width = 320, height = 240;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(width * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x * 255 / width);
      row[x * 3 + 1] = static_cast<unsigned char>(y * 255 / height);
      row[x * 3 + 2] = static_cast<unsigned char>(((x / 40 + y / 40) % 2) * 200);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return jpeg;
}

double utc_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool parse_xsd_time(const std::string& text, double* seconds) {
  const std::string t = trimmed(text);
  int year, month, day, hour, minute, second, used = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &used) != 6 ||
      used != 19)
    return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  size_t i = 19;
  double fraction = 0;
  if (i < t.size() && t[i] == '.') {
    double scale = 0.1;
    if (++i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i, scale /= 10)
      fraction += (t[i] - '0') * scale;
  }
  int zone = 0;
  const std::string rest = t.substr(i);
  if (rest == "Z") {
    zone = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int zh, zm;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &zh, &zm) != 2) return false;
    zone = (rest[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  } else {
    // A time without a zone is ambiguous: a camera's Created must say UTC.
    return false;
  }
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  *seconds = static_cast<double>(timegm(&parts)) - zone + fraction;
  return true;
}

std::string xsd_time(double seconds) {
  const time_t whole = static_cast<time_t>(std::floor(seconds));
  tm parts{};
  gmtime_r(&whole, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

bool parse_xsd_duration(const std::string& text, double* seconds) {
  const std::string t = trimmed(text);
  if (t.size() < 3 || t[0] != 'P') return false;
  double total = 0;
  bool in_time = false, any = false;
  size_t i = 1;
  while (i < t.size()) {
    if (t[i] == 'T') {
      if (in_time || i + 1 == t.size()) return false;
      in_time = true;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '.')) ++end;
    if (end == i || end == t.size()) return false;
    const double value = std::strtod(t.substr(i, end - i).c_str(), nullptr);
    const char unit = t[end];
    if (!in_time && unit == 'D')
      total += value * 86400;
    else if (in_time && unit == 'H')
      total += value * 3600;
    else if (in_time && unit == 'M')
      total += value * 60;
    else if (in_time && unit == 'S')
      total += value;
    else
      return false;  // years and months have no fixed length
    any = true;
    i = end + 1;
  }
  if (!any) return false;
  *seconds = total;
  return true;
}

std::string ws_password_digest(const std::string& nonce, const std::string& created,
                               const std::string& password) {
  const std::string input = nonce + created + password;
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sha);
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

OnvifService::OnvifService(const CameraIdentity& identity, std::string user, std::string password,
                           OnvifOptions options)
    : user_(std::move(user)),
      password_(std::move(password)),
      manufacturer_(identity.manufacturer),
      model_(identity.model),
      firmware_(identity.firmware),
      options_(options),
      jpeg_(make_jpeg()) {}

OnvifService::~OnvifService() { stop(); }

void OnvifService::start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_) return;
  running_ = true;
  if (options_.motion_every > 0) motion_thread_ = std::thread([this] { motion_loop(); });
}

void OnvifService::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
  }
  changed_.notify_all();
  if (motion_thread_.joinable()) motion_thread_.join();
}

void OnvifService::motion_loop() {
  std::unique_lock<std::mutex> hold(lock_);
  const auto period = std::chrono::duration<double>(options_.motion_every);
  auto next = std::chrono::steady_clock::now() + period;
  while (running_) {
    if (changed_.wait_until(hold, next, [this] { return !running_; })) break;
    if (std::chrono::steady_clock::now() < next) continue;
    next += period;
    hold.unlock();
    set_motion(!motion());
    hold.lock();
  }
}

double OnvifService::camera_time() const { return utc_now() + static_cast<double>(options_.clock_offset); }

bool OnvifService::motion() const {
  std::lock_guard<std::mutex> guard(lock_);
  return motion_;
}

void OnvifService::set_motion(bool on) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    motion_ = on;
    const double now = camera_time();
    drop_expired_locked(now);
    for (auto& entry : subscriptions_) queue_motion_locked(entry.second, "Changed", now);
  }
  changed_.notify_all();
}

int OnvifService::subscriptions() {
  std::lock_guard<std::mutex> guard(lock_);
  drop_expired_locked(camera_time());
  return static_cast<int>(subscriptions_.size());
}

void OnvifService::queue_motion_locked(Subscription& s, const std::string& operation, double when) {
  for (const char* topic : {kCellMotionTopic, kMotionAlarmTopic}) {
    if (s.queue.size() >= kMaxQueued) s.queue.pop_front();
    s.queue.push_back(Notification{topic, xsd_time(when), operation, motion_});
  }
}

void OnvifService::drop_expired_locked(double now) {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();)
    it = it->second.expires <= now ? subscriptions_.erase(it) : std::next(it);
  for (auto it = nonces_.begin(); it != nonces_.end();)
    it = it->second + kNonceMemoryS < now ? nonces_.erase(it) : std::next(it);
}

bool OnvifService::is_soap_path(const std::string& target) {
  return target == "/onvif/device_service" || target == "/onvif/media_service" ||
         target == "/onvif/media2_service" || target == "/onvif/event_service" ||
         target.rfind(kSubscriptionPath, 0) == 0;
}

OnvifService::Check OnvifService::check_security(const pugi::xml_node& envelope) {
  const pugi::xml_node token =
      xml_child(xml_child(xml_child(envelope, kSoap, "Header"), kWsse, "Security"), kWsse, "UsernameToken");
  const pugi::xml_node password = xml_child(token, kWsse, "Password");
  const std::string nonce_text = trimmed(text_of(token, kWsse, "Nonce"));
  // Created is wsu:Created by the profile; some clients put it in the wsse
  // namespace, as cameras accept.
  std::string created = trimmed(text_of(token, kWsu, "Created"));
  if (created.empty()) created = trimmed(text_of(token, kWsse, "Created"));
  // No Type means PasswordText by the profile: the camera takes digests only.
  const std::string type = password.attribute("Type").value();
  if (!token || trimmed(text_of(token, kWsse, "Username")) != user_ || type != kPasswordDigest ||
      nonce_text.empty() || created.empty())
    return Check::kNotAuthorized;
  const std::string nonce = base64_decode(nonce_text);
  if (nonce.empty() || ws_password_digest(nonce, created, password_) != trimmed(password.text().get()))
    return Check::kNotAuthorized;
  double when = 0;
  const double now = camera_time();
  if (!parse_xsd_time(created, &when)) return Check::kNotAuthorized;
  if (std::fabs(when - now) > kCreatedWindowS) return Check::kExpired;
  std::lock_guard<std::mutex> guard(lock_);
  drop_expired_locked(now);
  // A right token seen again within the window is a replay.
  if (!nonces_.emplace(nonce, now).second) return Check::kNotAuthorized;
  return Check::kOk;
}

OnvifReply OnvifService::handle(const std::string& target, const std::string& host, const std::string& body,
                                bool http_authorised) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype))
    return fault(true, "ter:WellFormed", "The request is not well-formed XML");
  const pugi::xml_node envelope = doc.document_element();
  if (!xml_is(envelope, kSoap, "Envelope"))
    return fault(true, "ter:WellFormed", "The request is not a SOAP 1.2 envelope");
  pugi::xml_node request = xml_child(envelope, kSoap, "Body").first_child();
  while (request && request.type() != pugi::node_element) request = request.next_sibling();
  if (!request) return fault(true, "ter:WellFormed", "The request has an empty Body");
  std::string op = request.name();
  op = op.substr(op.find(':') + 1);
  const std::string prefix =
      std::string(request.name()).find(':') == std::string::npos
          ? ""
          : std::string(request.name()).substr(0, std::string(request.name()).find(':'));
  const char* ns_text = xml_ns_of(request, prefix);
  const std::string ns = ns_text ? ns_text : "";

  const bool open = ns == kTds && op == "GetSystemDateAndTime";
  if (!open) {
    const bool want_http = options_.auth != OnvifAuth::kUsernameToken;
    const bool want_token = options_.auth != OnvifAuth::kHttp;
    if (want_http && !http_authorised) {
      OnvifReply r;
      r.challenge = true;
      return r;
    }
    if (want_token) {
      switch (check_security(envelope)) {
        case Check::kOk:
          break;
        case Check::kNotAuthorized:
          ++security_refusals_;
          return not_authorized();
        case Check::kExpired:
          ++security_refusals_;
          return fault(true, "wsse:MessageExpired",
                       "The message has expired: its Created is off the camera's clock");
      }
    }
  }

  const std::string base = (options_.https ? "https://" : "http://") + host;
  if (target == "/onvif/device_service" && ns == kTds) return device(op, request, base);
  if (target == "/onvif/media_service" && ns == kTrt) return media(op, request, base, false);
  if (target == "/onvif/media2_service" && ns == kTr2) return media(op, request, base, true);
  if (target == "/onvif/event_service" && ns == kTev) return events(op, request, base);
  if (target.rfind(kSubscriptionPath, 0) == 0) {
    const std::string id_text = target.substr(std::strlen(kSubscriptionPath));
    const int id =
        id_text.empty() || id_text.find_first_not_of("0123456789") != std::string::npos || id_text.size() > 9
            ? 0
            : std::atoi(id_text.c_str());
    return subscription(id, ns, op, request);
  }
  return not_supported(op);
}

OnvifReply OnvifService::device(const std::string& op, const pugi::xml_node& request,
                                const std::string& base) {
  (void)request;
  if (op == "GetSystemDateAndTime") {
    const time_t whole = static_cast<time_t>(std::floor(camera_time()));
    tm t{};
    gmtime_r(&whole, &t);
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
        "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
        "<tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second>"
        "</tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>"
        "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
        t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return soap(buf);
  }
  if (op == "GetDeviceInformation") {
    return soap("<tds:GetDeviceInformationResponse><tds:Manufacturer>" + escape(manufacturer_) +
                "</tds:Manufacturer><tds:Model>" + escape(model_) + "</tds:Model><tds:FirmwareVersion>" +
                escape(firmware_) +
                "</tds:FirmwareVersion><tds:SerialNumber>SIM-0001</tds:SerialNumber><tds:HardwareId>" +
                escape(model_) + "-HW</tds:HardwareId></tds:GetDeviceInformationResponse>");
  }
  if (op == "GetServices") {
    struct Service {
      const char* ns;
      const char* path;
      int major, minor;
      const char* capabilities;
    };
    const Service services[] = {
        {kTds, "/onvif/device_service", 2, 60,
         "<tds:Capabilities><tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" "
         "IPVersion6=\"false\"/>"
         "<tds:Security UsernameToken=\"true\" HttpDigest=\"true\"/><tds:System DiscoveryResolve=\"true\"/>"
         "</tds:Capabilities>"},
        {kTrt, "/onvif/media_service", 2, 60,
         "<trt:Capabilities SnapshotUri=\"true\"><trt:ProfileCapabilities MaximumNumberOfProfiles=\"3\"/>"
         "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"/>"
         "</trt:Capabilities>"},
        {kTr2, "/onvif/media2_service", 2, 60,
         "<tr2:Capabilities SnapshotUri=\"true\"><tr2:ProfileCapabilities MaximumNumberOfProfiles=\"3\"/>"
         "<tr2:StreamingCapabilities RTSPStreaming=\"true\" RTPMulticast=\"false\" RTP_RTSP_TCP=\"true\"/>"
         "</tr2:Capabilities>"},
        {kTev, "/onvif/event_service", 2, 60,
         "<tev:Capabilities WSSubscriptionPolicySupport=\"false\" WSPullPointSupport=\"true\""
         " MaxPullPoints=\"16\"/>"},
    };
    const std::string include = trimmed(text_of(request, kTds, "IncludeCapability"));
    const bool with_caps = include == "true" || include == "1";
    std::string out = "<tds:GetServicesResponse>";
    for (const Service& s : services) {
      out += std::string("<tds:Service><tds:Namespace>") + s.ns + "</tds:Namespace><tds:XAddr>" +
             escape(base) + s.path + "</tds:XAddr>";
      if (with_caps) out += std::string("<tds:Capabilities>") + s.capabilities + "</tds:Capabilities>";
      out += "<tds:Version><tt:Major>" + std::to_string(s.major) + "</tt:Major><tt:Minor>" +
             std::to_string(s.minor) + "</tt:Minor></tds:Version></tds:Service>";
    }
    return soap(out + "</tds:GetServicesResponse>");
  }
  if (op == "GetCapabilities") {
    const std::string b = escape(base);
    return soap(
        "<tds:GetCapabilitiesResponse><tds:Capabilities>"
        "<tt:Device><tt:XAddr>" +
        b +
        "/onvif/device_service</tt:XAddr></tt:Device>"
        "<tt:Events><tt:XAddr>" +
        b +
        "/onvif/event_service</tt:XAddr><tt:WSSubscriptionPolicySupport>false"
        "</tt:WSSubscriptionPolicySupport><tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
        "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
        "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>"
        "<tt:Media><tt:XAddr>" +
        b +
        "/onvif/media_service</tt:XAddr><tt:StreamingCapabilities>"
        "<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true"
        "</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
        "</tds:Capabilities></tds:GetCapabilitiesResponse>");
  }
  if (op == "GetScopes") {
    std::string out = "<tds:GetScopesResponse>";
    const std::string scopes[] = {
        "onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/Profile/Streaming",
        "onvif://www.onvif.org/Profile/T",          "onvif://www.onvif.org/name/" + manufacturer_,
        "onvif://www.onvif.org/hardware/" + model_, "onvif://www.onvif.org/location/loopback"};
    for (const std::string& s : scopes)
      out += "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>" + escape(s) +
             "</tt:ScopeItem></tds:Scopes>";
    return soap(out + "</tds:GetScopesResponse>");
  }
  if (op == "GetNetworkInterfaces") {
    const std::string address = host_only(base.substr(base.find("//") + 2));
    return soap(
        "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true"
        "</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>02:00:00:5e:00:01</tt:HwAddress>"
        "<tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>"
        "<tt:Address>" +
        escape(address) +
        "</tt:Address><tt:PrefixLength>8</tt:PrefixLength></tt:Manual>"
        "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>"
        "</tds:GetNetworkInterfacesResponse>");
  }
  return not_supported(op);
}

namespace {

std::string source_config(const char* element, int width, int height) {
  return std::string("<") + element +
         " token=\"VideoSourceConfig_1\"><tt:Name>VideoSourceConfig_1</tt:Name>" +
         "<tt:UseCount>3</tt:UseCount><tt:SourceToken>VideoSource_1</tt:SourceToken><tt:Bounds x=\"0\" "
         "y=\"0\" "
         "width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(height) + "\"/></" + element + ">";
}

std::string media1_profile(const Profile& p) {
  const std::string encoding = std::string(p.encoding) == "JPEG" ? "JPEG" : "H264";
  return std::string("<trt:Profiles token=\"") + p.token + "\" fixed=\"true\"><tt:Name>" + p.name +
         "</tt:Name>" + source_config("tt:VideoSourceConfiguration", 2560, 1440) +
         "<tt:VideoEncoderConfiguration token=\"VideoEncoder_" + p.token + "\"><tt:Name>" + p.name +
         "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" + encoding +
         "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(p.width) + "</tt:Width><tt:Height>" +
         std::to_string(p.height) +
         "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>" +
         std::to_string(p.fps) +
         "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
         "<tt:BitrateLimit>" +
         std::to_string(p.kbps) + "</tt:BitrateLimit></tt:RateControl>" +
         (encoding == "H264"
              ? "<tt:H264><tt:GovLength>50</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>"
              : "") +
         "<tt:SessionTimeout>PT60S</tt:SessionTimeout></tt:VideoEncoderConfiguration></trt:Profiles>";
}

std::string media2_profile(const Profile& p) {
  return std::string("<tr2:Profiles token=\"") + p.token + "\" fixed=\"true\"><tr2:Name>" + p.name +
         "</tr2:Name><tr2:Configurations>" + source_config("tr2:VideoSource", 2560, 1440) +
         "<tr2:VideoEncoder token=\"VideoEncoder_" + p.token + "\" GovLength=\"50\"><tt:Name>" + p.name +
         "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" + p.encoding +
         "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(p.width) + "</tt:Width><tt:Height>" +
         std::to_string(p.height) +
         "</tt:Height></tt:Resolution><tt:RateControl ConstantBitRate=\"false\"><tt:FrameRateLimit>" +
         std::to_string(p.fps) + "</tt:FrameRateLimit><tt:BitrateLimit>" + std::to_string(p.kbps) +
         "</tt:BitrateLimit></tt:RateControl><tt:Quality>5</tt:Quality></tr2:VideoEncoder>"
         "</tr2:Configurations></tr2:Profiles>";
}

}  // namespace

OnvifReply OnvifService::media(const std::string& op, const pugi::xml_node& request, const std::string& base,
                               bool ver20) {
  const char* ns = ver20 ? kTr2 : kTrt;
  const std::string px = ver20 ? "tr2:" : "trt:";
  if (op == "GetProfiles") {
    std::string out = "<" + px + "GetProfilesResponse>";
    for (const Profile& p : kProfiles)
      if (ver20 || p.media1) out += ver20 ? media2_profile(p) : media1_profile(p);
    return soap(out + "</" + px + "GetProfilesResponse>");
  }
  if (op == "GetVideoSources" && !ver20) {
    return soap(
        "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"VideoSource_1\"><tt:Framerate>25"
        "</tt:Framerate><tt:Resolution><tt:Width>2560</tt:Width><tt:Height>1440</tt:Height></tt:Resolution>"
        "</trt:VideoSources></trt:GetVideoSourcesResponse>");
  }
  if (op == "GetVideoSourceConfigurations" && ver20) {
    return soap("<tr2:GetVideoSourceConfigurationsResponse>" +
                source_config("tr2:Configurations", 2560, 1440) +
                "</tr2:GetVideoSourceConfigurationsResponse>");
  }
  if (op != "GetStreamUri" && op != "GetSnapshotUri") return not_supported(op);
  const std::string token = trimmed(text_of(request, ns, "ProfileToken"));
  const Profile* p = find_profile(token, ver20);
  if (!p) return fault(true, "ter:InvalidArgVal", "No profile \"" + token + "\"");
  std::string uri;
  if (op == "GetSnapshotUri") {
    uri = base + "/onvif/snapshot.jpg?profile=" + p->token;
  } else {
    std::string protocol;
    if (ver20) {
      protocol = trimmed(text_of(request, kTr2, "Protocol"));
    } else {
      protocol = trimmed(
          text_of(xml_child(xml_child(request, kTrt, "StreamSetup"), kTt, "Transport"), kTt, "Protocol"));
    }
    const std::string host = host_only(base.substr(base.find("//") + 2));
    if (protocol == "RtspOverHttp" || protocol == "HTTP") {
      // Tunnelled through the camera's own HTTP port.
      uri = base + "/onvif/rtsp-over-http/" + p->token;
    } else if (protocol == "RtspUnicast" || protocol == "RTSP" || protocol == "UDP" || protocol == "TCP") {
      uri = "rtsp://" + host + ":554/stream/" + p->token;
    } else {
      return fault(true, "ter:InvalidArgVal", "Stream protocol \"" + protocol + "\" is not offered");
    }
  }
  const std::string response = px + op + "Response";
  if (ver20) return soap("<" + response + "><tr2:Uri>" + escape(uri) + "</tr2:Uri></" + response + ">");
  return soap("<" + response + "><trt:MediaUri><tt:Uri>" + escape(uri) +
              "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
              "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></" +
              response + ">");
}

namespace {

// A term: an xsd:duration from now, or an absolute xsd:dateTime; `fallback`
// when the element is absent. False when it is there but unreadable or past.
bool term_end(const std::string& text, double now, double fallback, double cap, double* end) {
  const std::string t = trimmed(text);
  double value = 0;
  if (t.empty()) {
    value = fallback;
  } else if (parse_xsd_duration(t, &value)) {
  } else if (parse_xsd_time(t, &value)) {
    value -= now;
  } else {
    return false;
  }
  if (value <= 0) return false;
  *end = now + std::min(value, cap);
  return true;
}

std::string topic_set() {
  const char* kItems =
      "<tt:MessageDescription IsProperty=\"true\"><tt:Source><tt:SimpleItemDescription "
      "Name=\"VideoSourceConfigurationToken\" Type=\"tt:ReferenceToken\"/><tt:SimpleItemDescription "
      "Name=\"VideoAnalyticsConfigurationToken\" Type=\"tt:ReferenceToken\"/><tt:SimpleItemDescription "
      "Name=\"Rule\" Type=\"xs:string\"/></tt:Source><tt:Data><tt:SimpleItemDescription Name=\"IsMotion\" "
      "Type=\"xs:boolean\"/></tt:Data></tt:MessageDescription>";
  return std::string(
             "<wstop:TopicSet><tns1:RuleEngine wstop:topic=\"false\"><CellMotionDetector "
             "wstop:topic=\"false\"><Motion wstop:topic=\"true\">") +
         kItems +
         "</Motion></CellMotionDetector></tns1:RuleEngine><tns1:VideoSource "
         "wstop:topic=\"false\"><MotionAlarm "
         "wstop:topic=\"true\"><tt:MessageDescription "
         "IsProperty=\"true\"><tt:Source><tt:SimpleItemDescription "
         "Name=\"Source\" Type=\"tt:ReferenceToken\"/></tt:Source><tt:Data><tt:SimpleItemDescription "
         "Name=\"State\" "
         "Type=\"xs:boolean\"/></tt:Data></tt:MessageDescription></MotionAlarm></tns1:VideoSource>"
         "</wstop:TopicSet>";
}

std::string notification_xml(const std::string& topic, const std::string& utc, const std::string& operation,
                             bool state) {
  const bool cell = topic == kCellMotionTopic;
  const std::string source =
      cell ? "<tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"VideoSourceConfig_1\"/>"
             "<tt:SimpleItem Name=\"VideoAnalyticsConfigurationToken\" Value=\"VideoAnalyticsConfig_1\"/>"
             "<tt:SimpleItem Name=\"Rule\" Value=\"MotionDetectorRule\"/>"
           : "<tt:SimpleItem Name=\"Source\" Value=\"VideoSource_1\"/>";
  const std::string data = std::string("<tt:SimpleItem Name=\"") + (cell ? "IsMotion" : "State") +
                           "\" Value=\"" + (state ? "true" : "false") + "\"/>";
  return "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
         "ConcreteSet\">" +
         topic + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + utc + "\" PropertyOperation=\"" +
         operation + "\"><tt:Source>" + source + "</tt:Source><tt:Data>" + data +
         "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

}  // namespace

OnvifReply OnvifService::events(const std::string& op, const pugi::xml_node& request,
                                const std::string& base) {
  if (op == "GetEventProperties") {
    return soap(
        "<tev:GetEventPropertiesResponse><tev:TopicNamespaceLocation>"
        "http://www.onvif.org/onvif/ver10/topics/topicns.xml</tev:TopicNamespaceLocation>"
        "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>" +
        topic_set() +
        "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
        "</wsnt:TopicExpressionDialect><tev:MessageContentFilterDialect>"
        "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter</tev:MessageContentFilterDialect>"
        "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
        "</tev:MessageContentSchemaLocation></tev:GetEventPropertiesResponse>");
  }
  if (op != "CreatePullPointSubscription") return not_supported(op);
  std::lock_guard<std::mutex> guard(lock_);
  const double now = camera_time();
  drop_expired_locked(now);
  double end = 0;
  if (!term_end(text_of(request, kTev, "InitialTerminationTime"), now, options_.default_term_s,
                options_.max_term_s, &end))
    return fault(true, "ter:InvalidArgVal", "InitialTerminationTime is not a duration or a time to come");
  if (static_cast<int>(subscriptions_.size()) >= kMaxSubscriptions)
    return fault(false, "ter:TooManySubscriptions", "The camera holds as many subscriptions as it can");
  const int id = next_id_++;
  Subscription& s = subscriptions_[id];
  s.expires = end;
  // The current state first, as a property does when a subscription starts.
  queue_motion_locked(s, "Initialized", now);
  return soap("<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa5:Address>" +
              escape(base) + kSubscriptionPath + std::to_string(id) +
              "</wsa5:Address></tev:SubscriptionReference><wsnt:CurrentTime>" + xsd_time(now) +
              "</wsnt:CurrentTime><wsnt:TerminationTime>" + xsd_time(end) +
              "</wsnt:TerminationTime></tev:CreatePullPointSubscriptionResponse>");
}

OnvifReply OnvifService::subscription(int id, const std::string& ns, const std::string& op,
                                      const pugi::xml_node& request) {
  const bool pull = ns == kTev && op == "PullMessages";
  const bool renew = ns == kWsnt && op == "Renew";
  const bool unsubscribe = ns == kWsnt && op == "Unsubscribe";
  if (!pull && !renew && !unsubscribe) return not_supported(op);
  std::unique_lock<std::mutex> hold(lock_);
  double now = camera_time();
  drop_expired_locked(now);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end())
    return fault(true, "wsrf-rw:ResourceUnknownFault",
                 "No such subscription (its term ended, or it was unsubscribed)");
  if (unsubscribe) {
    subscriptions_.erase(it);
    changed_.notify_all();
    return soap("<wsnt:UnsubscribeResponse/>");
  }
  if (renew) {
    double end = 0;
    if (!term_end(text_of(request, kWsnt, "TerminationTime"), now, options_.default_term_s,
                  options_.max_term_s, &end))
      return fault(true, "ter:InvalidArgVal", "TerminationTime is not a duration or a time to come");
    it->second.expires = end;
    return soap("<wsnt:RenewResponse><wsnt:TerminationTime>" + xsd_time(end) +
                "</wsnt:TerminationTime>"
                "<wsnt:CurrentTime>" +
                xsd_time(now) + "</wsnt:CurrentTime></wsnt:RenewResponse>");
  }
  double timeout = 0;
  const std::string timeout_text = text_of(request, kTev, "Timeout");
  if (!parse_xsd_duration(timeout_text, &timeout))
    return fault(true, "ter:InvalidArgVal", "Timeout is not a duration");
  const int limit_value = std::atoi(trimmed(text_of(request, kTev, "MessageLimit")).c_str());
  const size_t limit = limit_value < 1 ? 1 : static_cast<size_t>(limit_value);
  // The wait ends with a message, the Timeout, the camera's own bound, the
  // subscription's end, or the camera stopping.
  const double wait_s = std::min({timeout, options_.max_pull_wait_ms / 1000.0, it->second.expires - now});
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, wait_s)));
  changed_.wait_until(hold, deadline, [&] {
    auto found = subscriptions_.find(id);
    return !running_ || found == subscriptions_.end() || !found->second.queue.empty() ||
           found->second.expires <= camera_time();
  });
  now = camera_time();
  it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second.expires <= now) {
    if (it != subscriptions_.end()) subscriptions_.erase(it);
    return fault(true, "wsrf-rw:ResourceUnknownFault",
                 "No such subscription (its term ended, or it was unsubscribed)");
  }
  std::string out = "<tev:PullMessagesResponse><tev:CurrentTime>" + xsd_time(now) +
                    "</tev:CurrentTime><tev:TerminationTime>" + xsd_time(it->second.expires) +
                    "</tev:TerminationTime>";
  std::deque<Notification>& queue = it->second.queue;
  for (size_t n = 0; n < limit && !queue.empty(); ++n) {
    const Notification& m = queue.front();
    out += notification_xml(m.topic, m.utc, m.operation, m.state);
    queue.pop_front();
  }
  return soap(out + "</tev:PullMessagesResponse>");
}

}  // namespace nvrctl
