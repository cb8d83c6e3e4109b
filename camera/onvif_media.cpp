// The media services (Media ver10, Media2 ver20): profiles, stream and
// snapshot addresses, and the snapshot itself.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/onvif_call.h"
#include "camera/onvif_read.h"
#include "core/peer_text.h"
#include "nvrkit/http_exchange.h"

namespace nvrkit {
namespace onvif {

namespace {

// A camera has a handful of profiles; a reply with more is cut here.
constexpr std::size_t kMaxProfiles = 256;

NvrOnvifEncoding encoding_of(const std::string& name) {
  if (strcasecmp(name.c_str(), "H264") == 0) return NvrOnvifEncoding::kH264;
  if (strcasecmp(name.c_str(), "H265") == 0 || strcasecmp(name.c_str(), "HEVC") == 0)
    return NvrOnvifEncoding::kH265;
  if (strcasecmp(name.c_str(), "JPEG") == 0) return NvrOnvifEncoding::kJpeg;
  if (strcasecmp(name.c_str(), "MPEG4") == 0 || strcasecmp(name.c_str(), "MPV4-ES") == 0)
    return NvrOnvifEncoding::kMpeg4;
  return NvrOnvifEncoding::kUnknown;
}

double decimal(const std::string& t) {
  if (t.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return (end == t.c_str() || *end != '\0' || !(v >= 0) || v > 1e6) ? 0 : v;
}

// The encoder settings shared by both services' encoder configurations.
void read_encoder(pugi::xml_node enc, NvrOnvifProfile* p) {
  p->video_encoder_token = attribute(enc, "token");
  p->encoding_name = text(child(enc, kSchemaNs, "Encoding"));
  p->encoding = encoding_of(p->encoding_name);
  pugi::xml_node res = child(enc, kSchemaNs, "Resolution");
  p->width = static_cast<int>(integer(text(child(res, kSchemaNs, "Width"))));
  p->height = static_cast<int>(integer(text(child(res, kSchemaNs, "Height"))));
  pugi::xml_node rate = child(enc, kSchemaNs, "RateControl");
  p->frame_rate = decimal(text(child(rate, kSchemaNs, "FrameRateLimit")));
  p->bitrate_kbps = static_cast<int>(integer(text(child(rate, kSchemaNs, "BitrateLimit"))));
}

}  // namespace

int read_profiles(const Envelope& e, bool media2, NvrOnvifProfiles* out) {
  const char* ns = media2 ? kMedia2Ns : kMediaNs;
  pugi::xml_node r = child(e.body(), ns, "GetProfilesResponse");
  if (!r) return kOnvifMalformed;
  out->media2 = media2;
  for (pugi::xml_node n = child(r, ns, "Profiles"); n && out->profiles.size() < kMaxProfiles;
       n = next(n, ns, "Profiles")) {
    NvrOnvifProfile p;
    p.token = attribute(n, "token");
    p.fixed = boolean(attribute(n, "fixed"));
    p.name = text(child(n, ns, kSchemaNs, "Name"));
    if (media2) {
      pugi::xml_node cfg = child(n, kMedia2Ns, "Configurations");
      p.video_source_token =
          text(child(child(cfg, kMedia2Ns, "VideoSource"), kSchemaNs, kMedia2Ns, "SourceToken"));
      pugi::xml_node enc = child(cfg, kMedia2Ns, "VideoEncoder");
      if (enc) read_encoder(enc, &p);
    } else {
      p.video_source_token =
          text(child(child(n, kSchemaNs, "VideoSourceConfiguration"), kSchemaNs, "SourceToken"));
      pugi::xml_node enc = child(n, kSchemaNs, "VideoEncoderConfiguration");
      if (enc) read_encoder(enc, &p);
    }
    out->profiles.push_back(std::move(p));
  }
  return kOnvifOk;
}

int read_uri(const Envelope& e, bool media2, const char* response, NvrOnvifUri* out) {
  if (media2) {
    pugi::xml_node r = child(e.body(), kMedia2Ns, response);
    if (!r) return kOnvifMalformed;
    out->address.url = out->address.original = text(child(r, kMedia2Ns, "Uri"));
    return kOnvifOk;
  }
  pugi::xml_node mu = child(child(e.body(), kMediaNs, response), kMediaNs, "MediaUri");
  if (!mu) return kOnvifMalformed;
  out->address.url = out->address.original = text(child(mu, kSchemaNs, "Uri"));
  out->invalid_after_connect = boolean(text(child(mu, kSchemaNs, "InvalidAfterConnect")));
  out->invalid_after_reboot = boolean(text(child(mu, kSchemaNs, "InvalidAfterReboot")));
  out->timeout = text(child(mu, kSchemaNs, "Timeout"));
  return kOnvifOk;
}

}  // namespace onvif
}  // namespace nvrkit

namespace onvif = nvrkit::onvif;

namespace {

// The media service the call goes to: its address, and whether it is
// Media2. kOnvifOk, or the failure in `call`.
int pick_media(NvrOnvifDevice* device, NvrOnvifMedia media, NvrOnvifCall* call, std::string* address,
               bool* media2) {
  if (onvif::ensure_services(device, call) != kOnvifOk) return call->result;
  *media2 = media == NvrOnvifMedia::kMedia2 || (media == NvrOnvifMedia::kAuto && !device->media2_url.empty());
  *address = *media2 ? device->media2_url : device->media_url;
  if (address->empty())
    return onvif::fail(
        call, kOnvifNotOffered,
        *media2 ? "the camera offers no Media2 service" : "the camera offers no media service");
  return kOnvifOk;
}

std::string action(bool media2, const char* op) {
  return std::string(media2 ? "http://www.onvif.org/ver20/media/wsdl/"
                            : "http://www.onvif.org/ver10/media/wsdl/") +
         op;
}

int uri_call(NvrOnvifDevice* device, NvrOnvifMedia media, const char* op, const std::string& token,
             NvrOnvifTransport transport, bool stream, NvrOnvifUri* out) {
  *out = NvrOnvifUri();
  std::string address;
  bool media2 = false;
  if (pick_media(device, media, &out->call, &address, &media2) != kOnvifOk) return out->call.result;
  onvif::Url reached;
  if (!onvif::device_url(*device, &reached, &out->call)) return out->call.result;
  const std::string pfx = media2 ? "tr2" : "trt";
  const std::string tok =
      "<" + pfx + ":ProfileToken>" + onvif::xml_escape(token) + "</" + pfx + ":ProfileToken>";
  std::string body;
  if (media2) {
    const char* protocol = transport == NvrOnvifTransport::kRtspTcp    ? "RTSP"
                           : transport == NvrOnvifTransport::kRtspHttp ? "RtspOverHttp"
                                                                       : "RtspUnicast";
    body = std::string("<tr2:") + op + ">" +
           (stream ? std::string("<tr2:Protocol>") + protocol + "</tr2:Protocol>" : "") + tok +
           "</tr2:" + op + ">";
  } else {
    const char* protocol = transport == NvrOnvifTransport::kRtspTcp    ? "RTSP"
                           : transport == NvrOnvifTransport::kRtspHttp ? "HTTP"
                                                                       : "UDP";
    body =
        std::string("<trt:") + op + ">" +
        (stream
             ? std::string("<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>") +
                   protocol + "</tt:Protocol></tt:Transport></trt:StreamSetup>"
             : "") +
        tok + "</trt:" + op + ">";
  }
  onvif::Envelope env;
  const int rc =
      onvif::soap_call(device, address, action(media2, op), body, onvif::CallOptions(), &out->call, &env);
  if (rc != kOnvifOk) return rc;
  const std::string response = std::string(op) + "Response";
  if (onvif::read_uri(env, media2, response.c_str(), out) != kOnvifOk)
    return onvif::fail(&out->call, kOnvifMalformed, "the reply holds no " + response);
  if (out->address.url.empty()) return onvif::fail(&out->call, kOnvifMalformed, "the reply holds no URI");
  out->address = onvif::rewrite_address(out->address.url, reached, stream ? "stream" : "snapshot");
  return kOnvifOk;
}

}  // namespace

int nvrkit_onvif_get_profiles(NvrOnvifDevice* device, NvrOnvifMedia media, NvrOnvifProfiles* out) {
  *out = NvrOnvifProfiles();
  std::string address;
  bool media2 = false;
  if (pick_media(device, media, &out->call, &address, &media2) != kOnvifOk) return out->call.result;
  onvif::Envelope env;
  const std::string body =
      media2 ? "<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>" : "<trt:GetProfiles/>";
  const int rc = onvif::soap_call(device, address, action(media2, "GetProfiles"), body, onvif::CallOptions(),
                                  &out->call, &env);
  if (rc != kOnvifOk) return rc;
  if (onvif::read_profiles(env, media2, out) != kOnvifOk)
    return onvif::fail(&out->call, kOnvifMalformed, "the reply holds no GetProfilesResponse");
  return kOnvifOk;
}

int nvrkit_onvif_get_stream_uri(NvrOnvifDevice* device, NvrOnvifMedia media, const std::string& profile_token,
                                NvrOnvifTransport transport, NvrOnvifUri* out) {
  return uri_call(device, media, "GetStreamUri", profile_token, transport, true, out);
}

int nvrkit_onvif_get_snapshot_uri(NvrOnvifDevice* device, NvrOnvifMedia media,
                                  const std::string& profile_token, NvrOnvifUri* out) {
  return uri_call(device, media, "GetSnapshotUri", profile_token, NvrOnvifTransport::kRtspUdp, false, out);
}

int nvrkit_onvif_fetch_snapshot(NvrOnvifDevice* device, const std::string& uri, NvrOnvifSnapshot* out) {
  *out = NvrOnvifSnapshot();
  onvif::Url url;
  if (!onvif::parse_url(uri, &url))
    return onvif::fail(&out->call, kOnvifBadArgument,
                       "not an http or https URL: " + nvrkit::peer_text(uri.c_str()));
  NvrHttpExchangeRequest req;
  req.method = "GET";
  req.target = url.target.c_str();
  req.headers = "Host: " + onvif::host_field(url) + "\r\nAccept: image/*\r\n";
  req.host = url.connect_host.c_str();
  req.port = url.port;
  if (!device->user.empty()) {
    req.user = device->user.c_str();
    req.pass = device->password.c_str();
  }
  req.tls = url.tls ? &device->tls : nullptr;
  req.timeout = device->timeout > 0 ? device->timeout : 5;
  NvrHttpExchangeReply reply;
  nvrkit_http_exchange(req, &reply);
  out->call.exchange_result = reply.result;
  out->call.http_status = reply.status;
  if (reply.result == kHttpExchangeReplyTooLarge)
    return onvif::fail(&out->call, kOnvifReplyTooLarge, "the image passes the reply cap");
  if (reply.result != kHttpExchangeOk)
    return onvif::fail(&out->call, kOnvifTransportFailed,
                       "snapshot fetch failed (" + std::to_string(reply.result) + ")");
  if (reply.status == 401)
    return onvif::fail(&out->call, kOnvifNotAuthorized, "HTTP 401: credentials refused");
  if (reply.status != 200)
    return onvif::fail(&out->call, kOnvifHttpStatus, "HTTP status " + std::to_string(reply.status));
  for (const auto& f : reply.fields)
    if (strcasecmp(f.first.c_str(), "Content-Type") == 0)
      out->content_type = f.second.substr(0, kOnvifMaxText);
  out->image = std::move(reply.body);
  return kOnvifOk;
}
