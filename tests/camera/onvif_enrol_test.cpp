// Enrolling the camera simulator through the ONVIF client as a recorder
// does: a camera whose clock is off, one that asks for HTTP Digest only, one
// behind TLS with a pinned certificate, and its motion events on a pull
// point that is renewed.
#include <gtest/gtest.h>
#include <nvrkit/http_exchange.h>
#include <nvrkit/onvif.h>
#include <nvrkit/reason.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "simulator.h"
#include "simulator_tls.h"

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "enrol-Pw-7q";

std::string device_url(int port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/onvif/device_service";
}

NvrOnvifDevice device_for(const std::string& url, const std::string& password = kPassword) {
  NvrOnvifDevice device;
  device.url = url;
  device.user = kUser;
  device.password = password;
  return device;
}

// The enrolment steps after the clock: information, profiles, a stream
// address and the snapshot, whose bytes must be the camera's exactly.
void expect_enrolled(NvrOnvifDevice* device, const nvrctl::CameraSimulator& camera) {
  NvrOnvifDeviceInfo info;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_device_information(device, &info)) << info.call.error;
  EXPECT_EQ(camera.identity().manufacturer, info.manufacturer);
  EXPECT_EQ(camera.identity().model, info.model);
  EXPECT_EQ(camera.identity().firmware, info.firmware_version);
  NvrOnvifProfiles profiles;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_profiles(device, NvrOnvifMedia::kAuto, &profiles))
      << profiles.call.error;
  ASSERT_FALSE(profiles.profiles.empty());
  const std::string token = profiles.profiles[0].token;
  EXPECT_FALSE(token.empty());
  NvrOnvifUri stream;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_stream_uri(device, NvrOnvifMedia::kAuto, token,
                                                  NvrOnvifTransport::kRtspTcp, &stream))
      << stream.call.error;
  EXPECT_EQ(0u, stream.address.url.find("rtsp://127.0.0.1")) << stream.address.url;
  NvrOnvifUri snapshot_uri;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_snapshot_uri(device, NvrOnvifMedia::kAuto, token, &snapshot_uri))
      << snapshot_uri.call.error;
  NvrOnvifSnapshot snapshot;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_fetch_snapshot(device, snapshot_uri.address.url, &snapshot))
      << snapshot.call.error;
  EXPECT_TRUE(snapshot.image == camera.onvif()->snapshot_jpeg())
      << snapshot.image.size() << " bytes against the camera's " << camera.onvif()->snapshot_jpeg().size();
}

class OnvifClockOffset : public ::testing::TestWithParam<int> {};

// The camera refuses a Created more than 5 s from its own clock: a token
// made in our time is refused, and one fresh look at the camera's clock
// mends it.
TEST_P(OnvifClockOffset, ACallInOurTimeIsRefusedAndOneRefreshMendsIt) {
  nvrctl::OnvifOptions options;
  options.clock_offset = GetParam();
  nvrctl::CameraSimulator camera(kUser, kPassword);
  camera.set_onvif(options);
  ASSERT_TRUE(camera.start());
  NvrOnvifDevice device = device_for(device_url(camera.port()));

  // Without the offset (and without the refresh that would learn it).
  device.refresh_clock = false;
  NvrOnvifDeviceInfo refused;
  EXPECT_EQ(kOnvifNotAuthorized, nvrkit_onvif_get_device_information(&device, &refused));
  EXPECT_FALSE(refused.call.clock_refreshed);
  EXPECT_EQ(1, camera.onvif()->security_refusals());

  // With it: refused once more, the clock read again, sent again, answered.
  device.refresh_clock = true;
  NvrOnvifDeviceInfo info;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_device_information(&device, &info)) << info.call.error;
  EXPECT_TRUE(info.call.clock_refreshed);
  EXPECT_TRUE(info.call.retried);
  EXPECT_EQ(2, camera.onvif()->security_refusals()) << "one refusal, then the answer";
  EXPECT_TRUE(device.clock_known);
  // Whole seconds on both sides, read a moment apart.
  EXPECT_LE(std::llabs(device.clock_offset - GetParam()), 2) << device.clock_offset;
  EXPECT_EQ(camera.identity().model, info.model);

  // The offset stays learnt: the next call is not refused.
  NvrOnvifProfiles profiles;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_get_profiles(&device, NvrOnvifMedia::kAuto, &profiles))
      << profiles.call.error;
  EXPECT_FALSE(profiles.call.retried);
  EXPECT_EQ(2, camera.onvif()->security_refusals());
}

