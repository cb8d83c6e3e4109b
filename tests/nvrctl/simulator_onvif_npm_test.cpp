// The onvif npm client (pinned, code nobody here wrote) enrols the camera
// simulator: its WS-Security PasswordDigest must pass the simulator's
// checks, on a camera whose clock is right, one an hour ahead, one that
// asks for HTTP Digest alone and one behind TLS; what it reads must be what the simulator
// serves, and what the library's client reads from the same camera.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nvrkit/onvif.h"
#include "simulator.h"
#include "simulator_tls.h"
#include "support/npm_package.h"
#include "support/sandbox.h"

namespace {

using nvrctl::CameraSimulator;
using nvrctl::OnvifAuth;
using nvrctl::OnvifOptions;

const char* const kPassword = "s3cret-pass";

std::string str(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return "<absent " + std::string(key) + ">";
  return json_object_get_string(v);
}

json_object* member(json_object* obj, const char* key) {
  json_object* v = nullptr;
  json_object_object_get_ex(obj, key, &v);
  return v;
}

std::string peer_dir(std::string* why) {
  return nvrtest::npm_ci(ONVIF_PEER_SOURCE_DIR, ONVIF_PEER_BUILD_DIR, why);
}

// What nvrkit's client reads from the camera, in the forms the npm
// client's output takes above.
struct Enrolment {
  std::string error;
  std::string manufacturer, model, firmware, serial;
  bool media2 = false;
  std::vector<std::string> profiles;
  std::string stream1, snapshot3, subscription;
  std::vector<std::string> messages;
};

const char* encoding_name(NvrOnvifEncoding e) {
  switch (e) {
    case NvrOnvifEncoding::kH264:
      return "H264";
    case NvrOnvifEncoding::kH265:
      return "H265";
    case NvrOnvifEncoding::kJpeg:
      return "JPEG";
    default:
      return "other";
  }
}

Enrolment failed(const std::string& error) {
  Enrolment e;
  e.error = error.empty() ? "failed without a reason" : error;
  return e;
}

// `base` is "http://127.0.0.1:PORT" or https; `pin` the certificate's pin for https.
Enrolment enrol_with_nvrkit(const std::string& base, const std::string& pin, const std::string& user) {
  Enrolment e;
  NvrOnvifDevice device;
  device.url = base + "/onvif/device_service";
  device.tls.trust = NvrTlsTrust::kPin;
  device.tls.pin = pin.c_str();
  device.user = user;
  device.password = kPassword;
  device.timeout = 10;
  NvrOnvifDateTime time;
  NvrOnvifDeviceInfo info;
  NvrOnvifProfiles profiles;
  if (nvrkit_onvif_get_system_date_and_time(&device, &time) != kOnvifOk) return failed(time.call.error);
  if (nvrkit_onvif_get_device_information(&device, &info) != kOnvifOk) return failed(info.call.error);
  e.manufacturer = info.manufacturer;
  e.model = info.model;
  e.firmware = info.firmware_version;
  e.serial = info.serial_number;
  if (nvrkit_onvif_get_profiles(&device, NvrOnvifMedia::kAuto, &profiles) != kOnvifOk)
    return failed(profiles.call.error);
  e.media2 = profiles.media2;
  for (const NvrOnvifProfile& p : profiles.profiles) {
    char fps[32];
    std::snprintf(fps, sizeof fps, "%g", p.frame_rate);
    e.profiles.push_back(p.token + " " + encoding_name(p.encoding) + " " + std::to_string(p.width) + "x" +
                         std::to_string(p.height) + " " + fps + " " + std::to_string(p.bitrate_kbps) + " " +
                         p.video_source_token);
  }
  NvrOnvifUri stream, snapshot;
  if (nvrkit_onvif_get_stream_uri(&device, NvrOnvifMedia::kAuto, "Profile_1", NvrOnvifTransport::kRtspTcp,
                                  &stream) != kOnvifOk)
    return failed(stream.call.error);
  e.stream1 = stream.address.url;
  if (nvrkit_onvif_get_snapshot_uri(&device, NvrOnvifMedia::kAuto, "Profile_3", &snapshot) != kOnvifOk)
    return failed(snapshot.call.error);
  e.snapshot3 = snapshot.address.url;
  NvrOnvifSubscription sub;
  if (nvrkit_onvif_create_pull_point(&device, 120, &sub) != kOnvifOk) return failed(sub.call.error);
  e.subscription = sub.address.url;
  NvrOnvifPull pull;
  if (nvrkit_onvif_pull_messages(&device, &sub, 5, 10, &pull) != kOnvifOk) return failed(pull.call.error);
  for (const NvrOnvifNotification& n : pull.messages) {
    const std::string item = n.data.empty() ? "?" : n.data[0].first + "=" + n.data[0].second;
    e.messages.push_back(n.topic + " " + n.operation + " " + item);
  }
  NvrOnvifCall unsubscribed;
  if (nvrkit_onvif_unsubscribe(&device, sub, &unsubscribed) != kOnvifOk) return failed(unsubscribed.error);
  return e;
}

struct Camera {
  const char* name;
  OnvifAuth auth;
  nvrctl::DigestMode digest;
  int64_t clock_offset;
  bool tls;
};

TEST(OnvifNpmClient, EnrolsTheSimulator) {
  std::string why;
  const std::string dir = peer_dir(&why);
  if (dir.empty()) GTEST_SKIP() << why;
  const Camera setups[] = {
      {"UsernameToken", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, 0, false},
      {"UsernameToken, clock an hour ahead", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, 3600,
       false},
      {"UsernameToken, clock a day behind", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, -86400,
       false},
      {"HTTP Digest only", OnvifAuth::kHttp, nvrctl::DigestMode::kMd5, 0, false},
      {"UsernameToken over TLS", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, 0, true},
  };
  for (const Camera& setup : setups) {
    SCOPED_TRACE(setup.name);
    CameraSimulator camera("operator", kPassword, nvrctl::CameraIdentity{"HIKVISION", "DS-2CD2143", "5.7.1"});
    OnvifOptions options;
    options.auth = setup.auth;
    options.clock_offset = setup.clock_offset;
    options.https = setup.tls;
    camera.set_onvif(options);
    if (setup.digest != nvrctl::DigestMode::kOff) camera.set_digest(setup.digest, false);
    ASSERT_TRUE(camera.start());
    nvrctl::TlsFront front;
    if (setup.tls) {
      ASSERT_TRUE(front.start(camera.port()));
    }
    const std::string port = std::to_string(setup.tls ? front.port() : camera.port());
    const std::string base = std::string(setup.tls ? "https" : "http") + "://127.0.0.1:" + port;
    // The password goes by the environment, never on a command line.
    setenv("ONVIF_PASSWORD", kPassword, 1);
    std::string out;
    const int rc =
        nvrtest::shell("cd " + dir + " && NODE_PATH=" + dir +
                           "/node_modules timeout 60 node " ONVIF_PEER_SOURCE_DIR "/client.js 127.0.0.1 " +
                           port + " operator" + (setup.tls ? " tls" : ""),
                       &out);
    unsetenv("ONVIF_PASSWORD");
    ASSERT_EQ(0, rc) << out;
    json_object* root = json_tokener_parse(out.c_str());
    ASSERT_NE(nullptr, root) << out;

    json_object* info = member(root, "info");
    EXPECT_EQ("HIKVISION", str(info, "manufacturer"));
    EXPECT_EQ("DS-2CD2143", str(info, "model"));
    EXPECT_EQ("5.7.1", str(info, "firmware"));
    EXPECT_EQ("SIM-0001", str(info, "serial"));
    EXPECT_EQ("true", str(root, "media2")) << "the client found Media2 in GetServices";

    // The client reads Media2's profiles, H.265 among them.
    std::vector<std::string> profiles;
    json_object* list = member(root, "profiles");
    for (size_t i = 0; list && i < json_object_array_length(list); ++i) {
      json_object* p = json_object_array_get_idx(list, i);
      profiles.push_back(str(p, "token") + " " + str(p, "encoding") + " " + str(p, "width") + "x" +
                         str(p, "height") + " " + str(p, "fps") + " " + str(p, "bitrate") + " " +
                         str(p, "source"));
    }
    const std::vector<std::string> expected = {"Profile_1 H264 1920x1080 25 4096 VideoSource_1",
                                               "Profile_2 JPEG 640x360 10 1024 VideoSource_1",
                                               "Profile_3 H265 2560x1440 20 6144 VideoSource_1"};
    EXPECT_EQ(expected, profiles) << out;
    EXPECT_EQ("rtsp://127.0.0.1:554/stream/Profile_1", str(member(root, "streams"), "Profile_1"));
    EXPECT_EQ(base + "/onvif/snapshot.jpg?profile=Profile_3", str(member(root, "snapshots"), "Profile_3"));
    EXPECT_EQ(base + "/onvif/subscription/1", str(member(root, "subscription"), "href"));

    // The first pull holds the current state of both motion topics.
    std::vector<std::string> messages;
    json_object* pulled = member(root, "messages");
    for (size_t i = 0; pulled && i < json_object_array_length(pulled); ++i) {
      json_object* m = json_object_array_get_idx(pulled, i);
      json_object* item = json_object_array_get_idx(member(m, "data"), 0);
      messages.push_back(str(m, "topic") + " " + str(m, "operation") + " " + str(item, "name") + "=" +
                         str(item, "value"));
    }
    const std::vector<std::string> initial = {
        "tns1:RuleEngine/CellMotionDetector/Motion Initialized IsMotion=false",
        "tns1:VideoSource/MotionAlarm Initialized State=false"};
    EXPECT_EQ(initial, messages) << out;
    EXPECT_EQ(0, camera.onvif()->subscriptions()) << "the client's Unsubscribe ended it";
    EXPECT_EQ(0, camera.onvif()->security_refusals()) << "a token of the client was refused";

    // The client's own token: its digest is Base64(SHA-1(nonce + created +
    // password)), and its Created is on the camera's clock.
    json_object* token = member(root, "token");
    const std::string nonce = nvrctl::base64_decode(str(token, "nonce"));
    EXPECT_EQ(16u, nonce.size());
    EXPECT_EQ(str(token, "digest"), nvrctl::ws_password_digest(nonce, str(token, "created"), kPassword));
    double created = 0;
    ASSERT_TRUE(nvrctl::parse_xsd_time(str(token, "created"), &created)) << str(token, "created");
    EXPECT_NEAR(camera.onvif()->camera_time(), created, 5);
    // The library computes the same digest for the same nonce and time.
    EXPECT_EQ(str(token, "digest"), nvrkit_onvif_password_digest(nonce, str(token, "created"), kPassword));

    // The library's client, against the same camera, reads the same.
    const Enrolment e = enrol_with_nvrkit(base, front.fingerprint(), "operator");
    ASSERT_EQ("", e.error);
    EXPECT_EQ(str(info, "manufacturer"), e.manufacturer);
    EXPECT_EQ(str(info, "model"), e.model);
    EXPECT_EQ(str(info, "firmware"), e.firmware);
    EXPECT_EQ(str(info, "serial"), e.serial);
    EXPECT_TRUE(e.media2);
    EXPECT_EQ(profiles, e.profiles);
    EXPECT_EQ(str(member(root, "streams"), "Profile_1"), e.stream1);
    EXPECT_EQ(str(member(root, "snapshots"), "Profile_3"), e.snapshot3);
    EXPECT_EQ(base + "/onvif/subscription/2", e.subscription);
    EXPECT_EQ(messages, e.messages);
    EXPECT_EQ(0, camera.onvif()->subscriptions());
    json_object_put(root);
  }
}

}  // namespace
