// The onvif npm client (pinned, code nobody here wrote) enrols the camera
// simulator: its WS-Security PasswordDigest must pass the simulator's
// checks, on a camera whose clock is right, one an hour ahead, and one
// that asks for HTTP Digest alone; and what it reads must be what the
// simulator serves.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "simulator.h"
#include "support/npm_peer.h"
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
  return nvrtest::npm_peer_dir(ONVIF_PEER_SOURCE_DIR, ONVIF_PEER_BUILD_DIR, {"client.js"}, why);
}

struct Camera {
  const char* name;
  OnvifAuth auth;
  nvrctl::DigestMode digest;
  int64_t clock_offset;
};

TEST(OnvifNpmClient, EnrolsTheSimulator) {
  std::string why;
  const std::string dir = peer_dir(&why);
  if (dir.empty()) GTEST_SKIP() << why;
  const Camera setups[] = {
      {"UsernameToken", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, 0},
      {"UsernameToken, clock an hour ahead", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, 3600},
      {"UsernameToken, clock a day behind", OnvifAuth::kUsernameToken, nvrctl::DigestMode::kOff, -86400},
      {"HTTP Digest only", OnvifAuth::kHttp, nvrctl::DigestMode::kMd5, 0},
  };
  for (const Camera& setup : setups) {
    SCOPED_TRACE(setup.name);
    CameraSimulator camera("operator", kPassword, nvrctl::CameraIdentity{"HIKVISION", "DS-2CD2143", "5.7.1"});
    OnvifOptions options;
    options.auth = setup.auth;
    options.clock_offset = setup.clock_offset;
    camera.set_onvif(options);
    if (setup.digest != nvrctl::DigestMode::kOff) camera.set_digest(setup.digest, false);
    ASSERT_TRUE(camera.start());
    const std::string port = std::to_string(camera.port());
    // The password goes by the environment, never on a command line.
    setenv("ONVIF_PASSWORD", kPassword, 1);
    std::string out;
    const int rc =
        nvrtest::shell("cd " + dir + " && timeout 60 node client.js 127.0.0.1 " + port + " operator", &out);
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
    EXPECT_EQ("http://127.0.0.1:" + port + "/onvif/snapshot.jpg?profile=Profile_3",
              str(member(root, "snapshots"), "Profile_3"));
    EXPECT_EQ("http://127.0.0.1:" + port + "/onvif/subscription/1",
              str(member(root, "subscription"), "href"));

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
    json_object_put(root);
  }
}

}  // namespace
