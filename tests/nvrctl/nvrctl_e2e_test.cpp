// Runs the installed nvrctl as an engineer would and checks what it prints
// and how it exits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome nvrctl(const std::string& args) {
  Outcome r;
  // Braces: the helper adds its own 2>&1 after the command.
  r.status = nvrtest::shell("{ " + std::string(NVRCTL_INSTALLED) + " " + args + " 2>/dev/null; }", &r.out);
  return r;
}

Outcome nvrctl_with_stderr(const std::string& args) {
  Outcome r;
  r.status = nvrtest::shell(std::string(NVRCTL_INSTALLED) + " " + args, &r.out);
  return r;
}

// Standard error only (standard output and the library's log dropped).
Outcome nvrctl_stderr_only(const std::string& args) {
  Outcome r;
  r.status = nvrtest::shell(
      "{ HOSTUTIL_DEBUG_LOG=off " + std::string(NVRCTL_INSTALLED) + " " + args + " 2>&1 >/dev/null; }",
      &r.out);
  return r;
}

TEST(NvrctlDemo, PassesOnAFreshBuild) {
  nvrtest::TempDir dir;
  Outcome r = nvrctl_with_stderr("demo --png " + dir.file("frame.png"));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("0 failed")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("FAIL")) << r.out;
  EXPECT_EQ(0, access(dir.file("frame.png").c_str(), R_OK));
}

TEST(NvrctlDemo, AFailingStepFailsTheRunAndTheJsonReportSaysWhich) {
  // The frame cannot be written: that step fails, the others still run.
  Outcome r = nvrctl("demo --json --png /nonexistent-dir/frame.png");
  EXPECT_EQ(1, r.status) << r.out;
  json_object* root = json_tokener_parse(r.out.c_str());
  ASSERT_NE(nullptr, root) << "not JSON: " << r.out;
  json_object *steps = nullptr, *failed = nullptr, *passed = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(root, "steps", &steps));
  ASSERT_TRUE(json_object_object_get_ex(root, "failed", &failed));
  ASSERT_TRUE(json_object_object_get_ex(root, "passed", &passed));
  EXPECT_EQ(1, json_object_get_int(failed));
  EXPECT_LT(5, json_object_get_int(passed));
  std::string failing;
  for (size_t i = 0; i < json_object_array_length(steps); ++i) {
    json_object *step = json_object_array_get_idx(steps, i), *ok = nullptr, *name = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(step, "ok", &ok));
    ASSERT_TRUE(json_object_object_get_ex(step, "step", &name));
    if (!json_object_get_boolean(ok)) failing = json_object_get_string(name);
  }
  EXPECT_NE(std::string::npos, failing.find("PNG")) << failing;
  json_object_put(root);
}

class NvrctlHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.start());
    std::ofstream(dir_.file("right")) << "s3cret-pass\n";
    std::ofstream(dir_.file("wrong")) << "guess\n";
  }
  std::string http(const std::string& password_file, const std::string& request = "GET /status") {
    return "http 127.0.0.1 -p " + std::to_string(camera_.port()) + " -u admin --password-file " +
           dir_.file(password_file) + " -r '" + request + "' -t 2";
  }
  nvrtest::TempDir dir_;
  nvrctl::CameraSimulator camera_{"admin", "s3cret-pass"};
};

TEST_F(NvrctlHttp, StatesAndExitCodesForRightAndWrongCredentials) {
  struct Case {
    std::string password_file, request;
    int state, exit_code;
  } cases[] = {
      {"right", "GET /status", 3, 0},     // success
      {"right", "GET /snapshot", 4, 0},   // 204
      {"wrong", "GET /status", 5, 4},     // refused credentials
      {"right", "GET /missing", 9, 5},    // 404
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password_file + " " + c.request);
    Outcome r = nvrctl(http(c.password_file, c.request) + " --json");
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"state\":" + std::to_string(c.state))) << r.out;
  }
}

