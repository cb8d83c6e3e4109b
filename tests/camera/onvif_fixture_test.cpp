// The ONVIF client against camera replies that nobody here wrote: the
// onvif npm package 0.8.1 ships replies captured from cameras under
// test/serverMockup/. A loopback peer serves each file for its SOAP
// action, as that package's own mock server does, and the table checks
// that the client reads the values each file holds.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "camera/onvif_peer.h"
#include "nvrkit/base64.h"
#include "nvrkit/onvif.h"
#include "support/npm_package.h"
#include "support/sandbox.h"

namespace {

// The package, installed by npm ci from the lockfile into the build tree.
std::string fixture_dir(std::string* why) {
  const std::string dir = nvrtest::npm_ci(ONVIF_FIXTURES_SOURCE_DIR, ONVIF_FIXTURES_BUILD_DIR, why);
  return dir.empty() ? dir : dir + "/node_modules/onvif-fixtures/test/serverMockup/";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string iso(double t) {
  const time_t s = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((t - static_cast<double>(s)) * 1000));
  return buf;
}

void replace_all(std::string* s, const std::string& from, const std::string& to) {
  for (std::size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

// The files are doT templates. The values the package's mock server fills
// in are filled in here; every conditional block is kept (both of
// PullMessages' random notifications, every scope) except the "it.bad"
// ones, which the mock server leaves out unless asked.
std::string render(std::string t, int port) {
  replace_all(&t, "{{=it.hostname}}", "127.0.0.1");
  replace_all(&t, "{{=it.port}}", std::to_string(port));
  replace_all(&t, "{{=it.pullPointUrl}}", "/onvif/pullpoint");
  const double now = static_cast<double>(time(nullptr));
  replace_all(&t, "{{=new Date().toISOString()}}", iso(now));
  replace_all(&t, "{{=new Date(Date.now()+5000).toISOString()}}", iso(now + 5));
  for (std::size_t at = t.find("{{?"); at != std::string::npos; at = t.find("{{?", at)) {
    const std::size_t end = t.find("}}", at);
    const std::string cond = t.substr(at + 3, end - at - 3);
    if (cond.empty()) {  // "{{?}}" closes a block
      t.erase(at, 5);
      continue;
    }
    if (cond.find("it.bad") != std::string::npos) {
      const std::size_t close = t.find("{{?}}", end);
      t.erase(at, close + 5 - at);
    } else {
      t.erase(at, end + 2 - at);
    }
  }
  return t;
}

// The peer: the action's last part names the file, with the service's
// prefix the package uses for some ("device.", "events.", "media.").
// Anything else gets Error.xml with status 500, as the mock server does.
// `edit`, when set, changes every reply before it is sent.
using Edit = std::function<std::string(std::string)>;
class FixturePeer {
 public:
  FixturePeer(const std::string& dir, std::vector<std::string> missing = {}, Edit edit = nullptr)
      : dir_(dir),
        missing_(std::move(missing)),
        edit_(std::move(edit)),
        peer_([this](const onvtest::Request& r) { return serve(r); }) {}
  std::string url() const { return peer_.url(); }
  int port() const { return peer_.port(); }

 private:
  onvtest::Reply serve(const onvtest::Request& r) {
    std::string op = r.action.substr(r.action.rfind('/') + 1);
    if (op.size() > 7 && op.compare(op.size() - 7, 7, "Request") == 0) op.resize(op.size() - 7);
    onvtest::Reply reply;
    for (const std::string& m : missing_)
      if (m == op) op.clear();
    for (const char* prefix : {"", "device.", "events.", "media."}) {
      const std::string body = op.empty() ? std::string() : read_file(dir_ + prefix + op + ".xml");
      if (!body.empty()) {
        reply.body = render(body, peer_.port());
        if (edit_) reply.body = edit_(reply.body);
        return reply;
      }
    }
    reply.status = 500;
    reply.body = read_file(dir_ + "Error.xml");
    if (edit_) reply.body = edit_(reply.body);
    return reply;
  }

  std::string dir_;
  std::vector<std::string> missing_;
  Edit edit_;
  onvtest::OnvifPeer peer_;
};

struct Row {
  const char* file;
  std::function<void(NvrOnvifDevice*, const FixturePeer&)> check;
  Edit edit = nullptr;  // a change to the capture that the row checks
};

// Binds the capture's undeclared "SOAP-ENV" prefix to SOAP 1.1's envelope.
std::string soap11(std::string body) {
  const std::size_t at = body.find("<SOAP-ENV:Envelope") + std::strlen("<SOAP-ENV:Envelope");
  return body.insert(at, " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"");
}

// Renames the capture's Body, so the envelope holds none.
std::string no_body(std::string body) {
  replace_all(&body, "SOAP-ENV:Body>", "SOAP-ENV:Corpus>");
  return body;
}

void expect_snapshot_refused(NvrOnvifDevice* d, int status) {
  NvrOnvifUri u;
  EXPECT_EQ(kOnvifMalformed, nvrkit_onvif_get_snapshot_uri(d, NvrOnvifMedia::kMedia1, "main", &u));
  EXPECT_EQ(status, u.call.http_status);
  EXPECT_EQ("", u.address.url);
}

const char kCaptureHost[] = "192.168.68.111";

const Row kRows[] = {
    {"GetSystemDateAndTime.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifDateTime t;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(d, &t)) << t.call.error;
       EXPECT_EQ(1419448477, t.camera_utc);  // 2014-12-24T19:14:37Z
       EXPECT_EQ("Manual", t.date_time_type);
       EXPECT_EQ("MoroccoStandardTime0", t.time_zone);
       EXPECT_EQ(t.camera_utc - t.local_utc, d->clock_offset);
       EXPECT_TRUE(d->clock_known);
     }},
    {"GetDeviceInformation.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifDeviceInfo i;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_device_information(d, &i)) << i.call.error;
       EXPECT_EQ("Mockup Manufacturer", i.manufacturer);
       EXPECT_EQ("Mockup Model", i.model);
       EXPECT_EQ("Mockup_15_14_13", i.firmware_version);
       EXPECT_EQ("00000000", i.serial_number);
       EXPECT_EQ("MOCKUP", i.hardware_id);
     }},
    {"GetServices.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifServices s;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_services(d, &s)) << s.call.error;
       EXPECT_FALSE(s.from_capabilities);
       ASSERT_EQ(6u, s.services.size());
       EXPECT_EQ("http://www.onvif.org/ver10/device/wsdl", s.services[0].ns);
       EXPECT_EQ(2, s.services[0].version_major);
       EXPECT_EQ(42, s.services[0].version_minor);
       EXPECT_EQ("http://www.onvif.org/ver20/imaging/wsdl", s.services[5].ns);
       EXPECT_EQ(30, s.services[5].version_minor);
       // The capture names the camera's own address: rewritten to the
       // host reached, its (default) port and path kept.
       EXPECT_TRUE(s.rewritten);
       EXPECT_EQ("http://" + std::string(kCaptureHost) + "/onvif/services", s.services[1].address.original);
       EXPECT_EQ("http://127.0.0.1/onvif/services", s.media_url);
       EXPECT_EQ("http://127.0.0.1/onvif/services", s.events_url);
       EXPECT_EQ("", s.media2_url);
       EXPECT_EQ(s.media_url, d->media_url);
     }},
    {"GetCapabilities.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifServices s;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_services(d, &s)) << s.call.error;
       EXPECT_TRUE(s.from_capabilities) << "GetServices is unknown to this peer";
       ASSERT_EQ(6u, s.services.size());  // Device, Events, Imaging, Media, PTZ, and DeviceIO in Extension
       EXPECT_EQ("http://www.onvif.org/ver10/deviceIO/wsdl", s.services[5].ns);
       EXPECT_EQ("http://127.0.0.1/onvif/services", s.media_url);
       const auto& events = s.services[1].capabilities;
       EXPECT_NE(events.end(),
                 std::find(events.begin(), events.end(),
                           std::make_pair(std::string("WSPullPointSupport"), std::string("true"))));
       const auto& media = s.services[3].capabilities;
       EXPECT_NE(media.end(), std::find(media.begin(), media.end(),
                                        std::make_pair(std::string("StreamingCapabilities.RTP_RTSP_TCP"),
                                                       std::string("true"))));
     }},
    {"GetScopes.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifScopes s;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_scopes(d, &s)) << s.call.error;
       ASSERT_EQ(7u, s.scopes.size());
       EXPECT_EQ(std::make_pair(std::string("onvif://www.onvif.org/Profile/Streaming"), std::string("Fixed")),
                 s.scopes[0]);
       EXPECT_EQ(
           std::make_pair(std::string("onvif://www.onvif.org/name/PREDATOR"), std::string("Configurable")),
           s.scopes[5]);
     }},
    {"device.GetNetworkInterfaces.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifNetworkInterfaces n;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_network_interfaces(d, &n)) << n.call.error;
       ASSERT_EQ(1u, n.interfaces.size());
       const NvrOnvifNetworkInterface& i = n.interfaces[0];
       EXPECT_EQ("eth0", i.token);
       EXPECT_TRUE(i.enabled);
       EXPECT_EQ("eth0", i.name);
       EXPECT_EQ("28:57:be:65:7d:d5", i.hw_address);
       EXPECT_EQ(1500, i.mtu);
       EXPECT_TRUE(i.ipv4_enabled);
       EXPECT_FALSE(i.ipv4_dhcp);
       EXPECT_EQ(std::vector<std::string>{"192.168.68.111/24"}, i.ipv4_addresses);
     }},
    {"GetProfiles.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifProfiles p;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_profiles(d, NvrOnvifMedia::kAuto, &p)) << p.call.error;
       EXPECT_FALSE(p.media2);
       ASSERT_EQ(1u, p.profiles.size());
       const NvrOnvifProfile& m = p.profiles[0];
       EXPECT_EQ("main", m.token);
       EXPECT_TRUE(m.fixed);
       EXPECT_EQ("main", m.name);
       EXPECT_EQ(NvrOnvifEncoding::kH264, m.encoding);
       EXPECT_EQ(1920, m.width);
       EXPECT_EQ(1080, m.height);
       EXPECT_EQ(5, m.frame_rate);
       EXPECT_EQ(1000, m.bitrate_kbps);
       EXPECT_EQ("vidsrc0", m.video_source_token);
       EXPECT_EQ("main", m.video_encoder_token);
     }},
    {"GetStreamUri.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifUri u;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_stream_uri(d, NvrOnvifMedia::kMedia1, "main",
                                                       NvrOnvifTransport::kRtspTcp, &u))
           << u.call.error;
       EXPECT_EQ("rtsp://192.168.68.111/h264main", u.address.original);
       EXPECT_EQ("rtsp://127.0.0.1/h264main", u.address.url);
       EXPECT_TRUE(u.address.rewritten);
       EXPECT_FALSE(u.invalid_after_connect);
       EXPECT_FALSE(u.invalid_after_reboot);
       EXPECT_EQ("PT0S", u.timeout);
     }},
    // GetSnapshotUri.xml, like Error.xml below, writes its envelope as
    // "SOAP-ENV" without declaring that prefix: an undeclared prefix at the
    // envelope's places is SOAP's, while the answer is read by its URI.
    {"GetSnapshotUri.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifUri u;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_snapshot_uri(d, NvrOnvifMedia::kMedia1, "main", &u))
           << u.call.error;
       EXPECT_EQ("http://" + std::string(kCaptureHost) +
                     "/onvif-cgi/jpg/image.cgi?resolution=800x600&compression=20&camera=1",
                 u.address.original);
       EXPECT_EQ("http://127.0.0.1/onvif-cgi/jpg/image.cgi?resolution=800x600&compression=20&camera=1",
                 u.address.url);
       EXPECT_TRUE(u.address.rewritten);
       EXPECT_FALSE(u.invalid_after_connect);
       EXPECT_EQ("PT0S", u.timeout);
     }},
    // The same capture with "SOAP-ENV" bound to SOAP 1.1's envelope: a
    // declared prefix is its URI's, and that is no SOAP 1.2 envelope.
    {"GetSnapshotUri.xml", [](NvrOnvifDevice* d, const FixturePeer&) { expect_snapshot_refused(d, 200); },
     soap11},
    // And with no Body.
    {"GetSnapshotUri.xml", [](NvrOnvifDevice* d, const FixturePeer&) { expect_snapshot_refused(d, 200); },
     no_body},
    {"GetEventProperties.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifEventProperties e;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_event_properties(d, &e)) << e.call.error;
       const std::vector<std::string> want = {
           "tns1:Device/Trigger/DigitalInput", "tns1:VideoSource/MotionAlarm",
           "tns1:Device/{http://www.axis.com/2009/event/topics}IO/Port",
           "tns1:VideoAnalytics/{http://www.axis.com/2009/event/topics}MotionDetection"};
       EXPECT_EQ(want, e.topics);
       EXPECT_EQ(2u, e.topic_expression_dialects.size());
       EXPECT_EQ(std::vector<std::string>{"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"},
                 e.message_content_filter_dialects);
     }},
    {"events.CreatePullPointSubscription.xml",
     [](NvrOnvifDevice* d, const FixturePeer& peer) {
       NvrOnvifSubscription s;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(d, 60, &s)) << s.call.error;
       EXPECT_EQ("http://127.0.0.1:" + std::to_string(peer.port()) + "/onvif/pullpoint", s.address.url);
       EXPECT_FALSE(s.address.rewritten);
       EXPECT_EQ(5, s.termination_time - s.current_time);
       EXPECT_EQ(s.termination_time - d->clock_offset, s.termination_local);
     }},
    {"PullMessages.xml",
     [](NvrOnvifDevice* d, const FixturePeer& peer) {
       NvrOnvifSubscription s;
       s.address.url = peer.url();
       NvrOnvifPull p;
       ASSERT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(d, &s, 1, 10, &p)) << p.call.error;
       EXPECT_EQ(946871913, p.current_time);      // 2000-01-03T03:58:33Z
       EXPECT_EQ(946872242, p.termination_time);  // 2000-01-03T04:04:02Z
       EXPECT_EQ(p.termination_time, s.termination_time);
       ASSERT_EQ(2u, p.messages.size());
       for (const NvrOnvifNotification& n : p.messages) {
         EXPECT_EQ("tns1:RuleEngine/CellMotionDetector/Motion", n.topic);
         EXPECT_EQ(NvrOnvifMotion::kOn, n.motion);
         ASSERT_EQ(3u, n.source.size());
         EXPECT_EQ(std::make_pair(std::string("VideoSourceConfigurationToken"), std::string("000")),
                   n.source[0]);
         EXPECT_EQ(std::make_pair(std::string("Rule"), std::string("000")), n.source[2]);
         EXPECT_GT(n.utc, 0);
       }
     }},
    {"Unsubscribe.xml",
     [](NvrOnvifDevice* d, const FixturePeer& peer) {
       NvrOnvifSubscription s;
       s.address.url = peer.url();
       NvrOnvifCall c;
       EXPECT_EQ(kOnvifOk, nvrkit_onvif_unsubscribe(d, s, &c)) << c.error;
     }},
    // Error.xml declares the envelope's namespace as "soapenv" but writes
    // its elements as "SOAP-ENV", which no declaration binds, and its XML
    // declaration has curly quotes. Its fault is read: the texts trimmed,
    // "ter:" resolved, the unprefixed code kept as sent.
    {"Error.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifCall c;
       std::string raw;
       EXPECT_EQ(kOnvifFault, nvrkit_onvif_call(d, "", "http://www.onvif.org/ver10/device/wsdl/NoSuchCall",
                                                "<tds:NoSuchCall/>", &c, &raw));
       EXPECT_EQ(500, c.http_status);
       EXPECT_EQ("fault code", c.fault.code);
       EXPECT_EQ("{http://www.onvif.org/ver10/error}fault subcode", c.fault.subcode);
       EXPECT_EQ("{http://www.onvif.org/ver10/error}fault subcode", c.fault.detail_subcode);
       EXPECT_EQ("fault reason", c.fault.reason);
     }},
    // Its fault with "SOAP-ENV" bound to SOAP 1.1's envelope is no SOAP 1.2
    // fault: the HTTP status is the answer.
    {"Error.xml",
     [](NvrOnvifDevice* d, const FixturePeer&) {
       NvrOnvifCall c;
       EXPECT_EQ(kOnvifHttpStatus,
                 nvrkit_onvif_call(d, "", "http://www.onvif.org/ver10/device/wsdl/NoSuchCall",
                                   "<tds:NoSuchCall/>", &c, nullptr));
       EXPECT_EQ(500, c.http_status);
       EXPECT_EQ("", c.fault.code);
     },
     soap11},
};