INSTANTIATE_TEST_SUITE_P(AnHourOff, OnvifClockOffset, ::testing::Values(3600, -3600));

// A wrong password is refused with the same fault as an old Created: the
// clock is read again, has not moved, and the refusal stands without a
// second try.
TEST(OnvifCredentials, AWrongPasswordIsRefusedAfterOneLookAtTheClock) {
  nvrctl::OnvifOptions options;
  options.clock_offset = 3600;
  nvrctl::CameraSimulator camera(kUser, kPassword);
  camera.set_onvif(options);
  ASSERT_TRUE(camera.start());
  NvrOnvifDevice device = device_for(device_url(camera.port()), "not-the-password");
  NvrOnvifDateTime clock;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(&device, &clock)) << clock.call.error;
  NvrOnvifDeviceInfo info;
  EXPECT_EQ(kOnvifNotAuthorized, nvrkit_onvif_get_device_information(&device, &info));
  EXPECT_TRUE(info.call.clock_refreshed);
  EXPECT_FALSE(info.call.retried);
  EXPECT_EQ(1, camera.onvif()->security_refusals());
  EXPECT_EQ(std::string::npos, info.call.error.find("not-the-password")) << info.call.error;
}

TEST(OnvifEnrol, ADigestOnlyCameraIsEnrolled) {
  nvrctl::OnvifOptions options;
  options.auth = nvrctl::OnvifAuth::kHttp;
  nvrctl::CameraSimulator camera(kUser, kPassword);
  camera.set_digest(nvrctl::DigestMode::kSha256, false);
  camera.set_onvif(options);
  ASSERT_TRUE(camera.start());
  NvrOnvifDevice device = device_for(device_url(camera.port()));
  NvrOnvifDateTime clock;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(&device, &clock)) << clock.call.error;
  expect_enrolled(&device, camera);
  EXPECT_LT(0, camera.refused()) << "the camera challenged at the HTTP layer";

  // The challenge answered with a wrong password is a refusal, not a fault.
  NvrOnvifDevice wrong = device_for(device_url(camera.port()), "not-the-password");
  NvrOnvifDeviceInfo info;
  EXPECT_EQ(kOnvifNotAuthorized, nvrkit_onvif_get_device_information(&wrong, &info));
  EXPECT_EQ(401, info.call.http_status);
}

TEST(OnvifEnrol, ATlsCameraIsEnrolledByItsPinAndAnotherPinIsRefused) {
  nvrctl::OnvifOptions options;
  options.https = true;
  nvrctl::CameraSimulator camera(kUser, kPassword);
  camera.set_onvif(options);
  ASSERT_TRUE(camera.start());
  nvrctl::TlsFront front;
  ASSERT_TRUE(front.start(camera.port()));
  NvrOnvifDevice device = device_for(device_url(front.port(), "https"));
  device.tls.trust = NvrTlsTrust::kPin;
  device.tls.pin = front.fingerprint().c_str();
  NvrOnvifDateTime clock;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(&device, &clock)) << clock.call.error;
  NvrOnvifServices services;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_services(&device, &services)) << services.call.error;
  EXPECT_EQ(0u, services.media_url.find("https://127.0.0.1:" + std::to_string(front.port()) + "/"))
      << services.media_url;
  expect_enrolled(&device, camera);

  std::string zero_pin = "sha256:";
  for (int i = 0; i < 32; ++i) zero_pin += i ? ":00" : "00";
  NvrOnvifDevice other = device_for(device_url(front.port(), "https"));
  other.tls.trust = NvrTlsTrust::kPin;
  other.tls.pin = zero_pin.c_str();
  const int served = camera.served();
  NvrOnvifDateTime refused;
  EXPECT_EQ(kOnvifTransportFailed, nvrkit_onvif_get_system_date_and_time(&other, &refused));
  EXPECT_EQ(kHttpExchangeTlsFailed, refused.call.exchange_result);
  EXPECT_EQ(NvrReason::kTlsPinMismatch, nvrkit_last_reason());
  EXPECT_EQ(served, camera.served()) << "nothing reached the camera through a refused certificate";
}

