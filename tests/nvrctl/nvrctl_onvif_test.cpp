// The installed nvrctl's onvif subcommands against the camera simulator:
// what each prints (and as JSON), the snapshot's bytes, events with their
// renewals, and the exit codes of the one table.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"
#include "simulator_tls.h"
#include "support/emulator.h"
#include "support/listener.h"
#include "support/sandbox.h"
#include "support/script_server.h"
#include "support/server_process.h"

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "cli-Pw-42x";

struct Ran {
  int status = -1;
  std::string out;  // standard output alone
  std::string err;  // standard error alone
};

// `nvrctl onvif ARGS`, its two output streams apart; the library's debug
// lines go to `debug_log`.
Ran onvif(const std::string& args, const std::string& debug_log = "off") {
  nvrtest::TempDir dir;
  const std::string err = dir.file("stderr");
  Ran r;
  r.status =
      nvrtest::shell("{ HOSTUTIL_DEBUG_LOG=" + debug_log + " " + nvrtest::target_program(NVRCTL_INSTALLED) +
                         " onvif " + args + " 2>" + err + "; }",
                     &r.out);
  r.err = nvrtest::read_text_file(err);
  return r;
}

// A parsed JSON object that frees itself.
using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;
Json parse(const std::string& text) { return Json(json_tokener_parse(text.c_str()), &json_object_put); }

std::string text_of(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_string)
             ? json_object_get_string(v)
             : "(no " + std::string(key) + ")";
}

json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// The element of the array `key` whose `field` is `value`, null if none.
json_object* find_in(json_object* o, const char* key, const char* field, const std::string& value) {
  json_object* list = member(o, key);
  for (size_t i = 0; list != nullptr && i < json_object_array_length(list); ++i)
    if (text_of(json_object_array_get_idx(list, i), field) == value)
      return json_object_array_get_idx(list, i);
  return nullptr;
}

// One simulated ONVIF camera and a password file for it.
class NvrctlOnvif : public ::testing::Test {
 protected:
  void SetUp() override {
    nvrtest::write_text_file(dir_.file("password"), std::string(kPassword) + "\n");
    nvrtest::write_text_file(dir_.file("wrong"), "guess\n");
  }
  // Starts `camera` with the ONVIF services of `options`.
  static void start(nvrctl::CameraSimulator* camera, const nvrctl::OnvifOptions& options) {
    camera->set_onvif(options);
    ASSERT_TRUE(camera->start());
  }
  std::string at(const nvrctl::CameraSimulator& camera) const {
    return "127.0.0.1:" + std::to_string(camera.port()) + " -u admin --password-file " +
           dir_.file("password") + " -t 5";
  }
  nvrtest::TempDir dir_;
};