TEST_F(NvrctlHttp, PasswordNeverShowsInOutputOrLogs) {
  Outcome r = nvrctl_with_stderr(http("wrong") + " --print-reply");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(std::string::npos, r.out.find("guess")) << r.out;
  r = nvrctl_with_stderr(http("right") + " --print-reply");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string::npos, r.out.find("s3cret-pass")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("manufacturer=Axis")) << r.out;
}

TEST_F(NvrctlHttp, PasswordTypedOnATerminalIsNotEchoed) {
  for (const char* source : {"", " --password-stdin"}) {
    SCOPED_TRACE(source);
    const std::string command = std::string(NVRCTL_INSTALLED) + " http 127.0.0.1 -p " +
                                std::to_string(camera_.port()) + " -r 'GET /status' -u admin -t 2" + source;
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("HOSTUTIL_DEBUG_LOG", "off", 1);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Type once the prompt shows.
    std::string seen;
    char buf[512];
    while (seen.find("password for admin: ") == std::string::npos) {
      pollfd p{terminal, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(terminal, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    const std::string typed = "s3cret-pass\n";
    ASSERT_EQ(static_cast<ssize_t>(typed.size()), write(terminal, typed.data(), typed.size()));
    for (;;) {
      pollfd q{terminal, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      ssize_t n = read(terminal, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    int status = -1;
    waitpid(child, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(std::string::npos, seen.find("state 3")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("s3cret")) << seen;
  }
}

TEST(NvrctlHttpPeers, RequestCarriesTheHostHeaderHttp11Needs) {
  // A server that, like most camera web servers, answers 400 to an HTTP/1.1
  // request without a Host line.
  std::string head;
  std::mutex head_lock;
  nvrtest::LoopbackServer server([&](nvrtest::Connection& c) {
    std::string h = c.read_until("\r\n\r\n");
    {
      std::lock_guard<std::mutex> guard(head_lock);
      head = h;
    }
    bool has_host = h.find("\r\nHost: 127.0.0.1:") != std::string::npos;
    c.send(has_host ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                    : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  Outcome r =
      nvrctl("http 127.0.0.1 -p " + std::to_string(server.port()) + " -r 'GET /index.html' -t 2 --json");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"state\":3")) << r.out;
  std::lock_guard<std::mutex> guard(head_lock);
  EXPECT_EQ(
      0u, head.find("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"))
      << head;
}

TEST(NvrctlHttpPeers, PrintedReplyKeepsABodyWithoutALastLineFeed) {
  nvrtest::LoopbackServer server(
      nvrtest::LoopbackServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"recording\":1}"));
  Outcome r = nvrctl("http 127.0.0.1 -p " + std::to_string(server.port()) + " -t 2 --print-reply");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Content-Length: 15\r\n\r\n{\"recording\":1}")) << r.out;
}

TEST(NvrctlHttpPeers, UnrecognisedReplyAndUnreachablePeer) {
  nvrtest::LoopbackServer garbage(nvrtest::LoopbackServer::answer("SSH-2.0-OpenSSH_9.2\r\n"));
  Outcome r = nvrctl("http 127.0.0.1 -p " + std::to_string(garbage.port()) + " -r 'GET /' -t 2 --json");
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"state\":6")) << r.out;

  // A port nobody listens on: the connection fails and the state stays 0.
  int port;
  {
    nvrtest::LoopbackServer closed(nvrtest::LoopbackServer::reply(""));
    port = closed.port();
  }
  r = nvrctl("http 127.0.0.1 -p " + std::to_string(port) + " -r 'GET /' -t 1 --json");
  EXPECT_NE(0, r.status) << r.out;
}

TEST(NvrctlUsage, BadArgumentsGiveTheUsageExitCode) {
  for (const char* args : {"", "no-such-command", "http", "http 127.0.0.1 -p 99999", "b64 sideways",
                           "yuv2png /nonexistent.yuv /tmp/x.png", "rest 'GET /' -p notaport"}) {
    SCOPED_TRACE(args);
    Outcome r = nvrctl(args);
    EXPECT_EQ(2, r.status) << r.out;
  }
  Outcome help = nvrctl("--help");
  EXPECT_EQ(0, help.status);
  for (const char* cmd : {"demo", "http", "rest", "resolve", "ping", "nics", "nic", "mac", "eeprom-mac", "b64", "md5",
                          "token", "manufacturer", "yuv2png", "discover"})
    EXPECT_NE(std::string::npos, help.out.find(cmd)) << cmd;
  Outcome sub = nvrctl("http --help");
  EXPECT_EQ(0, sub.status);
  EXPECT_NE(std::string::npos, sub.out.find("--password-file"));
}

TEST(NvrctlExitCodes, FailuresAreToldOnStandardErrorWithTheirOwnCode) {
  nvrtest::TempDir dir;
  const std::string missing = dir.file("missing");
  int closed_port;
  {
    nvrtest::LoopbackServer closed(nvrtest::LoopbackServer::reply(""));
    closed_port = closed.port();
  }
  nvrtest::LoopbackServer garbage(nvrtest::LoopbackServer::answer("SSH-2.0-OpenSSH_9.2\r\n"));
  struct Case {
    std::string args;
    int exit_code;
  } cases[] = {
      {"md5 " + missing, 6},
      {"b64 encode --file " + missing, 6},
      {"yuv2png " + missing + " " + dir.file("out.png") + " -W 4 -H 4", 6},
      {"token sign 'ch=1' --key-file " + missing, 6},
      {"http 127.0.0.1 -p 9 -u admin --password-file " + missing, 6},
      // A directory where a file is wanted.
      {"md5 " + dir.path(), 6},
      {"b64 encode --file " + dir.path(), 6},
      {"yuv2png " + dir.path() + " " + dir.file("out.png") + " -W 4 -H 4", 6},
      {"token sign 'ch=1' --key-file " + dir.path(), 6},
      {"http 127.0.0.1 -p 9 -u admin --password-file " + dir.path(), 6},
      {"nic nvrctl-none0", 5},
      {"eeprom-mac nvrctl-none0", 5},
      // The loopback interface exists but has no EEPROM to read.
      {"eeprom-mac lo", 1},
      {"http 127.0.0.1 -t 1 -p " + std::to_string(closed_port), 3},
      {"http 127.0.0.1 -t 1 -p " + std::to_string(garbage.port()), 1},
      {"rest 'GET /api' -t 1 -p " + std::to_string(closed_port), 3},
      {"rest 'GET /api' -t 1 -p " + std::to_string(garbage.port()), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = nvrctl_stderr_only(c.args);
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("nvrctl: ")) << "no message on standard error: " << r.out;
  }
}

TEST(NvrctlRest, PrintsErrNoErrStrAndTheBody) {
  nvrctl::CameraSimulator camera("admin", "x");
  ASSERT_TRUE(camera.start());
  Outcome r = nvrctl("rest 'POST /api/v1/ping' -b '{\"a\":1}' -p " + std::to_string(camera.port()) + " --json");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"err_no\":0")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"err_str\":\"ok\"")) << r.out;
}

// Decodes a PNG with libpng into packed RGB.
bool read_png(const std::string& path, int* w, int* h, std::vector<unsigned char>* rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  return true;
}

int clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

TEST(NvrctlYuv2png, WritesAPngThatDecodesToTheFormulasPixels) {
  nvrtest::TempDir dir;
  const int w = 6, h = 4;
  // Y ramps, U and V differ per 2x2 block.
  std::vector<unsigned char> frame(w * h * 3 / 2);
  for (int i = 0; i < w * h; ++i) frame[i] = static_cast<unsigned char>(16 + i * 9);
  unsigned char* u = &frame[w * h];
  unsigned char* v = u + (w / 2) * (h / 2);
  for (int i = 0; i < (w / 2) * (h / 2); ++i) {
    u[i] = static_cast<unsigned char>(40 + 30 * i);
    v[i] = static_cast<unsigned char>(220 - 25 * i);
  }
  std::ofstream(dir.file("in.yuv"), std::ios::binary).write(reinterpret_cast<char*>(frame.data()), frame.size());
  Outcome r = nvrctl("yuv2png " + dir.file("in.yuv") + " " + dir.file("out.png") + " -W 6 -H 4");
  ASSERT_EQ(0, r.status) << r.out;
  int pw = 0, ph = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(read_png(dir.file("out.png"), &pw, &ph, &rgb));
  ASSERT_EQ(w, pw);
  ASSERT_EQ(h, ph);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      int c = frame[row * w + col] - 16;
      int chroma = (row / 2) * (w / 2) + col / 2;
      int d = u[chroma] - 128, e = v[chroma] - 128;
      const unsigned char* px = &rgb[(row * w + col) * 3];
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(col));
      EXPECT_EQ(clamp((76284 * c + 104595 * e) >> 16), px[0]);
      EXPECT_EQ(clamp((76284 * c - 53281 * e - 25625 * d) >> 16), px[1]);
      EXPECT_EQ(clamp((76284 * c + 132252 * d) >> 16), px[2]);
    }
}