// A camera with a subscription open, its clock learnt.
class OnvifEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    nvrctl::OnvifOptions options;
    options.max_term_s = 60;
    camera_.set_onvif(options);
    ASSERT_TRUE(camera_.start());
    device_.url = device_url(camera_.port());
    NvrOnvifDateTime clock;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(&device_, &clock)) << clock.call.error;
  }
  nvrctl::CameraSimulator camera_{kUser, kPassword};
  NvrOnvifDevice device_ = device_for("");
};

// The last change of `topic` in `pull` (after the state the subscription
// starts with), null when there is none.
const NvrOnvifNotification* last_change(const NvrOnvifPull& pull, const std::string& topic) {
  const NvrOnvifNotification* last = nullptr;
  for (const NvrOnvifNotification& n : pull.messages)
    if (n.topic == topic && n.operation == "Changed") last = &n;
  return last;
}

TEST_F(OnvifEvents, MotionOnAndOffArriveInThePullAfterEachIsRaised) {
  NvrOnvifSubscription sub;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(&device_, 30, &sub)) << sub.call.error;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "motion on" : "motion off");
    camera_.onvif()->set_motion(on);
    NvrOnvifPull pull;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(&device_, &sub, 5, 16, &pull)) << pull.call.error;
    for (const char* topic : {nvrctl::kCellMotionTopic, nvrctl::kMotionAlarmTopic}) {
      const NvrOnvifNotification* n = last_change(pull, topic);
      ASSERT_NE(nullptr, n) << topic << " not in the pull after it was raised";
      EXPECT_EQ(on ? NvrOnvifMotion::kOn : NvrOnvifMotion::kOff, n->motion) << topic;
      EXPECT_LT(0, n->utc) << n->utc_time;
    }
  }
  NvrOnvifCall gone;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_unsubscribe(&device_, sub, &gone)) << gone.error;
  EXPECT_EQ(0, camera_.onvif()->subscriptions());
}

// Each renewal lands before the camera's end of the term, and the
// subscription outlives three of its terms; one left alone ends at its term.
TEST_F(OnvifEvents, ASubscriptionRenewedOutlivesThreeTermsAndOneLeftAloneEnds) {
  constexpr int kTerm = 3;
  NvrOnvifSubscription sub, alone;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(&device_, kTerm, &sub)) << sub.call.error;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(&device_, kTerm, &alone)) << alone.call.error;
  ASSERT_LT(0, sub.termination_time);
  const std::int64_t first_end = alone.termination_time;
  for (int term = 0; term < 3; ++term) {
    SCOPED_TRACE("term " + std::to_string(term));
    const std::int64_t end = sub.termination_time;
    // At half the term by the camera's clock: the other half is for a
    // loaded machine's round trip.
    while (camera_.onvif()->camera_time() < end - kTerm / 2.0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    NvrOnvifCall renewed;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_renew(&device_, &sub, kTerm, &renewed)) << renewed.error;
    EXPECT_GT(sub.termination_time, end) << "the renewal moves the end on";
    // Past the end the camera had before the renewal, the pull point lives.
    while (camera_.onvif()->camera_time() < end + 0.2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    NvrOnvifPull pull;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(&device_, &sub, 1, 16, &pull)) << pull.call.error;
  }
  ASSERT_GT(camera_.onvif()->camera_time(), first_end + 1.0);
  NvrOnvifPull ended;
  EXPECT_EQ(kOnvifFault, nvrkit_onvif_pull_messages(&device_, &alone, 1, 16, &ended))
      << "a subscription past its term answers: " << ended.call.error << " " << ended.call.fault.subcode
      << " " << ended.call.fault.reason;
}

}  // namespace