TEST(OnvifFixtures, TheClientReadsTheValuesEachCapturedReplyHolds) {
  std::string why;
  const std::string dir = fixture_dir(&why);
  if (dir.empty()) GTEST_SKIP() << why;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    ASSERT_FALSE(read_file(dir + row.file).empty()) << "the package ships " << row.file;
    // GetCapabilities is only asked when GetServices fails.
    const bool old_camera = std::string(row.file) == "GetCapabilities.xml";
    FixturePeer peer(dir, old_camera ? std::vector<std::string>{"GetServices"} : std::vector<std::string>{},
                     row.edit);
    NvrOnvifDevice d;
    d.url = peer.url();
    d.user = "admin";
    d.password = "mockup";
    d.timeout = 10;
    // The captures name their own camera's address; the media and event
    // calls go to the peer.
    d.media_url = d.events_url = peer.url();
    d.services_known = std::string(row.file) != "GetServices.xml" && !old_camera;
    row.check(&d, peer);
  }
}

}  // namespace

namespace {

// The package's own client computes a UsernameToken for a password; the
// library must compute the same digest from its nonce and Created.
TEST(OnvifFixtures, TheNpmClientsPasswordDigestIsTheLibrarys) {
  std::string why;
  const std::string dir = nvrtest::npm_ci(ONVIF_FIXTURES_SOURCE_DIR, ONVIF_FIXTURES_BUILD_DIR, &why);
  if (dir.empty()) GTEST_SKIP() << why;
  if (nvrtest::shell("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  for (const char* password : {"Zq7-secret-Pw", "p@ss w0rd&<>", ""}) {
    std::string out;
    const std::string script =
        "const {Cam} = require('onvif-fixtures'); const c = new Cam({hostname: '127.0.0.1', username: "
        "'admin', "
        "password: process.argv[1], autoconnect: false}); const d = c._passwordDigest(); "
        "console.log(d.nonce + ' ' + d.timestamp + ' ' + d.passdigest);";
    ASSERT_EQ(0, nvrtest::shell("cd " + dir + " && node -e \"" + script + "\" '" + password + "'", &out))
        << out;
    std::istringstream in(out);
    std::string nonce64, created, digest;
    in >> nonce64 >> created >> digest;
    std::string nonce;
    ASSERT_EQ(16, b64_decode_v2(nonce64, nonce)) << out;
    EXPECT_EQ(digest, nvrkit_onvif_password_digest(nonce, created, password)) << out;
  }
}

}  // namespace
