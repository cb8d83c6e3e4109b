// The camera simulator's ONVIF services, called with exact SOAP requests
// through the library's exchange call: what each service answers, and the
// checks a camera makes (WS-Security, its clock window, replayed nonces,
// HTTP Digest in Digest-only mode, subscriptions that expire).
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/http_exchange.h"
#include "simulator.h"
#include "simulator_xml.h"

namespace {

using nvrctl::CameraSimulator;
using nvrctl::OnvifAuth;
using nvrctl::OnvifOptions;

const char* const kSoap = nvrctl::kNsSoap;
const char* const kTds = nvrctl::kNsTds;
const char* const kTrt = nvrctl::kNsTrt;
const char* const kTr2 = nvrctl::kNsTr2;
const char* const kTt = nvrctl::kNsTt;
const char* const kTev = nvrctl::kNsTev;
const char* const kWsnt = nvrctl::kNsWsnt;
const char* const kWsa = nvrctl::kNsWsa10;

const char* const kUser = "admin";
const char* const kPassword = "s3cret-pass";

double utc_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string base64(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

// A fresh 16-byte nonce for each request.
std::string fresh_nonce() {
  static int counter = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "nonce-%010d", ++counter);
  return std::string(buf, 16);
}

struct Token {
  std::string user = kUser;
  std::string password = kPassword;
  std::string nonce = fresh_nonce();
  std::string created = nvrctl::xsd_time(utc_now());
  std::string type =
      "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
  // The digest sent; empty: the right one for the fields above.
  std::string digest;
};

// A UsernameToken header as a client writes it, with its own prefixes.
std::string security_header(const Token& t) {
  const std::string digest =
      t.digest.empty() ? nvrctl::ws_password_digest(t.nonce, t.created, t.password) : t.digest;
  return "<o:Security "
         "xmlns:o=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
         " xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<o:UsernameToken><o:Username>" +
         t.user + "</o:Username><o:Password" + (t.type.empty() ? "" : " Type=\"" + t.type + "\"") + ">" +
         digest + "</o:Password><o:Nonce>" + base64(t.nonce) + "</o:Nonce><u:Created>" + t.created +
         "</u:Created></o:UsernameToken></o:Security>";
}

std::string envelope(const std::string& header, const std::string& body) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" +
         header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

struct Call {
  int result = -100;
  int status = 0;
  std::string body;
  std::string content_type;
  pugi::xml_document doc;
  pugi::xml_node body_child;  // the first element in the reply's Body

  // The fault's code and subcode values ("env:Sender ter:NotAuthorized"), empty when no fault.
  std::string fault() const {
    pugi::xml_node code = nvrctl::xml_child(nvrctl::xml_child(body_child, kSoap, "Code"), kSoap, "Value");
    if (!nvrctl::xml_is(body_child, kSoap, "Fault")) return "";
    pugi::xml_node sub = nvrctl::xml_child(
        nvrctl::xml_child(nvrctl::xml_child(body_child, kSoap, "Code"), kSoap, "Subcode"), kSoap, "Value");
    return std::string(code.text().get()) + " " + sub.text().get();
  }
};

// POSTs `soap` to the camera; with `user` also the HTTP credentials.
void post(int port, const std::string& path, const std::string& soap, Call* call, const char* user = nullptr,
          const char* pass = nullptr, int timeout = 10) {
  NvrHttpExchangeRequest request;
  request.method = "POST";
  request.target = path.c_str();
  request.port = port;
  request.headers =
      "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n";
  request.body = soap;
  request.user = user;
  request.pass = pass;
  request.timeout = timeout;
  NvrHttpExchangeReply reply;
  call->result = nvrkit_http_exchange(request, &reply);
  call->status = reply.status;
  call->body = reply.body;
  for (const auto& f : reply.fields)
    if (f.first == "Content-Type") call->content_type = f.second;
  call->doc.load_buffer(call->body.data(), call->body.size());
  call->body_child = nvrctl::xml_child(call->doc.document_element(), kSoap, "Body").first_child();
}

std::string text(pugi::xml_node node, std::initializer_list<std::pair<const char*, const char*>> path) {
  for (const auto& step : path) node = nvrctl::xml_child(node, step.first, step.second);
  return node.text().get();
}

class OnvifSim : public testing::Test {
 protected:
  void start(OnvifOptions options = {}, nvrctl::DigestMode digest = nvrctl::DigestMode::kOff) {
    camera_.set_onvif(options);
    if (digest != nvrctl::DigestMode::kOff) camera_.set_digest(digest, false);
    ASSERT_TRUE(camera_.start());
  }
  // A call with a right token unless `header` says otherwise.
  void call(const std::string& path, const std::string& body, Call* c) {
    post(camera_.port(), path, envelope(security_header(Token()), body), c);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(camera_.port()); }