TEST(NvrctlCodec, Base64Md5AndTokensRoundTrip) {
  Outcome enc = nvrctl("b64 encode --text 'camera:1'");
  EXPECT_EQ(0, enc.status);
  EXPECT_EQ("Y2FtZXJhOjE=\n", enc.out);
  Outcome dec = nvrctl("b64 decode --text Y2FtZXJhOjE=");
  EXPECT_EQ("camera:1", dec.out);
  nvrtest::TempDir dir;
  std::ofstream(dir.file("abc")) << "abc";
  Outcome md5 = nvrctl("md5 " + dir.file("abc"));
  EXPECT_EQ(0u, md5.out.find("900150983cd24fb0d6963f7d28e17f72"));
  Outcome sign = nvrctl("token sign 'ch=1&ev=motion'");
  ASSERT_EQ(0, sign.status);
  std::string tokened = sign.out.substr(0, sign.out.find('\n'));
  EXPECT_EQ(0, nvrctl("token verify '" + tokened + "'").status);
  std::string tampered = tokened;
  tampered[3] = '2';
  EXPECT_EQ(1, nvrctl("token verify '" + tampered + "'").status);
}

TEST(NvrctlJson, BinaryTextStaysValidJson) {
  // Decoded bytes and camera replies need not be UTF-8: 0xFF 0xD8 starts a JPEG.
  nvrtest::LoopbackServer jpeg(nvrtest::LoopbackServer::answer(
      std::string("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8\xff\xe0\n", 50)));
  for (const std::string& args :
       {std::string("b64 decode --text /9j/4A== --json"),
        std::string("b64 decode --text 2YXYsdit2KjYpw== --json"),
        "http 127.0.0.1 -t 1 --print-reply --json -p " + std::to_string(jpeg.port())}) {
    SCOPED_TRACE(args);
    Outcome r = nvrctl(args + " | python3 -c 'import json,sys; json.load(sys.stdin.buffer)'");
    EXPECT_EQ(0, r.status) << r.out;
  }
}

TEST(NvrctlDiscover, ListsWhoAnswersTheDatagram) {
  // A device that answers discovery datagrams on a loopback port.
  int device = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(device, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(device, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, getsockname(device, reinterpret_cast<sockaddr*>(&addr), &len));
  std::thread responder([device] {
    pollfd p{device, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    char buf[256];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(device, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) return;
    std::string reply = "CAMERA model=P1375 asked=" + std::string(buf, static_cast<size_t>(n));
    sendto(device, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  Outcome r = nvrctl("discover --to 127.0.0.1 -p " + std::to_string(ntohs(addr.sin_port)) +
                     " -m WHO -t 1000 --json");
  responder.join();
  close(device);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CAMERA model=P1375 asked=WHO")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"from\":\"127.0.0.1:")) << r.out;
}

}  // namespace