TEST_F(NvrctlOnvif, EachSubcommandPrintsWhatTheCameraHolds) {
  nvrctl::CameraSimulator camera(kUser, kPassword);
  start(&camera, {});
  const std::string port = std::to_string(camera.port());
  const std::string jpg = dir_.file("snap.jpg");
  struct Case {
    std::string args;
    std::function<void(json_object*)> check;
  };
  const std::vector<Case> cases = {
      {"info",
       [&](json_object* o) {
         EXPECT_EQ(camera.identity().manufacturer, text_of(o, "manufacturer"));
         EXPECT_EQ(camera.identity().model, text_of(o, "model"));
         EXPECT_EQ(camera.identity().firmware, text_of(o, "firmware_version"));
         EXPECT_LE(std::abs(json_object_get_int(member(o, "clock_offset"))), 2);
         EXPECT_NE(nullptr, member(o, "scopes"));
       }},
      {"services",
       [&](json_object* o) {
         json_object* media = find_in(o, "services", "namespace", "http://www.onvif.org/ver10/media/wsdl");
         ASSERT_NE(nullptr, media);
         EXPECT_EQ("http://127.0.0.1:" + port + "/onvif/media_service", text_of(media, "url"));
         EXPECT_NE(nullptr, find_in(o, "services", "namespace", "http://www.onvif.org/ver10/events/wsdl"));
       }},
      {"profiles",
       [&](json_object* o) {
         EXPECT_TRUE(json_object_get_boolean(member(o, "media2")));
         json_object* hevc = find_in(o, "profiles", "token", "Profile_3");
         ASSERT_NE(nullptr, hevc) << "Media2's H.265 profile";
         EXPECT_EQ("H.265", text_of(hevc, "encoding"));
         EXPECT_EQ(2560, json_object_get_int(member(hevc, "width")));
         EXPECT_EQ(1440, json_object_get_int(member(hevc, "height")));
         json_object* main = find_in(o, "profiles", "token", "Profile_1");
         ASSERT_NE(nullptr, main);
         EXPECT_EQ("H.264", text_of(main, "encoding"));
         EXPECT_EQ(25, json_object_get_int(member(main, "frame_rate")));
         EXPECT_EQ(4096, json_object_get_int(member(main, "bitrate_kbps")));
       }},
      {"profiles --media 1",
       [&](json_object* o) {
         EXPECT_FALSE(json_object_get_boolean(member(o, "media2")));
         EXPECT_EQ(nullptr, find_in(o, "profiles", "token", "Profile_3")) << "Media has no H.265 profile";
         EXPECT_EQ("JPEG", text_of(find_in(o, "profiles", "token", "Profile_2"), "encoding"));
       }},
      {"streams --profile Profile_1",
       [&](json_object* o) {
         json_object* s = find_in(o, "streams", "profile", "Profile_1");
         ASSERT_NE(nullptr, s);
         EXPECT_EQ(1u, json_object_array_length(member(o, "streams")));
         EXPECT_EQ(0u, text_of(s, "rtsp_tcp").find("rtsp://127.0.0.1")) << text_of(s, "rtsp_tcp");
         EXPECT_EQ(0u, text_of(s, "rtsp_udp").find("rtsp://127.0.0.1")) << text_of(s, "rtsp_udp");
         EXPECT_EQ("http://127.0.0.1:" + port + "/onvif/rtsp-over-http/Profile_1", text_of(s, "rtsp_http"));
         EXPECT_EQ(0u, text_of(s, "snapshot").find("http://127.0.0.1:" + port + "/onvif/snapshot.jpg"));
       }},
      {"snapshot -o " + jpg,
       [&](json_object* o) {
         EXPECT_EQ(static_cast<int>(camera.onvif()->snapshot_jpeg().size()),
                   json_object_get_int(member(o, "bytes")));
         EXPECT_EQ("image/jpeg", text_of(o, "content_type"));
         EXPECT_TRUE(nvrtest::read_text_file(jpg) == camera.onvif()->snapshot_jpeg())
             << "the file holds other bytes than the camera's image";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = onvif(c.args + " " + at(camera) + " --json");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    Json o = parse(r.out);
    ASSERT_NE(nullptr, o) << "not JSON: " << r.out;
    c.check(o.get());
  }
}

TEST_F(NvrctlOnvif, TextOutputNamesTheCameraAndItsAddresses) {
  nvrctl::CameraSimulator camera(kUser, kPassword);
  start(&camera, {});
  Ran info = onvif("info " + at(camera));
  ASSERT_EQ(0, info.status) << info.out << info.err;
  EXPECT_NE(std::string::npos, info.out.find("manufacturer " + camera.identity().manufacturer)) << info.out;
  EXPECT_NE(std::string::npos, info.out.find("offset ")) << info.out;
  Ran streams = onvif("streams " + at(camera) + " --media 1");
  ASSERT_EQ(0, streams.status) << streams.out << streams.err;
  EXPECT_NE(std::string::npos, streams.out.find("Profile_2  rtsp_tcp  rtsp://")) << streams.out;
  EXPECT_NE(std::string::npos, streams.out.find("Profile_1  snapshot  http://")) << streams.out;
}

TEST_F(NvrctlOnvif, TheSnapshotIsTheImageExactlyAndAFailureReplacesNothing) {
  nvrctl::CameraSimulator camera(kUser, kPassword);
  start(&camera, {});
  const std::string& image = camera.onvif()->snapshot_jpeg();
  // To standard output: the bytes alone, the line on standard error.
  Ran out = onvif("snapshot -o - " + at(camera));
  ASSERT_EQ(0, out.status) << out.err;
  EXPECT_TRUE(out.out == image) << out.out.size() << " bytes against " << image.size();
  EXPECT_NE(std::string::npos, out.err.find(std::to_string(image.size()) + " bytes")) << out.err;

  // A refused fetch leaves the old file as it was; a folder that is not
  // there is a local write failure, after the image was fetched.
  const std::string kept = dir_.file("kept.jpg");
  nvrtest::write_text_file(kept, "old image");
  Ran refused = onvif("snapshot -o " + kept + " 127.0.0.1:" + std::to_string(camera.port()) +
                      " -u admin --password-file " + dir_.file("wrong"));
  EXPECT_EQ(4, refused.status) << refused.err;
  EXPECT_EQ("old image", nvrtest::read_text_file(kept));
  Ran nowhere = onvif("snapshot -o " + dir_.file("no/such/folder/x.jpg") + " " + at(camera));
  EXPECT_EQ(6, nowhere.status) << nowhere.err;
}

// One notification a line while the command runs; the subscription is
// renewed before each of the camera's ends of term, so its pulls go on
// answering past several terms, and it is gone when the command ends.
TEST_F(NvrctlOnvif, EventsPrintEachNotificationAndRenewAcrossTerms) {
  nvrctl::CameraSimulator camera(kUser, kPassword);
  nvrctl::OnvifOptions options;
  options.motion_every = 0.5;
  start(&camera, options);
  constexpr int kTerm = 5, kFor = 16;
  Ran r = onvif("events " + at(camera) + " --for " + std::to_string(kFor) + " --term " +
                std::to_string(kTerm) + " --json");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_LE(2u, all.size()) << r.out;
  bool on = false, off = false;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    Json n = parse(all[i]);
    ASSERT_NE(nullptr, n) << all[i];
    if (text_of(n.get(), "topic") != nvrctl::kCellMotionTopic) continue;
    on = on || text_of(n.get(), "motion") == "on";
    off = off || text_of(n.get(), "motion") == "off";
  }
  EXPECT_TRUE(on && off) << r.out;
  Json summary = parse(all.back());
  ASSERT_NE(nullptr, summary) << all.back();
  // The command ran past three terms, each ended by the camera unless renewed.
  EXPECT_LE(kFor / kTerm, json_object_get_int(member(summary.get(), "renewals"))) << all.back();
  EXPECT_TRUE(json_object_get_boolean(member(summary.get(), "unsubscribed")));
  EXPECT_EQ(0, camera.onvif()->subscriptions());

  // --topic keeps that topic and those below it.
  Ran alarm = onvif("events " + at(camera) + " --for 2 --topic tns1:VideoSource");
  ASSERT_EQ(0, alarm.status) << alarm.err;
  EXPECT_NE(std::string::npos, alarm.out.find(nvrctl::kMotionAlarmTopic)) << alarm.out;
  EXPECT_EQ(std::string::npos, alarm.out.find("CellMotionDetector")) << alarm.out;
}

// Stopped by the user while it listens: the subscription is ended on the
// camera (which keeps few), and what was seen is summed up.
TEST_F(NvrctlOnvif, EventsStoppedBySigintEndTheSubscription) {
  nvrctl::CameraSimulator camera(kUser, kPassword);
  start(&camera, {});
  const std::string out = dir_.file("events.json");
  // Made before the fork: the child only execs.
  const std::string command = "exec " + nvrtest::target_program(NVRCTL_INSTALLED) + " onvif events " +
                              at(camera) + " --for 600 --json >" + out + " 2>/dev/null";
  const pid_t pid = fork();
  ASSERT_LE(0, pid);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Hang guards only: the command subscribes, then stops within its pull's slice.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (camera.onvif()->subscriptions() == 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(1, camera.onvif()->subscriptions()) << "the command subscribed";
  kill(pid, SIGINT);
  int status = -1;
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still listening after SIGINT";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0, camera.onvif()->subscriptions()) << "the subscription was left on the camera";
  const std::string printed = nvrtest::read_text_file(out);
  EXPECT_NE(std::string::npos, printed.find("\"unsubscribed\":true,\"stopped\":true")) << printed;
}

TEST_F(NvrctlOnvif, ExitCodesFollowTheOneTable) {
  nvrctl::CameraSimulator plain(kUser, kPassword), ahead(kUser, kPassword), digest(kUser, kPassword),
      secure(kUser, kPassword);
  start(&plain, {});
  nvrctl::OnvifOptions off_by_an_hour;
  off_by_an_hour.clock_offset = 3600;
  start(&ahead, off_by_an_hour);
  nvrctl::OnvifOptions http_only;
  http_only.auth = nvrctl::OnvifAuth::kHttp;
  digest.set_digest(nvrctl::DigestMode::kSha256, false);
  start(&digest, http_only);
  nvrctl::OnvifOptions https;
  https.https = true;
  start(&secure, https);
  nvrctl::TlsFront front;
  ASSERT_TRUE(front.start(secure.port()));
  const std::string tls_at = "https://127.0.0.1:" + std::to_string(front.port()) +
                             "/onvif/device_service -u admin --password-file " + dir_.file("password");
  struct Case {
    int code;
    std::string args;
  };
  const std::vector<Case> cases = {
      {0, "info " + at(ahead)},  // refused once, mended by the camera's clock
      {0, "streams " + at(digest)},
      {0, "profiles " + tls_at + " --pin " + front.fingerprint()},
      {2, "snapshot " + at(plain)},
      {2, "info 127.0.0.1:" + std::to_string(plain.port()) + " --password-file " + dir_.file("password")},
      {2, "info ftp://127.0.0.1/"},
      {3, "info 127.0.0.1:" + std::to_string(nvrtest::unused_port()) + " -t 2"},
      {4,
       "info 127.0.0.1:" + std::to_string(plain.port()) + " -u admin --password-file " + dir_.file("wrong")},
      {4, "profiles 127.0.0.1:" + std::to_string(digest.port()) + " -u admin --password-file " +
              dir_.file("wrong")},
      {5, "streams " + at(plain) + " --profile NoSuchProfile"},
      {6, "info 127.0.0.1:" + std::to_string(plain.port()) + " -u admin --password-file " +
              dir_.file("missing")},
      {7, "info " + tls_at + " --pin sha256:" + std::string(64, '0')},
      // An address with its interface is taken (and tried), one whose
      // interface does not exist is not.
      {3, "info '[::1%lo]:" + std::to_string(nvrtest::unused_port()) + "' -t 2"},
      {3,
       "info 'http://[::1%25lo]:" + std::to_string(nvrtest::unused_port()) + "/onvif/device_service' -t 2"},
      {5, "info '[fe80::1%nvrbogus0]:80' -t 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = onvif(c.args);
    EXPECT_EQ(c.code, r.status) << r.out << r.err;
    if (c.code == 0) continue;
    EXPECT_FALSE(r.err.empty()) << "a failure says why";
    r = onvif(c.args + " --json");
    EXPECT_EQ(c.code, r.status);
    Json o = parse(r.out);
    ASSERT_NE(nullptr, o) << "one JSON object: " << r.out;
    EXPECT_EQ(c.code, json_object_get_int(member(o.get(), "exit"))) << r.out;
  }
  // Trust on first use: the first call records the camera's certificate and
  // says so, the next is checked against it.
  const std::string store = dir_.file("known_cameras");
  Ran first = onvif("info " + tls_at + " --tofu " + store);
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_NE(std::string::npos, first.err.find("first use: recorded " + front.fingerprint())) << first.err;
  Ran again = onvif("info " + tls_at + " --tofu " + store);
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ(std::string::npos, again.err.find("first use")) << again.err;
}

// The installer's check: nvrctl simulate in the background, an hour off,
// and nvrctl onvif enrolling it.
TEST_F(NvrctlOnvif, EnrolsTheCameraThatNvrctlSimulateServes) {
  const int port = nvrtest::unused_port();
  std::string error;
  const pid_t simulate = nvrtest::start_server(
      {nvrtest::target_executable(NVRCTL_INSTALLED, dir_.path()), "simulate", "--onvif", "--clock-offset",
       "3600", "--port", std::to_string(port), "--password-file", dir_.file("password")},
      port, dir_.file("simulate.log"), error);
  ASSERT_GT(simulate, 0) << error;
  const std::string target =
      "127.0.0.1:" + std::to_string(port) + " -u admin --password-file " + dir_.file("password");
  Ran info = onvif("info " + target + " --json");
  EXPECT_EQ(0, info.status) << info.out << info.err;
  Json o = parse(info.out);
  ASSERT_NE(nullptr, o) << info.out;
  EXPECT_LE(std::abs(json_object_get_int(member(o.get(), "clock_offset")) - 3600), 2) << info.out;
  Ran snapshot = onvif("snapshot " + target + " -o " + dir_.file("cam.jpg"));
  EXPECT_EQ(0, snapshot.status) << snapshot.err;
  EXPECT_EQ(0u, nvrtest::read_text_file(dir_.file("cam.jpg")).find("\xFF\xD8")) << "a JPEG";
  nvrtest::stop_server(simulate);
}

TEST(NvrctlOnvifDemo, TheDemoEnrolsItsCamera) {
  nvrtest::TempDir dir;
  Ran r;
  r.status = nvrtest::shell("{ " + nvrtest::target_program(NVRCTL_INSTALLED) + " demo --json --png " +
                                dir.file("frame.png") + " 2>/dev/null; }",
                            &r.out);
  EXPECT_EQ(0, r.status) << r.out;
  Json o = parse(r.out);
  ASSERT_NE(nullptr, o) << r.out;
  json_object* step = find_in(o.get(), "steps", "step", "enrol the camera by ONVIF");
  ASSERT_NE(nullptr, step) << r.out;
  EXPECT_TRUE(json_object_get_boolean(member(step, "ok"))) << text_of(step, "result");
  EXPECT_NE(std::string::npos, text_of(step, "result").find("bytes of JPEG")) << text_of(step, "result");
}

TEST_F(NvrctlOnvif, ThePasswordNeverShowsEvenWithTheLibrarysLog) {
  nvrctl::CameraSimulator camera(kUser, kPassword);
  start(&camera, {});
  struct Case {
    std::string args;
    bool logs;  // the library has something to say (a refusal)
  };
  const std::vector<Case> cases = {
      {"info " + at(camera) + " -v", false},
      {"streams " + at(camera) + " -v --json", false},
      {"info 127.0.0.1:" + std::to_string(camera.port()) + " -v -u admin --password-file " +
           dir_.file("wrong"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string log = dir_.file("debug.log");
    unlink(log.c_str());
    Ran r = onvif(c.args, log);
    const std::string debug = nvrtest::read_text_file(log);
    if (c.logs) {
      EXPECT_NE(std::string::npos, debug.find("onvif: ")) << "the refusal is logged: " << debug << r.err;
    }
    for (const char* secret : {kPassword, "guess"}) {
      EXPECT_EQ(std::string::npos, r.out.find(secret)) << r.out;
      EXPECT_EQ(std::string::npos, r.err.find(secret)) << r.err;
      EXPECT_EQ(std::string::npos, debug.find(secret)) << debug;
    }
  }
}

// A camera whose fields carry terminal controls and a line end: the text
// output shows them escaped, JSON keeps them exactly.
TEST_F(NvrctlOnvif, ControlBytesFromTheCameraAreEscaped) {
  nvrctl::CameraIdentity hostile;
  hostile.manufacturer = "Axis\x1b[2J";
  hostile.model = "P1375\nmodel        forged";
  nvrctl::CameraSimulator camera(kUser, kPassword, hostile);
  start(&camera, {});
  Ran text = onvif("info " + at(camera));
  ASSERT_EQ(0, text.status) << text.err;
  EXPECT_EQ(std::string::npos, text.out.find('\x1b')) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("Axis\\x1B[2J")) << text.out;
  EXPECT_EQ(std::string::npos, text.out.find("\nmodel        forged")) << text.out;
  Ran json = onvif("info " + at(camera) + " --json");
  ASSERT_EQ(0, json.status) << json.err;
  Json o = parse(json.out);
  ASSERT_NE(nullptr, o) << json.out;
  EXPECT_EQ(hostile.manufacturer, text_of(o.get(), "manufacturer"));
  EXPECT_EQ(hostile.model, text_of(o.get(), "model"));
}

// A camera's SOAP reply with `body` in its Body.
std::string soap_reply(const std::string& body) {
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
      "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
      "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
      "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><s:Body>" +
      body + "</s:Body></s:Envelope>";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(envelope.size()) + "\r\nConnection: close\r\n\r\n" + envelope;
}

std::string xsd_now() {
  char text[32];
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A camera with an events service alone, for the pull loop: it grants
// each subscription until `end_of_time` and answers each pull after
// `pull_delay_ms` with no notifications, counting pulls and renewals.
class EventCamera {
 public:
  EventCamera(std::string end_of_time, int pull_delay_ms)
      : end_of_time_(std::move(end_of_time)),
        pull_delay_ms_(pull_delay_ms),
        server_([this](int fd, const std::string& request) { answer(fd, request); }) {
    port_ = server_.port();
  }
  bool listening() const { return server_.listening(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_.load()) + " -t 5"; }
  std::atomic<int> pulls{0}, renewals{0};

 private:
  void answer(int fd, const std::string& request) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_.load());
    const std::string times = "<wsnt:CurrentTime>" + xsd_now() + "</wsnt:CurrentTime><wsnt:TerminationTime>" +
                              end_of_time_ + "</wsnt:TerminationTime>";
    std::string body;
    if (request.find("GetSystemDateAndTime") != std::string::npos) {
      const time_t now = time(nullptr);
      tm u{};
      gmtime_r(&now, &u);
      body =
          "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
          "<tt:DaylightSavings>false</tt:DaylightSavings><tt:UTCDateTime><tt:Time><tt:Hour>" +
          std::to_string(u.tm_hour) + "</tt:Hour><tt:Minute>" + std::to_string(u.tm_min) +
          "</tt:Minute><tt:Second>" + std::to_string(u.tm_sec) + "</tt:Second></tt:Time><tt:Date><tt:Year>" +
          std::to_string(u.tm_year + 1900) + "</tt:Year><tt:Month>" + std::to_string(u.tm_mon + 1) +
          "</tt:Month><tt:Day>" + std::to_string(u.tm_mday) +
          "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
    } else if (request.find("GetServices") != std::string::npos) {
      body =
          "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver10/events/wsdl"
          "</tds:Namespace><tds:XAddr>" +
          base +
          "/events</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tds:Version>"
          "</tds:Service></tds:GetServicesResponse>";
    } else if (request.find("CreatePullPointSubscription") != std::string::npos) {
      body = "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa:Address>" + base +
             "/subscription</wsa:Address></tev:SubscriptionReference>" + times +
             "</tev:CreatePullPointSubscriptionResponse>";
    } else if (request.find("PullMessages") != std::string::npos) {
      ++pulls;
      std::this_thread::sleep_for(std::chrono::milliseconds(pull_delay_ms_));
      body = "<tev:PullMessagesResponse><tev:CurrentTime>" + xsd_now() +
             "</tev:CurrentTime><tev:TerminationTime>" + end_of_time_ +
             "</tev:TerminationTime></tev:PullMessagesResponse>";
    } else if (request.find("Renew") != std::string::npos) {
      ++renewals;
      body = "<wsnt:RenewResponse>" + times + "</wsnt:RenewResponse>";
    } else if (request.find("Unsubscribe") != std::string::npos) {
      body = "<wsnt:UnsubscribeResponse/>";
    }
    nvrtest::ScriptServer::send_all(fd, soap_reply(body));
  }

  const std::string end_of_time_;
  const int pull_delay_ms_;
  std::atomic<int> port_{0};
  nvrtest::ScriptServer server_;
};

// A camera that grants each subscription for four thousand years: the
// renewal still comes at two thirds of the term asked for, not at once on
// every pull (two thirds of that term in nanoseconds passes the steady
// clock's range, and wraps to a time long gone).
TEST(NvrctlOnvifEvents, ATermTheCameraStretchesIsRenewedAsAsked) {
  EventCamera camera("6192-01-01T00:00:00Z", 100);
  ASSERT_TRUE(camera.listening());
  Ran r = onvif("events " + camera.target() + " --for 3 --term 60 --json");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_LT(0, camera.pulls.load());
  // Two thirds of 60 s lie past the 3 s the command listens.
  EXPECT_EQ(0, camera.renewals.load()) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"renewals\":0")) << r.out;
}

// A camera that answers every pull at once with nothing, whatever its
// time-out asks: the command does not turn that into a stream of requests.
TEST(NvrctlOnvifEvents, PullsAnsweredAtOnceAreNotRepeatedAtOnce) {
  EventCamera camera("2999-01-01T00:00:00Z", 0);
  ASSERT_TRUE(camera.listening());
  constexpr int kFor = 3;
  Ran r = onvif("events " + camera.target() + " --for " + std::to_string(kFor) + " --json");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // At most one empty pull a second, and one more at the start.
  EXPECT_GE(kFor + 1, camera.pulls.load()) << r.out;
}

}  // namespace
