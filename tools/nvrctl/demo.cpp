// nvrctl demo: the recorder's typical request path, run against a camera
// simulator on loopback, with nothing to set up.
#include <json-c/json.h>
#include <netinet/in.h>
#include <nvrkit/nvrkit.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "common.h"
#include "png_writer.h"
#include "simulator.h"
#include "simulator_tls.h"
#include "simulator_wsd.h"

namespace nvrctl {
namespace {

struct Step {
  std::string name;
  std::string result;
  bool ok = false;
  bool skipped = false;
  double ms = 0;
};

class Report {
 public:
  explicit Report(bool json) : json_(json) {}
  template <typename F>
  void run(const std::string& name, F&& body) {
    Step step;
    step.name = name;
    double start = now_ms();
    body(step);
    step.ms = now_ms() - start;
    if (!json_) {
      const char* tag = step.skipped ? "skip" : step.ok ? " ok " : "FAIL";
      std::printf("  [%s] %-44s %9.3f ms  %s\n", tag, step.name.c_str(), step.ms,
                  printable(step.result).c_str());
      std::fflush(stdout);
    }
    steps_.push_back(step);
  }
  int finish() const {
    int passed = 0, failed = 0, skipped = 0;
    for (const Step& s : steps_) (s.skipped ? skipped : s.ok ? passed : failed)++;
    if (json_) {
      std::cout << "{\"steps\":[";
      for (size_t i = 0; i < steps_.size(); ++i) {
        const Step& s = steps_[i];
        std::cout << (i ? "," : "") << "{\"step\":" << json_quote(s.name)
                  << ",\"ok\":" << (s.ok ? "true" : "false")
                  << ",\"skipped\":" << (s.skipped ? "true" : "false")
                  << ",\"result\":" << json_quote(s.result) << ",\"ms\":" << ms_text(s.ms) << "}";
      }
      std::cout << "],\"passed\":" << passed << ",\"failed\":" << failed << ",\"skipped\":" << skipped;
      if (failed != 0)
        std::cout << json_failure_fields(kFailed, std::to_string(failed) + " of the demo's steps failed");
      std::cout << "}\n";
    } else {
      std::printf("demo: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    }
    return failed == 0 ? kOk : kFailed;
  }

 private:
  bool json_;
  std::vector<Step> steps_;
};

// Takes a reply header by header and payload by payload, as a recorder's
// subclass does.
class StatusReader : public THTTPSession {
 public:
  StatusReader(char* host, int port) : THTTPSession(host, port, 5, true, true, nullptr, -1, false) {}
  void resolveHTTPHeader(unsigned char* line, int len) override {
    headers.emplace_back(reinterpret_cast<char*>(line), static_cast<size_t>(len));
  }
  void resolveHTTPPayload(unsigned char* data, int len) override {
    payload.append(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  }
  std::vector<std::string> headers;
  std::string payload;
};

std::string random_password() {
  std::random_device rd;
  std::string p = "demo-";
  const char* digits = "abcdefghijkmnpqrstuvwxyz23456789";
  for (int i = 0; i < 12; ++i) p += digits[rd() % 32];
  return p;
}

// A test pattern: eight vertical colour bars over a luma ramp.
void make_pattern(int w, int h, std::vector<unsigned char>* frame) {
  static const unsigned char bars[8][3] = {// Y, U, V
                                           {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                           {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  frame->assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  unsigned char* y = frame->data();
  unsigned char* u = y + w * h;
  unsigned char* v = u + (w / 2) * (h / 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = bars[c * 8 / w][0];
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      u[r * (w / 2) + c] = bars[(2 * c) * 8 / w][1];
      v[r * (w / 2) + c] = bars[(2 * c) * 8 / w][2];
    }
}

int run_demo(const Globals& g, const std::string& png_path, int png_fd) {
  const std::string user = "admin";
  const std::string password = random_password();
  CameraSimulator camera(user, password);
  // Its ONVIF services too, for the enrolment step.
  camera.set_onvif(OnvifOptions{});
  if (!camera.start()) return fail(kFailed, "cannot start the camera simulator on 127.0.0.1");
  const int port = camera.port();
  if (!g.json) {
    std::printf("nvrctl demo: camera simulator on 127.0.0.1:%d (user %s, a fresh random password)\n", port,
                user.c_str());
    std::fflush(stdout);
  }
  Report report(g.json);
  auto host = c_text("localhost");
  auto user_c = c_text(user), pass_c = c_text(password), wrong_c = c_text("not-" + password);

  report.run("resolve localhost through the IP table", [&](Step& s) {
    char first[32] = "", second[32] = "";
    bool a = resolve_ip(first, host.data());
    double t = now_ms();
    bool b = resolve_ip(second, host.data());
    double cached = now_ms() - t;
    s.ok = a && b && std::strcmp(first, "127.0.0.1") == 0 && std::strcmp(first, second) == 0;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s (again from the table in %.3f ms)", first, cached);
    s.result = buf;
  });

  auto status_request = c_text("GET /status");
  report.run("HTTP status page, right credentials", [&](Step& s) {
    THTTPSession http(host.data(), port, user_c.data(), pass_c.data(), status_request.data(), false, nullptr,
                      5, nullptr, nullptr, -1, false);
    s.ok = http.state == kHttpOk;
    s.result = "state " + std::to_string(http.state) + " (" + http_state_name(http.state) + ")";
  });
  report.run("HTTP status page, wrong password", [&](Step& s) {
    THTTPSession http(host.data(), port, user_c.data(), wrong_c.data(), status_request.data(), false, nullptr,
                      5, nullptr, nullptr, -1, false);
    s.ok = http.state == kHttpUnauthorized;
    s.result = "state " + std::to_string(http.state) + " (" + http_state_name(http.state) + ")";
  });

  report.run("HTTP status page from a Digest-only camera", [&](Step& s) {
    // A second camera that refuses Basic and offers SHA-256 and MD5 Digest:
    // the session answers the strongest challenge by itself.
    CameraSimulator digest_camera(user, password);
    digest_camera.set_digest(DigestMode::kBoth, false);
    if (!digest_camera.start()) {
      s.result = "cannot start the Digest camera";
      return;
    }
    THTTPSession http(host.data(), digest_camera.port(), user_c.data(), pass_c.data(), status_request.data(),
                      false, nullptr, 5, nullptr, nullptr, -1, false);
    const NvrAuthScheme scheme = nvrkit_http_last_auth_scheme();
    http.skip_shutdown = true;
    s.ok = http.state == kHttpOk && scheme == NvrAuthScheme::kDigestSha256;
    s.result = "state " + std::to_string(http.state) + " (" + http_state_name(http.state) + "), " +
               nvrkit_auth_scheme_name(scheme);
  });

  report.run("HTTPS status page, certificate pinned", [&](Step& s) {
    // The simulator's certificate is self-signed and made afresh: pinning its
    // fingerprint is how a recorder trusts such a camera.
    TlsFront front;
    if (!front.start(port)) {
      s.result = "cannot start the simulator's TLS front";
      return;
    }
    NvrTlsOptions pinned;
    pinned.trust = NvrTlsTrust::kPin;
    pinned.pin = front.fingerprint().c_str();
    auto ip = c_text("127.0.0.1");
    THTTPSession https(ip.data(), front.port(), user_c.data(), pass_c.data(), status_request.data(), false,
                       nullptr, 5, nullptr, nullptr, -1, false, &pinned);
    https.skip_shutdown = true;
    NvrTlsOptions other = pinned;
    std::string zero_pin = "sha256:";
    for (int i = 0; i < 32; ++i) zero_pin += i ? ":00" : "00";
    other.pin = zero_pin.c_str();
    THTTPSession refused(ip.data(), front.port(), user_c.data(), pass_c.data(), status_request.data(), false,
                         nullptr, 5, nullptr, nullptr, -1, false, &other);
    refused.skip_shutdown = true;
    const NvrReason why = nvrkit_last_reason();
    s.ok = https.state == kHttpOk && refused.sock < 0 && why == NvrReason::kTlsPinMismatch;
    s.result = "state " + std::to_string(https.state) + " with pin " + front.fingerprint().substr(0, 22) +
               "...; another pin: " + nvrkit_reason_name(why);
  });

  std::string reported_manufacturer;
  report.run("JSON status, header by header and payload", [&](Step& s) {
    StatusReader reader(host.data(), port);
    auto req = c_text("GET /status.json");
    if (reader.sock < 0 ||
        reader.send_request(user_c.data(), pass_c.data(), req.data(), nullptr, nullptr) != 0) {
      s.result = "no connection";
      return;
    }
    unsigned char buf[256];
    reader.RecvHTTPPayload(buf, sizeof buf);  // the head: every header line through the hook
    if (reader.header_pending) {
      s.result = "the reply head did not arrive";
      return;
    }
    while (reader.content_remaining > 0 && reader.RecvHTTPPayload(buf, sizeof buf) > 0) {
    }
    std::string manufacturer;
    json_object* root = json_tokener_parse(reader.payload.c_str());
    json_object* m = root ? json_object_object_get(root, "manufacturer") : nullptr;
    if (m != nullptr) manufacturer = json_object_get_string(m);
    if (root) json_object_put(root);
    s.ok = !reader.headers.empty() && !manufacturer.empty();
    s.result = std::to_string(reader.headers.size()) + " header lines, " +
               std::to_string(reader.payload.size()) + " payload bytes, manufacturer \"" + manufacturer +
               "\"";
    reported_manufacturer = manufacturer;
  });

  report.run("REST request and its JSON result", [&](Step& s) {
    auto target = c_text("POST /api/v1/status");
    std::string body = "{\"query\":\"recording\"}", reply, err_str;
    char local_ip[32] = "";
    int r = generic_send_RESTful_req(target.data(), body, reply, port, 5, host.data(), local_ip);
    json_object* root = nullptr;
    int err_no = kRestNoErrNo;
    int p = r == kRestOk ? generic_parse_json_result(reply, &root, &err_no, err_str) : r;
    if (root != nullptr) json_object_put(root);
    s.ok = r == kRestOk && p == kRestOk && err_no == 0;
    s.result = "result " + std::to_string(r) + ", err_no " + std::to_string(err_no) + ", err_str \"" +
               err_str + "\", local address " + local_ip;
  });

  report.run("manufacturer recognition", [&](Step& s) {
    CDeviceInformation device;
    device.SetManufacturerName(reported_manufacturer.c_str());
    s.ok = device.manufacturer_id != 0;
    s.result = "\"" + reported_manufacturer + "\" is code " + std::to_string(device.manufacturer_id) +
               " (\"" + device.GetManufacturerName() + "\")";
  });

  report.run("data token signed and verified", [&](Step& s) {
    auto data = c_text("channel=1&model=P1375&event=motion");
    char tokened[256];
    bool signed_ok = GetDataWithToken(data.data(), tokened, sizeof tokened);
    bool legal = signed_ok && IsDataWithTokenLegal(tokened);
    std::string tampered = tokened;
    size_t at = tampered.find("motion");
    if (at != std::string::npos) tampered.replace(at, 6, "motioN");
    auto tampered_c = c_text(tampered);
    bool tampered_refused = !IsDataWithTokenLegal(tampered_c.data());
    s.ok = signed_ok && legal && tampered_refused;
    s.result = std::string(signed_ok ? tokened : "(not signed)") +
               (tampered_refused ? "; a changed copy is refused" : "");
  });

  report.run("test pattern through yuv2rgb to PNG", [&](Step& s) {
    const int w = 320, h = 240;
    std::vector<unsigned char> frame;
    make_pattern(w, h, &frame);
    std::vector<unsigned char> bgr(static_cast<size_t>(w) * h * 3);
    unsigned char* y = frame.data();
    unsigned char* u = y + w * h;
    unsigned char* v = u + (w / 2) * (h / 2);
    yuv2rgb(w, h, bgr.data(), bgr.data() + 1, bgr.data() + 2, y, v, u);
    // The first bar is Y 235 (254 in all three), the red bar saturates red.
    const unsigned char* red_bar = &bgr[(5 * w / 8 + 2) * 3];
    bool colours = bgr[0] == 254 && bgr[1] == 254 && bgr[2] == 254 && red_bar[2] == 254 && red_bar[0] == 0;
    std::string error;
    // The temporary file made for the picture is written through its own
    // descriptor's path: mkstemp made it, nobody else's file is followed.
    bool written = write_png_bgr(png_fd >= 0 ? "/proc/self/fd/" + std::to_string(png_fd) : png_path, w, h,
                                 bgr.data(), &error);
    s.ok = colours && written;
    s.result = written ? png_path + (colours ? "" : " (colours off)") : error;
  });

  report.run("network interfaces", [&](Step& s) {
    netcom_nic_dev_name_st* list = nullptr;
    int r = netcom_NIC_Get_Dev_Name_List(&list);
    std::string names;
    for (netcom_nic_dev_name_st* d = list; d != nullptr; d = d->next) {
      NIC_INFO info{};
      names += (names.empty() ? "" : ", ") + std::string(d->name);
      if (netcom_NIC_Get_Info(d->name, &info) >= 0 && info.ip[0] != '\0') names += std::string(" ") + info.ip;
    }
    netcom_NIC_Free_Dev_Name_List(list);
    NIC_INFO lo{};
    char lo_name[] = "lo";
    bool loopback = netcom_NIC_Get_Info(lo_name, &lo) >= 0 && std::strcmp(lo.ip, "127.0.0.1") == 0;
    s.ok = r == 0 && loopback;
    s.result = std::to_string(netcom_NIC_Count_Interface()) + " usable: " + (names.empty() ? "none" : names) +
               (loopback ? "; lo 127.0.0.1" : "; lo not found");
  });

  report.run("ping 127.0.0.1", [&](Step& s) {
    // Without root the library uses the ICMP datagram socket where
    // net.ipv4.ping_group_range admits this user; only when neither socket is
    // allowed is the step skipped.
    errno = 0;
    s.ok = ping("127.0.0.1", 1000, nullptr);
    if (!s.ok && errno == EPERM) {
      s.skipped = true;
      s.result = "not permitted (needs CAP_NET_RAW or a group in net.ipv4.ping_group_range)";
      return;
    }
    s.result = s.ok ? "answered" : "no answer within 1 s";
  });

  // The simulator's responder on loopback, reached by a directed probe
  // (multicast would go out on the machine's own networks).
  WsdResponder responder;
  const bool responding = responder.start({wsd_camera_for(camera, "127.0.0.1")}, "127.0.0.1", 0);
  auto discover = [&](WsdProbeResult* r) {
    WsdProbeOptions options;
    options.multicast = false;
    options.directed = {"127.0.0.1"};
    options.port = responder.port();
    options.timeout_ms = 300;
    return responding && wsd_probe(options, r) && r->devices.size() == 1;
  };

  report.run("find the camera by WS-Discovery", [&](Step& s) {
    if (!responding) {
      s.result = "cannot start the simulator's WS-Discovery responder";
      return;
    }
    WsdProbeResult r;
    s.ok = discover(&r) && r.devices[0].manufacturer_id != 0;
    s.result = r.devices.empty() ? "not found" + (r.error.empty() ? "" : ": " + r.error)
                                 : r.devices[0].name + " " + r.devices[0].hardware + " at " +
                                       (r.devices[0].xaddrs.empty() ? "?" : r.devices[0].xaddrs[0]);
  });

  report.run("enrol the camera by ONVIF", [&](Step& s) {
    // What a recorder does with a camera it found: the first address that
    // answers, what the camera is, its profiles, a stream address and a
    // snapshot, with a WS-Security token in the camera's clock.
    WsdProbeResult found;
    if (!discover(&found)) {
      s.result = "not discovered" + (found.error.empty() ? "" : ": " + found.error);
      return;
    }
    NvrOnvifDevice device;
    device.user = user;
    device.password = password;
    NvrOnvifDateTime clock;
    NvrOnvifDeviceInfo info;
    NvrOnvifProfiles profiles;
    NvrOnvifUri stream, snapshot_uri;
    NvrOnvifSnapshot snapshot;
    const NvrOnvifCall* failed = nullptr;
    if (nvrkit_onvif_open_xaddrs(found.devices[0].xaddrs, &device, &clock) != kOnvifOk) {
      failed = &clock.call;
    } else if (nvrkit_onvif_get_device_information(&device, &info) != kOnvifOk) {
      failed = &info.call;
    } else if (nvrkit_onvif_get_profiles(&device, NvrOnvifMedia::kAuto, &profiles) != kOnvifOk) {
      failed = &profiles.call;
    } else if (profiles.profiles.empty()) {
      s.result = "the camera has no media profiles";
      return;
    } else if (nvrkit_onvif_get_stream_uri(&device, NvrOnvifMedia::kAuto, profiles.profiles[0].token,
                                           NvrOnvifTransport::kRtspTcp, &stream) != kOnvifOk) {
      failed = &stream.call;
    } else if (nvrkit_onvif_get_snapshot_uri(&device, NvrOnvifMedia::kAuto, profiles.profiles[0].token,
                                             &snapshot_uri) != kOnvifOk) {
      failed = &snapshot_uri.call;
    } else if (nvrkit_onvif_fetch_snapshot(&device, snapshot_uri.address.url, &snapshot) != kOnvifOk) {
      failed = &snapshot.call;
    }
    if (failed != nullptr) {
      s.result = failed->error.empty() ? nvrkit_onvif_result_name(failed->result) : failed->error;
      return;
    }
    // A JPEG starts with its SOI marker.
    const bool jpeg = snapshot.image.compare(0, 2, "\xFF\xD8") == 0;
    s.ok = jpeg && !stream.address.url.empty();
    s.result = info.manufacturer + " " + info.model + " (firmware " + info.firmware_version + "), " +
               std::to_string(profiles.profiles.size()) + " profiles, " + stream.address.url + ", snapshot " +
               std::to_string(snapshot.image.size()) + " bytes" + (jpeg ? " of JPEG" : " (not a JPEG)");
  });

  camera.stop();
  return report.finish();
}

void add_demo_command(CLI::App& app, Globals& g, Action& action) {
  static std::string png_path;
  auto* demo = app.add_subcommand(
      "demo", "run the recorder's typical request path against a camera simulator on loopback");
  demo->add_option(
          "--png", png_path,
          "where to write the converted test frame (empty: a new temporary file, whose path is printed)")
      ->type_name("FILE");
  demo->add_flag("--json", g.json, "print JSON");
  demo->callback([&] {
    action = [&] {
      if (!png_path.empty()) return run_demo(g, png_path, -1);
      // A fresh file of our own (mkstemp: O_EXCL, mode 0600), never a fixed
      // name in a shared directory that another user could have planted.
      const char* tmpdir = getenv("TMPDIR");
      std::string templ = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/nvrctl-demo-frame-XXXXXX.png";
      std::vector<char> name(templ.begin(), templ.end());
      name.push_back('\0');
      const int fd = mkstemps(name.data(), 4);
      if (fd < 0)
        return fail(kIoError, "cannot create a temporary file in " + templ.substr(0, templ.rfind('/')));
      const int code = run_demo(g, name.data(), fd);
      close(fd);
      return code;
    };
  });
}

const Registrar registrar(10, add_demo_command);

}  // namespace
}  // namespace nvrctl