  CameraSimulator camera_{kUser, kPassword, nvrctl::CameraIdentity{"HIKVISION", "DS-2CD2143", "5.7.1"}};
};

TEST_F(OnvifSim, DeviceServiceAnswersWithTheCamerasIdentityAndReachedHost) {
  start();
  Call info;
  call("/onvif/device_service", "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
       &info);
  ASSERT_EQ(200, info.status) << info.body;
  EXPECT_NE(std::string::npos, info.content_type.find("application/soap+xml")) << info.content_type;
  EXPECT_EQ("HIKVISION", text(info.body_child, {{kTds, "Manufacturer"}}));
  EXPECT_EQ("DS-2CD2143", text(info.body_child, {{kTds, "Model"}}));
  EXPECT_EQ("5.7.1", text(info.body_child, {{kTds, "FirmwareVersion"}}));
  EXPECT_FALSE(text(info.body_child, {{kTds, "SerialNumber"}}).empty());

  Call services;
  call("/onvif/device_service",
       "<tds:GetServices xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><tds:IncludeCapability>true"
       "</tds:IncludeCapability></tds:GetServices>",
       &services);
  ASSERT_EQ(200, services.status) << services.body;
  std::vector<std::pair<std::string, std::string>> found;
  bool capabilities = false;
  for (pugi::xml_node s = services.body_child.first_child(); s; s = s.next_sibling()) {
    found.emplace_back(text(s, {{kTds, "Namespace"}}), text(s, {{kTds, "XAddr"}}));
    capabilities = capabilities || nvrctl::xml_child(s, kTds, "Capabilities");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{kTds, base() + "/onvif/device_service"},
                                                                     {kTrt, base() + "/onvif/media_service"},
                                                                     {kTr2, base() + "/onvif/media2_service"},
                                                                     {kTev, base() + "/onvif/event_service"}};
  EXPECT_EQ(expected, found) << services.body;
  EXPECT_TRUE(capabilities);

  Call caps;
  call("/onvif/device_service", "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", &caps);
  ASSERT_EQ(200, caps.status) << caps.body;
  pugi::xml_node c = nvrctl::xml_child(caps.body_child, kTds, "Capabilities");
  EXPECT_EQ(base() + "/onvif/media_service", text(c, {{kTt, "Media"}, {kTt, "XAddr"}}));
  EXPECT_EQ(base() + "/onvif/event_service", text(c, {{kTt, "Events"}, {kTt, "XAddr"}}));

  Call scopes;
  call("/onvif/device_service", "<GetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", &scopes);
  ASSERT_EQ(200, scopes.status) << scopes.body;
  EXPECT_NE(std::string::npos, scopes.body.find("onvif://www.onvif.org/name/HIKVISION"));
  EXPECT_NE(std::string::npos, scopes.body.find("onvif://www.onvif.org/hardware/DS-2CD2143"));

  Call nics;
  call("/onvif/device_service", "<GetNetworkInterfaces xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
       &nics);
  ASSERT_EQ(200, nics.status) << nics.body;
  pugi::xml_node nic = nvrctl::xml_child(nics.body_child, kTds, "NetworkInterfaces");
  EXPECT_EQ("127.0.0.1", text(nic, {{kTt, "IPv4"}, {kTt, "Config"}, {kTt, "Manual"}, {kTt, "Address"}}));
  EXPECT_EQ("true", text(nic, {{kTt, "Enabled"}}));

  Call unknown;
  call("/onvif/device_service", "<SystemReboot xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", &unknown);
  EXPECT_EQ(500, unknown.status);
  EXPECT_EQ("env:Receiver ter:ActionNotSupported", unknown.fault());
}

// The profiles each media service lists: ver10 has no H.265, so the HEVC
// profile is Media2's alone.
TEST_F(OnvifSim, MediaServicesListTheirProfiles) {
  start();
  struct Row {
    const char* path;
    const char* body;
    const char* ns;
    std::vector<std::string> expected;  // token encoding WxH fps kbps source
  };
  const Row rows[] = {
      {"/onvif/media_service",
       "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>",
       kTrt,
       {"Profile_1 H264 1920x1080 25 4096 VideoSource_1", "Profile_2 JPEG 640x360 10 1024 VideoSource_1"}},
      {"/onvif/media2_service",
       "<GetProfiles xmlns=\"http://www.onvif.org/ver20/media/wsdl\"><Type>All</Type></GetProfiles>",
       kTr2,
       {"Profile_1 H264 1920x1080 25 4096 VideoSource_1", "Profile_2 JPEG 640x360 10 1024 VideoSource_1",
        "Profile_3 H265 2560x1440 20 6144 VideoSource_1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Call c;
    call(row.path, row.body, &c);
    ASSERT_EQ(200, c.status) << c.body;
    std::vector<std::string> got;
    for (pugi::xml_node p = c.body_child.first_child(); p; p = p.next_sibling()) {
      const bool v20 = row.ns == kTr2;
      pugi::xml_node configs = v20 ? nvrctl::xml_child(p, kTr2, "Configurations") : p;
      pugi::xml_node enc =
          nvrctl::xml_child(configs, v20 ? kTr2 : kTt, v20 ? "VideoEncoder" : "VideoEncoderConfiguration");
      pugi::xml_node src =
          nvrctl::xml_child(configs, v20 ? kTr2 : kTt, v20 ? "VideoSource" : "VideoSourceConfiguration");
      got.push_back(std::string(p.attribute("token").value()) + " " + text(enc, {{kTt, "Encoding"}}) + " " +
                    text(enc, {{kTt, "Resolution"}, {kTt, "Width"}}) + "x" +
                    text(enc, {{kTt, "Resolution"}, {kTt, "Height"}}) + " " +
                    text(enc, {{kTt, "RateControl"}, {kTt, "FrameRateLimit"}}) + " " +
                    text(enc, {{kTt, "RateControl"}, {kTt, "BitrateLimit"}}) + " " +
                    text(src, {{kTt, "SourceToken"}}));
    }
    EXPECT_EQ(row.expected, got) << c.body;
  }
}

TEST_F(OnvifSim, StreamAndSnapshotAddressesPerProtocol) {
  start();
  const std::string v10 =
      "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><StreamSetup><Stream "
      "xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream><Transport "
      "xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>%s</Protocol></Transport></StreamSetup>"
      "<ProfileToken>%s</ProfileToken></GetStreamUri>";
  const std::string v20 =
      "<GetStreamUri xmlns=\"http://www.onvif.org/ver20/media/wsdl\"><Protocol>%s</Protocol>"
      "<ProfileToken>%s</ProfileToken></GetStreamUri>";
  struct Row {
    bool ver20;
    const char* protocol;
    const char* profile;
    std::string uri;    // empty: a fault
    const char* fault;  // when uri is empty
  };
  const Row rows[] = {
      {false, "RTSP", "Profile_1", "rtsp://127.0.0.1:554/stream/Profile_1", nullptr},
      {false, "UDP", "Profile_2", "rtsp://127.0.0.1:554/stream/Profile_2", nullptr},
      {false, "HTTP", "Profile_1", base() + "/onvif/rtsp-over-http/Profile_1", nullptr},
      {false, "RTSP", "Profile_3", "", "env:Sender ter:InvalidArgVal"},  // Media2's alone
      {false, "RTSP", "NoSuchProfile", "", "env:Sender ter:InvalidArgVal"},
      {true, "RtspUnicast", "Profile_3", "rtsp://127.0.0.1:554/stream/Profile_3", nullptr},
      {true, "RTSP", "Profile_1", "rtsp://127.0.0.1:554/stream/Profile_1", nullptr},
      {true, "RtspOverHttp", "Profile_1", base() + "/onvif/rtsp-over-http/Profile_1", nullptr},
      {true, "RtspMulticast", "Profile_1", "", "env:Sender ter:InvalidArgVal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.protocol) + " " + row.profile + (row.ver20 ? " media2" : " media"));
    char body[1024];
    std::snprintf(body, sizeof body, (row.ver20 ? v20 : v10).c_str(), row.protocol, row.profile);
    Call c;
    call(row.ver20 ? "/onvif/media2_service" : "/onvif/media_service", body, &c);
    if (row.uri.empty()) {
      EXPECT_EQ(400, c.status) << c.body;
      EXPECT_EQ(row.fault, c.fault());
      continue;
    }
    ASSERT_EQ(200, c.status) << c.body;
    EXPECT_EQ(row.uri, row.ver20 ? text(c.body_child, {{kTr2, "Uri"}})
                                 : text(c.body_child, {{kTrt, "MediaUri"}, {kTt, "Uri"}}));
  }

  for (bool ver20 : {false, true}) {
    Call c;
    call(ver20 ? "/onvif/media2_service" : "/onvif/media_service",
         std::string("<GetSnapshotUri xmlns=\"") + (ver20 ? kTr2 : kTrt) +
             "\"><ProfileToken>Profile_1</ProfileToken></GetSnapshotUri>",
         &c);
    ASSERT_EQ(200, c.status) << c.body;
    EXPECT_EQ(
        base() + "/onvif/snapshot.jpg?profile=Profile_1",
        ver20 ? text(c.body_child, {{kTr2, "Uri"}}) : text(c.body_child, {{kTrt, "MediaUri"}, {kTt, "Uri"}}));
  }
}

// The snapshot is a JPEG that libjpeg decodes, behind the HTTP login.
TEST_F(OnvifSim, SnapshotIsARealJpegBehindTheLogin) {
  start();
  NvrHttpExchangeRequest request;
  request.target = "/onvif/snapshot.jpg?profile=Profile_1";
  request.port = camera_.port();
  request.headers = "Host: 127.0.0.1\r\n";
  NvrHttpExchangeReply refused;
  ASSERT_EQ(kHttpExchangeOk, nvrkit_http_exchange(request, &refused));
  EXPECT_EQ(401, refused.status);

  request.user = kUser;
  request.pass = kPassword;
  NvrHttpExchangeReply reply;
  ASSERT_EQ(kHttpExchangeOk, nvrkit_http_exchange(request, &reply));
  ASSERT_EQ(200, reply.status);
  EXPECT_EQ(camera_.onvif()->snapshot_jpeg(), reply.body);
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(reply.body.data()), reply.body.size());
  ASSERT_EQ(JPEG_HEADER_OK, jpeg_read_header(&cinfo, TRUE));
  jpeg_start_decompress(&cinfo);
  EXPECT_EQ(320u, cinfo.output_width);
  EXPECT_EQ(240u, cinfo.output_height);
  std::vector<unsigned char> row(cinfo.output_width * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  EXPECT_TRUE(jpeg_finish_decompress(&cinfo));
  EXPECT_EQ(0, jerr.num_warnings) << "a cut or corrupt JPEG";
  jpeg_destroy_decompress(&cinfo);
}

// Each refused token gets its fault; the right token passes. Every row is
// one exact request.
TEST_F(OnvifSim, UsernameTokenChecks) {
  start();
  const std::string info = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
  struct Row {
    const char* name;
    Token token;
    bool send_token;
    const char* fault;  // null: accepted
  };
  auto with = [](auto edit) {
    Token t;
    edit(t);
    return t;
  };
  const double now = utc_now();
  const std::vector<Row> rows = {
      {"right", Token(), true, nullptr},
      {"no token", Token(), false, "env:Sender ter:NotAuthorized"},
      {"wrong password", with([](Token& t) { t.password = "guess"; }), true, "env:Sender ter:NotAuthorized"},
      {"wrong user", with([](Token& t) { t.user = "intruder"; }), true, "env:Sender ter:NotAuthorized"},
      {"digest of another nonce",
       with([](Token& t) { t.digest = nvrctl::ws_password_digest("other", t.created, kPassword); }), true,
       "env:Sender ter:NotAuthorized"},
      {"plain-text password", with([](Token& t) {
         t.type =
             "http://docs.oasis-open.org/wss/2004/01/"
             "oasis-200401-wss-username-token-profile-1.0#PasswordText";
         t.digest = kPassword;
       }),
       true, "env:Sender ter:NotAuthorized"},
      {"password without a Type (plain text by default)", with([](Token& t) { t.type = ""; }), true,
       "env:Sender ter:NotAuthorized"},
      {"created 4 s ahead", with([&](Token& t) { t.created = nvrctl::xsd_time(now + 4); }), true, nullptr},
      {"created with milliseconds",
       with([&](Token& t) { t.created = nvrctl::xsd_time(now).substr(0, 19) + ".250Z"; }), true, nullptr},
      {"created 8 s ahead", with([&](Token& t) { t.created = nvrctl::xsd_time(now + 8); }), true,
       "env:Sender wsse:MessageExpired"},
      {"created 8 s behind", with([&](Token& t) { t.created = nvrctl::xsd_time(now - 8); }), true,
       "env:Sender wsse:MessageExpired"},
      {"created an hour behind in another zone",
       with([&](Token& t) { t.created = nvrctl::xsd_time(now).substr(0, 19) + "+01:00"; }), true,
       "env:Sender wsse:MessageExpired"},
      {"created without a zone", with([&](Token& t) { t.created = nvrctl::xsd_time(now).substr(0, 19); }),
       true, "env:Sender ter:NotAuthorized"},
  };
  int refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Call c;
    post(camera_.port(), "/onvif/device_service",
         envelope(row.send_token ? security_header(row.token) : "", info), &c);
    if (!row.fault) {
      EXPECT_EQ(200, c.status) << c.body;
      EXPECT_EQ("HIKVISION", text(c.body_child, {{kTds, "Manufacturer"}}));
      continue;
    }
    ++refused;
    EXPECT_EQ(400, c.status) << c.body;
    EXPECT_EQ(row.fault, c.fault()) << c.body;
    EXPECT_EQ(std::string::npos, c.body.find("HIKVISION"));
  }
  EXPECT_EQ(refused, camera_.onvif()->security_refusals());

  // GetSystemDateAndTime needs nothing: it is how a client learns the clock.
  Call time;
  post(camera_.port(), "/onvif/device_service",
       envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), &time);
  EXPECT_EQ(200, time.status) << time.body;
}

TEST_F(OnvifSim, ReplayedNonceIsRefused) {
  start();
  const std::string request = envelope(
      security_header(Token()), "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  Call first, again;
  post(camera_.port(), "/onvif/device_service", request, &first);
  EXPECT_EQ(200, first.status) << first.body;
  // The very same bytes, within the Created window: a captured request replayed.
  post(camera_.port(), "/onvif/device_service", request, &again);
  EXPECT_EQ(400, again.status) << again.body;
  EXPECT_EQ("env:Sender ter:NotAuthorized", again.fault());
}

// A camera an hour ahead: it says so, and takes a Created only on its own clock.
TEST_F(OnvifSim, ClockOffsetIsReportedAndEnforced) {
  OnvifOptions options;
  options.clock_offset = 3600;
  start(options);
  Call time;
  post(camera_.port(), "/onvif/device_service",
       envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), &time);
  ASSERT_EQ(200, time.status) << time.body;
  pugi::xml_node utc =
      nvrctl::xml_child(nvrctl::xml_child(time.body_child, kTds, "SystemDateAndTime"), kTt, "UTCDateTime");
  char reported[32];
  std::snprintf(reported, sizeof reported, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                std::atoi(text(utc, {{kTt, "Date"}, {kTt, "Year"}}).c_str()),
                std::atoi(text(utc, {{kTt, "Date"}, {kTt, "Month"}}).c_str()),
                std::atoi(text(utc, {{kTt, "Date"}, {kTt, "Day"}}).c_str()),
                std::atoi(text(utc, {{kTt, "Time"}, {kTt, "Hour"}}).c_str()),
                std::atoi(text(utc, {{kTt, "Time"}, {kTt, "Minute"}}).c_str()),
                std::atoi(text(utc, {{kTt, "Time"}, {kTt, "Second"}}).c_str()));
  double camera = 0;
  ASSERT_TRUE(nvrctl::parse_xsd_time(reported, &camera)) << reported;
  EXPECT_NEAR(utc_now() + 3600, camera, 3);

  const std::string info = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
  Call ours, theirs;
  post(camera_.port(), "/onvif/device_service", envelope(security_header(Token()), info), &ours);
  EXPECT_EQ("env:Sender wsse:MessageExpired", ours.fault()) << ours.body;
  Token t;
  t.created = nvrctl::xsd_time(utc_now() + 3600);
  post(camera_.port(), "/onvif/device_service", envelope(security_header(t), info), &theirs);
  EXPECT_EQ(200, theirs.status) << theirs.body;
}

// Digest-only: the HTTP layer asks, a token is neither needed nor enough.
TEST_F(OnvifSim, DigestOnlyModeAsksTheHttpLayer) {
  OnvifOptions options;
  options.auth = OnvifAuth::kHttp;
  start(options, nvrctl::DigestMode::kSha256);
  const std::string info =
      envelope("", "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  Call bare, token_only, wrong, right, time;
  post(camera_.port(), "/onvif/device_service", info, &bare);
  EXPECT_EQ(401, bare.status);
  post(camera_.port(), "/onvif/device_service",
       envelope(security_header(Token()),
                "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
       &token_only);
  EXPECT_EQ(401, token_only.status);
  post(camera_.port(), "/onvif/device_service", info, &wrong, kUser, "guess");
  EXPECT_EQ(401, wrong.status);
  post(camera_.port(), "/onvif/device_service", info, &right, kUser, kPassword);
  EXPECT_EQ(200, right.status) << right.body;
  EXPECT_EQ("HIKVISION", text(right.body_child, {{kTds, "Manufacturer"}}));
  post(camera_.port(), "/onvif/device_service",
       envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), &time);
  EXPECT_EQ(200, time.status);
}

TEST(OnvifSimBoth, BothLayersMustPass) {
  CameraSimulator camera(kUser, kPassword);
  OnvifOptions options;
  options.auth = OnvifAuth::kBoth;
  camera.set_onvif(options);
  camera.set_digest(nvrctl::DigestMode::kMd5, false);
  ASSERT_TRUE(camera.start());
  const std::string body = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
  Call http_only, token_only, both;
  post(camera.port(), "/onvif/device_service", envelope("", body), &http_only, kUser, kPassword);
  EXPECT_EQ("env:Sender ter:NotAuthorized", http_only.fault()) << http_only.body;
  post(camera.port(), "/onvif/device_service", envelope(security_header(Token()), body), &token_only);
  EXPECT_EQ(401, token_only.status);
  post(camera.port(), "/onvif/device_service", envelope(security_header(Token()), body), &both, kUser,
       kPassword);
  EXPECT_EQ(200, both.status) << both.body;
}

// --- events ---

struct Message {
  std::string topic, operation, key, value;
};

std::vector<Message> messages(const Call& c) {
  std::vector<Message> out;
  for (pugi::xml_node n = c.body_child.first_child(); n; n = n.next_sibling()) {
    if (!nvrctl::xml_is(n, kWsnt, "NotificationMessage")) continue;
    pugi::xml_node m = nvrctl::xml_child(nvrctl::xml_child(n, kWsnt, "Message"), kTt, "Message");
    pugi::xml_node item = nvrctl::xml_child(nvrctl::xml_child(m, kTt, "Data"), kTt, "SimpleItem");
    out.push_back({text(n, {{kWsnt, "Topic"}}), m.attribute("PropertyOperation").value(),
                   item.attribute("Name").value(), item.attribute("Value").value()});
  }
  return out;
}

std::string pull_body(const char* timeout, int limit) {
  return std::string("<PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\"><Timeout>") + timeout +
         "</Timeout><MessageLimit>" + std::to_string(limit) + "</MessageLimit></PullMessages>";
}

class OnvifSimEvents : public OnvifSim {
 protected:
  // Creates a subscription; its path in *path and its termination time.
  void subscribe(const char* term, std::string* path, double* termination = nullptr) {
    Call c;
    call("/onvif/event_service",
         std::string("<CreatePullPointSubscription xmlns=\"http://www.onvif.org/ver10/events/wsdl\">") +
             "<InitialTerminationTime>" + term + "</InitialTerminationTime></CreatePullPointSubscription>",
         &c);
    ASSERT_EQ(200, c.status) << c.body;
    const std::string address = text(c.body_child, {{kTev, "SubscriptionReference"}, {kWsa, "Address"}});
    ASSERT_EQ(0u, address.find(base() + "/onvif/subscription/")) << address;
    *path = address.substr(base().size());
    double current = 0, end = 0;
    ASSERT_TRUE(nvrctl::parse_xsd_time(text(c.body_child, {{kWsnt, "CurrentTime"}}), &current)) << c.body;
    ASSERT_TRUE(nvrctl::parse_xsd_time(text(c.body_child, {{kWsnt, "TerminationTime"}}), &end)) << c.body;
    if (termination) *termination = end - current;
  }
};

TEST_F(OnvifSimEvents, PropertiesNameTheMotionTopics) {
  start();
  Call c;
  call("/onvif/event_service", "<GetEventProperties xmlns=\"http://www.onvif.org/ver10/events/wsdl\"/>", &c);
  ASSERT_EQ(200, c.status) << c.body;
  pugi::xml_node set = nvrctl::xml_child(c.body_child, "http://docs.oasis-open.org/wsn/t-1", "TopicSet");
  pugi::xml_node rule = nvrctl::xml_child(set, "http://www.onvif.org/ver10/topics", "RuleEngine");
  EXPECT_TRUE(rule.child("CellMotionDetector").child("Motion")) << c.body;
  EXPECT_TRUE(
      nvrctl::xml_child(set, "http://www.onvif.org/ver10/topics", "VideoSource").child("MotionAlarm"));
}

// A subscription starts with the current state; motion raised while a pull
// waits ends that pull with both topics; MessageLimit splits a batch.
TEST_F(OnvifSimEvents, MotionArrivesInTheWaitingPull) {
  start();
  std::string path;
  double term = 0;
  subscribe("PT60S", &path, &term);
  EXPECT_NEAR(60, term, 1);
  Call first;
  call(path, pull_body("PT5S", 10), &first);
  ASSERT_EQ(200, first.status) << first.body;
  std::vector<Message> got = messages(first);
  ASSERT_EQ(2u, got.size()) << first.body;
  EXPECT_EQ("tns1:RuleEngine/CellMotionDetector/Motion", got[0].topic);
  EXPECT_EQ("Initialized", got[0].operation);
  EXPECT_EQ("IsMotion", got[0].key);
  EXPECT_EQ("false", got[0].value);
  EXPECT_EQ("tns1:VideoSource/MotionAlarm", got[1].topic);
  EXPECT_EQ("State", got[1].key);

  // The pull waits (nothing queued) until motion is raised 300 ms later.
  std::thread raise([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    camera_.onvif()->set_motion(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  Call on;
  call(path, pull_body("PT20S", 1), &on);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  raise.join();
  ASSERT_EQ(200, on.status) << on.body;
  got = messages(on);
  ASSERT_EQ(1u, got.size()) << on.body;  // MessageLimit 1
  EXPECT_EQ("Changed", got[0].operation);
  EXPECT_EQ("true", got[0].value);
  EXPECT_GE(waited, 0.25) << "the pull answered before motion was raised";
  EXPECT_LT(waited, 15) << "the pull waited out its Timeout: the raise did not wake it";
  Call rest;
  call(path, pull_body("PT1S", 10), &rest);
  got = messages(rest);
  ASSERT_EQ(1u, got.size()) << rest.body;
  EXPECT_EQ("tns1:VideoSource/MotionAlarm", got[0].topic);
  EXPECT_EQ("true", got[0].value);
}

// Nothing to say: the pull holds its Timeout (bounded by the camera's own
// bound) and answers empty.
TEST_F(OnvifSimEvents, EmptyPullHoldsItsTimeoutWithinTheCamerasBound) {
  OnvifOptions options;
  options.max_pull_wait_ms = 1500;
  start(options);
  std::string path;
  subscribe("PT60S", &path);
  Call drain;
  call(path, pull_body("PT1S", 10), &drain);
  struct Row {
    const char* timeout;
    double at_least;
  };
  for (const Row& row : {Row{"PT0.6S", 0.55}, Row{"PT1M", 1.45}}) {
    SCOPED_TRACE(row.timeout);
    const auto t0 = std::chrono::steady_clock::now();
    Call c;
    call(path, pull_body(row.timeout, 10), &c);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(200, c.status) << c.body;
    EXPECT_TRUE(messages(c).empty()) << c.body;
    EXPECT_GE(waited, row.at_least);
    EXPECT_LT(waited, 30) << "the camera's bound did not hold";
  }
  Call bad;
  call(path, pull_body("soon", 10), &bad);
  EXPECT_EQ("env:Sender ter:InvalidArgVal", bad.fault());
}

// A subscription ends at its termination time; Renew moves it, Unsubscribe ends it.
TEST_F(OnvifSimEvents, SubscriptionsExpireUnlessRenewed) {
  start();
  std::string expiring, renewed;
  subscribe("PT2S", &expiring);
  subscribe("PT2S", &renewed);
  const std::string renew =
      "<Renew xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><TerminationTime>PT2S"
      "</TerminationTime></Renew>";
  // Renewed at half of each 2 s term for seven seconds: it outlives three
  // terms, the other ends after its first. Half a term leaves a loaded
  // machine a second for each round trip.
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Call r;
    call(renewed, renew, &r);
    ASSERT_EQ(200, r.status) << r.body;
    double end = 0, current = 0;
    ASSERT_TRUE(nvrctl::parse_xsd_time(text(r.body_child, {{kWsnt, "TerminationTime"}}), &end));
    ASSERT_TRUE(nvrctl::parse_xsd_time(text(r.body_child, {{kWsnt, "CurrentTime"}}), &current));
    EXPECT_NEAR(2, end - current, 1);
  }
  Call gone;
  call(expiring, pull_body("PT1S", 10), &gone);
  EXPECT_EQ(400, gone.status) << gone.body;
  EXPECT_EQ("env:Sender wsrf-rw:ResourceUnknownFault", gone.fault());
  Call alive;
  call(renewed, pull_body("PT0S", 10), &alive);
  EXPECT_EQ(200, alive.status) << alive.body;
  EXPECT_EQ(1, camera_.onvif()->subscriptions());

  // A pull that waits past the subscription's end answers at that end, with the fault.
  std::string short_lived;
  subscribe("PT1S", &short_lived);
  Call drain;
  call(short_lived, pull_body("PT0S", 10), &drain);
  const auto t0 = std::chrono::steady_clock::now();
  Call late;
  call(short_lived, pull_body("PT30S", 10), &late);
  EXPECT_EQ("env:Sender wsrf-rw:ResourceUnknownFault", late.fault()) << late.body;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20);

  Call unsub, after;
  call(renewed, "<Unsubscribe xmlns=\"http://docs.oasis-open.org/wsn/b-2\"/>", &unsub);
  EXPECT_EQ(200, unsub.status) << unsub.body;
  call(renewed, pull_body("PT0S", 10), &after);
  EXPECT_EQ("env:Sender wsrf-rw:ResourceUnknownFault", after.fault());
  Call never;
  call("/onvif/subscription/999", pull_body("PT0S", 10), &never);
  EXPECT_EQ("env:Sender wsrf-rw:ResourceUnknownFault", never.fault());
  EXPECT_EQ(0, camera_.onvif()->subscriptions());
}

// The subscription count is bounded: past it, a create is refused.
TEST_F(OnvifSimEvents, SubscriptionsAreBounded) {
  start();
  std::string path;
  for (int i = 0; i < nvrctl::OnvifService::kMaxSubscriptions; ++i) subscribe("PT60S", &path);
  Call c;
  call("/onvif/event_service",
       "<CreatePullPointSubscription xmlns=\"http://www.onvif.org/ver10/events/wsdl\"/>", &c);
  EXPECT_EQ("env:Receiver ter:TooManySubscriptions", c.fault()) << c.body;
}

// --motion-every: the camera turns motion on and off by itself.
TEST_F(OnvifSimEvents, MotionEveryTogglesOnItsOwn) {
  OnvifOptions options;
  options.motion_every = 0.3;
  start(options);
  std::string path;
  subscribe("PT60S", &path);
  std::vector<std::string> states;
  for (int i = 0; i < 20 && states.size() < 6; ++i) {
    Call c;
    call(path, pull_body("PT5S", 10), &c);
    ASSERT_EQ(200, c.status) << c.body;
    for (const Message& m : messages(c))
      if (m.topic == "tns1:RuleEngine/CellMotionDetector/Motion")
        states.push_back(m.operation + "=" + m.value);
  }
  const std::vector<std::string> expected = {"Initialized=false", "Changed=true",  "Changed=false",
                                             "Changed=true",      "Changed=false", "Changed=true"};
  EXPECT_EQ(expected, states);
}

// The camera's readings of xsd:dateTime and xsd:duration.
TEST(OnvifSimTime, ParsesTheForms) {
  struct Row {
    const char* text;
    bool ok;
    double seconds;
  };
  const Row times[] = {
      {"2026-12-31T21:00:00Z", true, 1798750800},
      {"2026-12-31T21:00:00.5Z", true, 1798750800.5},
      {"2026-12-31T22:00:00+01:00", true, 1798750800},
      {"2026-12-31T20:30:00-00:30", true, 1798750800},
      {"2026-12-31T21:00:00", false, 0},
      {"2026-12-31 21:00:00Z", false, 0},
      {"2026-13-31T21:00:00Z", false, 0},
      {"2026-12-31T21:00:00.Z", false, 0},
  };
  for (const Row& r : times) {
    double s = 0;
    EXPECT_EQ(r.ok, nvrctl::parse_xsd_time(r.text, &s)) << r.text;
    if (r.ok) {
      EXPECT_DOUBLE_EQ(r.seconds, s) << r.text;
    }
  }
  const Row durations[] = {
      {"PT60S", true, 60},   {"PT2M", true, 120}, {"PT1M30S", true, 90}, {"P1DT1H", true, 90000},
      {"PT0.5S", true, 0.5}, {"PT", false, 0},    {"P1Y", false, 0},     {"-PT5S", false, 0},
      {"PT5", false, 0},     {"60", false, 0},
  };
  for (const Row& r : durations) {
    double s = 0;
    EXPECT_EQ(r.ok, nvrctl::parse_xsd_duration(r.text, &s)) << r.text;
    if (r.ok) {
      EXPECT_DOUBLE_EQ(r.seconds, s) << r.text;
    }
  }
}

}  // namespace
