// Runs the installed nvrctl as an engineer would and checks what it prints
// and how it exits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <nvrkit/version.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/http_session.h"
#include "simulator.h"
#include "support/emulator.h"
#include "support/loopback_server.h"
#include "support/nginx_fixture.h"
#include "support/sandbox.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// The binary under test: the installed one, or NVRCTL_UNDER_TEST (to run
// these tests against another build).
std::string binary_path() {
  const char* other = getenv("NVRCTL_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : NVRCTL_INSTALLED;
}

// The binary as a shell command (through the emulator of a cross build).
std::string binary() { return nvrtest::target_program(binary_path()); }

Outcome nvrctl(const std::string& args) {
  Outcome r;
  // Braces: the helper adds its own 2>&1 after the command.
  r.status = nvrtest::shell("{ " + binary() + " " + args + " 2>/dev/null; }", &r.out);
  return r;
}

Outcome nvrctl_with_stderr(const std::string& args) {
  Outcome r;
  r.status = nvrtest::shell(binary() + " " + args, &r.out);
  return r;
}

// Any shell command, its standard output and error captured.
Outcome run(const std::string& command) {
  Outcome r;
  r.status = nvrtest::shell(command, &r.out);
  return r;
}

// Standard error only (standard output and the library's log dropped).
Outcome nvrctl_stderr_only(const std::string& args) {
  Outcome r;
  r.status =
      nvrtest::shell("{ HOSTUTIL_DEBUG_LOG=off " + binary() + " " + args + " 2>&1 >/dev/null; }", &r.out);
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
  // The meanings are nvrctl's words of old, now the library's result texts.
  struct Case {
    std::string password_file, request;
    int state, exit_code;
    const char* meaning;
  } cases[] = {
      {"right", "GET /status", kHttpOk, 0, "ok"},
      {"right", "GET /snapshot", kHttpNoContent, 0, "no content (204)"},
      {"wrong", "GET /status", kHttpUnauthorized, 4, "credentials refused (401)"},
      {"right", "GET /missing", kHttpNotFound, 5, "not found (404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password_file + " " + c.request);
    Outcome r = nvrctl(http(c.password_file, c.request) + " --json");
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"state\":" + std::to_string(c.state))) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"meaning\":\"" + std::string(c.meaning) + "\"")) << r.out;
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
    const std::string command = binary() + " http 127.0.0.1 -p " + std::to_string(camera_.port()) +
                                " -r 'GET /status' -u admin -t 2" + source;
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
  // Head lines end in LF on the terminal (a CR would be escaped as \x0D).
  EXPECT_NE(std::string::npos, r.out.find("Content-Length: 15\n\n{\"recording\":1}")) << r.out;
}

TEST(NvrctlHttpPeers, NoTimeOutWaitsForASlowCamera) {
  // -t 0: no limit, so a camera that answers after a pause is waited for.
  nvrtest::LoopbackServer server([](nvrtest::Connection& conn) {
    conn.read_until("\r\n\r\n");
    conn.pause(300);
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Outcome r = nvrctl("http 127.0.0.1 -p " + std::to_string(server.port()) + " -t 0");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("state 3: ok, HTTP/1.1 200 OK")) << r.out;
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
  for (const char* cmd : {"demo", "http", "rest", "resolve", "ping", "nics", "nic", "mac", "eeprom-mac",
                          "b64", "md5", "token", "manufacturer", "yuv2png", "discover"})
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
  Outcome r =
      nvrctl("rest 'POST /api/v1/ping' -b '{\"a\":1}' -p " + std::to_string(camera.port()) + " --json");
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
  std::ofstream(dir.file("in.yuv"), std::ios::binary)
      .write(reinterpret_cast<char*>(frame.data()), frame.size());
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
  Outcome r =
      nvrctl("discover --to 127.0.0.1 -p " + std::to_string(ntohs(addr.sin_port)) + " -m WHO -t 1000 --json");
  responder.join();
  close(device);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CAMERA model=P1375 asked=WHO")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"from\":\"127.0.0.1:")) << r.out;
}

// Writes `n` bytes of random data (a fixed seed per size) to `path`.
void random_file(const std::string& path, size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(NvrctlCodec, Base64AgreesWithCoreutilsBothWaysWrappedAndUnwrapped) {
  nvrtest::TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("out");
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 80; ++n) sizes.push_back(n);
  for (size_t n : {114, 170, 171, 999, 1000, 1001, 4095, 65535, 65536, 196609, 1048583, 3145731})
    sizes.push_back(n);
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    random_file(in, n);
    // coreutils wraps at 76 columns, openssl at 64, -w0 not at all; nvrctl
    // decodes each to the original bytes.
    for (const std::string& encoder : {std::string("base64"), std::string("base64 -w0"),
                                       std::string("base64 -w 7"), std::string("openssl base64")}) {
      SCOPED_TRACE(encoder);
      Outcome r =
          run(encoder + " < " + in + " | " + binary() + " b64 decode > " + out + " && cmp " + in + " " + out);
      EXPECT_EQ(0, r.status) << r.out;
    }
    Outcome r = nvrctl("b64 encode --file " + in + " | base64 -d > " + out + " && cmp " + in + " " + out);
    EXPECT_EQ(0, r.status) << r.out;
    // Unwrapped, the encodings are the same text.
    EXPECT_EQ(0, nvrtest::shell("bash -c '" + binary() + " b64 encode --file " + in +
                                " | cmp - <(base64 -w0 < " + in + "; echo)'"))
        << n;
  }
}

TEST(NvrctlCodec, Base64DecodeRefusesWhatCoreutilsRefuses) {
  for (const char* text : {"!!!!", "YWJj!", "YW=j", "YWJjZA==YQ", "Y", "YWJj\x1b", "YWJjZA=\n=\n="}) {
    SCOPED_TRACE(text);
    const std::string quoted = "'" + std::string(text) + "'";
    EXPECT_NE(0, nvrtest::shell("printf %s " + quoted + " | base64 -d > /dev/null"));
    Outcome r = nvrctl_stderr_only("b64 decode --text " + quoted);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("nvrctl: ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << "a raw ESC on standard error";
  }
  // Spaces and CR LF line ends are refused as base64 -d refuses them, and
  // taken with -i as base64 -d -i takes them.
  Outcome spaced = run("printf 'YW Jj\\r\\n\\tZA ==' | " + binary() + " b64 decode");
  EXPECT_EQ(1, spaced.status);
  spaced = run("printf 'YW Jj\\r\\n\\tZA ==' | " + binary() + " b64 decode --ignore-garbage");
  EXPECT_EQ(0, spaced.status);
  EXPECT_EQ("abcd", spaced.out);
}

TEST(NvrctlCodec, Md5PrintsSeveralFilesAsMd5sumDoes) {
  nvrtest::TempDir dir;
  std::vector<std::string> names = {dir.file("empty"), dir.file("one"), dir.file("big"),
                                    dir.file("back\\slash"), dir.file("line\nfeed")};
  random_file(names[0], 0);
  random_file(names[1], 1);
  random_file(names[2], 3 * 1048576 + 17);
  random_file(names[3], 100);
  random_file(names[4], 64);
  std::string args;
  for (const std::string& n : names) args += " '" + n + "'";
  Outcome mine = nvrctl("md5" + args);
  std::string theirs;
  ASSERT_EQ(0, nvrtest::shell("md5sum" + args, &theirs));
  EXPECT_EQ(0, mine.status);
  EXPECT_EQ(theirs, mine.out);
  // Standard input, by default and as "-".
  for (const char* arg : {"", " -"}) {
    theirs.clear();
    mine = run(binary() + " md5" + arg + " < " + names[2]);
    ASSERT_EQ(0, nvrtest::shell(std::string("md5sum") + arg + " < " + names[2], &theirs));
    EXPECT_EQ(theirs, mine.out) << arg;
  }
  // A file that cannot be read is told, and the others are still digested.
  mine = nvrctl("md5 " + dir.file("missing") + " " + names[1]);
  EXPECT_EQ(6, mine.status);
  theirs.clear();
  ASSERT_EQ(0, nvrtest::shell("md5sum " + names[1], &theirs));
  EXPECT_EQ(theirs, mine.out);
}

// Runs nvrctl with a wall clock around it.
Outcome timed_nvrctl(const std::string& args, double* wall_ms) {
  auto start = std::chrono::steady_clock::now();
  Outcome r = nvrctl(args);
  *wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The time nvrctl printed for its wait: the last "(12.345 ms" of its text
// output; -1 when it printed none.
double printed_wait_ms(const std::string& out) {
  static const std::regex stamp(R"(\((\d+\.\d{3}) ms)");
  double ms = -1;
  for (std::sregex_iterator it(out.begin(), out.end(), stamp), end; it != end; ++it) ms = std::stod((*it)[1]);
  return ms;
}

// The simulator's user and password as http takes them: -u and a password
// file in `dir`.
std::string simulator_credentials(const nvrtest::TempDir& dir) {
  std::ofstream(dir.file("pw")) << "s3cret-pass\n";
  return " -u admin --password-file " + dir.file("pw") + " -t 2";
}

TEST(NvrctlHostArguments, HostPortAndUrlsAreUnderstoodAndMistakesRefused) {
  nvrctl::CameraSimulator camera("admin", "s3cret-pass");
  ASSERT_TRUE(camera.start());
  nvrtest::TempDir dir;
  const std::string port = std::to_string(camera.port());
  const std::string cred = simulator_credentials(dir) + " --json";
  struct Case {
    std::string args;
    int exit_code;
    int state;  // -1: no state printed
  } cases[] = {
      {"http 127.0.0.1:" + port + " -r 'GET /status'" + cred, 0, kHttpOk},
      {"http http://127.0.0.1:" + port + "/status" + cred, 0, kHttpOk},
      {"http http://localhost:" + port + "/missing" + cred, 5, kHttpNotFound},
      {"http '' -p " + port + cred, 2, -1},
      {"http 127.0.0.1:" + port + " -p " + port + cred, 2, -1},
      {"http 127.0.0.1 -p " + port + " -r /status" + cred, 2, -1},
      {"http 127.0.0.1 -p " + port + " -r 'GET /a b'" + cred, 2, -1},
      {"http 127.0.0.1 -p " + port + " -r \"$(printf 'GET /x\\r\\nX-Injected: 1')\"" + cred, 2, -1},
      {"http 127.0.0.1: " + cred, 2, -1},
      {"http 127.0.0.1:0" + cred, 2, -1},
      {"http 127.0.0.1:65536" + cred, 2, -1},
      {"http 127.0.0.1:8o" + cred, 2, -1},
      {"http 'cam era'" + cred, 2, -1},
      {"http \"$(printf 'cam\\r\\nX-Injected: 1')\" -p " + port + cred, 2, -1},
      {"http ftp://127.0.0.1/" + cred, 2, -1},
      {"http http://127.0.0.1:" + port + "/status -r 'GET /status'" + cred, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const int served_before = camera.served();
    Outcome r = nvrctl_with_stderr(c.args);
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    if (c.state >= 0) {
      EXPECT_NE(std::string::npos, r.out.find("\"state\":" + std::to_string(c.state))) << r.out;
    } else {
      EXPECT_NE(std::string::npos, r.out.find("nvrctl: ")) << "no reason given: " << r.out;
      EXPECT_EQ(served_before, camera.served()) << "a refused command still sent a request";
    }
  }
}

TEST(NvrctlHostArguments, RestTakesHostPortAndRefusesAPortGivenTwice) {
  nvrctl::CameraSimulator service("admin", "x");
  ASSERT_TRUE(service.start());
  const std::string port = std::to_string(service.port());
  struct Case {
    std::string args;
    int exit_code;
  } cases[] = {
      {"rest 'GET /api/v1/ping' -H 127.0.0.1:" + port, 0},
      {"rest 'GET /api/v1/ping' -H localhost -p " + port, 0},
      {"rest 'GET /api/v1/ping' -H 127.0.0.1:" + port + " -p " + port, 2},
      {"rest 'GET /api/v1/ping'", 2},
      {"rest /api/v1/ping -p " + port, 2},
      {"rest 'GET /api/v1/ping' -H '127.0.0.1:' -p " + port, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const int served_before = service.served();
    Outcome r = nvrctl_with_stderr(c.args + " -t 2");
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    if (c.exit_code == 0) {
      EXPECT_NE(std::string::npos, r.out.find("err_str ok")) << r.out;
    } else {
      EXPECT_NE(std::string::npos, r.out.find("nvrctl: ")) << r.out;
      EXPECT_EQ(served_before, service.served()) << "a refused command still sent a request";
    }
  }
}

// IPv6 peers in every form the tool takes, against the camera on [::1]:
// bare, in brackets with a port, with a zone typed by hand or written as a
// URL writes it ("%25"); and each malformed form refused with its reason
// before anything is sent.
TEST(NvrctlHostArguments, Ipv6AddressesZonesAndTheirMistakes) {
  nvrctl::CameraSimulator camera("admin", "s3cret-pass");
  ASSERT_TRUE(camera.start(0, "::1"));
  nvrtest::TempDir dir;
  const std::string port = std::to_string(camera.port());
  const std::string cred = simulator_credentials(dir);
  struct Case {
    std::string args;
    int exit_code;
    std::string says;  // in the output
  } cases[] = {
      {"http '[::1]:" + port + "' -r 'GET /status'" + cred, 0, "state 3: ok"},
      {"http ::1 -p " + port + " -r 'GET /status'" + cred, 0, "state 3: ok"},
      {"http 'http://[::1]:" + port + "/status'" + cred, 0, "state 3: ok"},
      {"http 'http://[::1%25lo]:" + port + "/status'" + cred, 0, "state 3: ok"},
      {"http '[::1%lo]:" + port + "' -r 'GET /status'" + cred, 0, "state 3: ok"},
      {"rest 'GET /api/v1/ping' -H '[::1]:" + port + "' -t 2", 0, "local   ::1\n"},
      {"rest 'GET /api/v1/ping' -H '[::1]:" + port + "' -t 2 --json", 0, "\"local_address\":\"::1\""},
      {"http '[::1' -p " + port + cred, 2, "no closing ] after the IPv6 address"},
      {"http '[]:" + port + "'" + cred, 2, "no address in the brackets"},
      {"http '[::1]x'" + cred, 2, "text after the IPv6 address"},
      {"http '[::1]:'" + cred, 2, "a colon without a port"},
      {"http 'http://[10.0.0.1]/status'" + cred, 2, "not an IPv6 address in the brackets"},
      {"http '[fe80::1%25]:" + port + "'" + cred, 2, "an empty zone after the IPv6 address"},
      {"http 'http://[fe80::1%25nosuch9]:" + port + "/'" + cred, 2, "no interface \"nosuch9\" for the zone"},
      {"http '::1:" + port + "x'" + cred, 2, "more than one colon"},
      {"http 'http://::1/status'" + cred, 2, "more than one colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const int served_before = camera.served();
    Outcome r = nvrctl_with_stderr(c.args);
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
    if (c.exit_code == 0) {
      EXPECT_LT(served_before, camera.served()) << "nothing reached the camera";
    } else {
      EXPECT_EQ(served_before, camera.served()) << "a refused command still sent a request";
    }
  }
}

// resolve gives the addresses of both families: an IPv6 literal, with or
// without a zone, is its own address, and never an IP table failure.
TEST(NvrctlResolve, Ipv6LiteralsAndBothFamilies) {
  struct Case {
    const char* args;
    int exit_code;
    const char* says;
  } cases[] = {
      {"resolve ::1", 0, "::1 has ::1  (IPv6 and IPv4)"},
      {"resolve '[::1]' --json", 0, "\"addresses\":[\"::1\"]"},
      {"resolve 'fe80::7%lo' --json", 0, "\"addresses\":[\"fe80::7%lo\"]"},
      {"resolve 127.0.0.1", 0, "127.0.0.1 has 127.0.0.1  (IPv6 and IPv4)"},
      {"resolve 'fe80::7%nosuch9'", 5, "has no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = nvrctl(c.args);
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
  }
}

TEST(NvrctlHostArguments, ACredentialTooLongIsAUsageErrorThatSaysWhy) {
  std::atomic<int> connections{0};
  nvrtest::LoopbackServer server([&](nvrtest::Connection& c) {
    ++connections;
    c.read_until("\r\n\r\n", 1000);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  // "admin:" and 58 characters: 64, one more than a request can carry.
  setenv("NVRCTL_TEST_PW", std::string(58, 'p').c_str(), 1);
  Outcome r = nvrctl_with_stderr("http 127.0.0.1 -p " + std::to_string(server.port()) +
                                 " -u admin --password-env NVRCTL_TEST_PW -t 1");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("63")) << r.out;
  EXPECT_EQ(0, connections.load());
  // 63 characters are sent.
  setenv("NVRCTL_TEST_PW", std::string(57, 'p').c_str(), 1);
  r = nvrctl("http 127.0.0.1 -p " + std::to_string(server.port()) +
             " -u admin --password-env NVRCTL_TEST_PW -t 1");
  EXPECT_EQ(0, r.status) << r.out;
  unsetenv("NVRCTL_TEST_PW");
  // An unset variable is a usage error.
  r = nvrctl_with_stderr("http 127.0.0.1 -p " + std::to_string(server.port()) +
                         " -u admin --password-env NVRCTL_TEST_PW -t 1");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("NVRCTL_TEST_PW is not set")) << r.out;
}

// A line the platform's log writes: "YYYY-MM-DD HH:MM:SS.mmm [pid:tid]".
bool has_library_log_line(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+:\d+\])");
  return std::regex_search(text, stamp) || text.find("nvrkit: ") != std::string::npos;
}

TEST(NvrctlOutput, LibraryLogLinesOnlyWithVerboseAndQuietLeavesOnlyTheResult) {
  nvrtest::TempDir dir;
  // The demo's table, standard error merged in, has no library log line.
  Outcome demo = nvrctl_with_stderr("demo --png " + dir.file("f.png"));
  EXPECT_EQ(0, demo.status) << demo.out;
  EXPECT_FALSE(has_library_log_line(demo.out)) << demo.out;
  int closed_port;
  {
    nvrtest::LoopbackServer closed(nvrtest::LoopbackServer::reply(""));
    closed_port = closed.port();
  }
  const std::string refused = "http 127.0.0.1 -t 1 -p " + std::to_string(closed_port);
  Outcome plain = nvrctl_stderr_only(refused);
  EXPECT_EQ(3, plain.status);
  EXPECT_FALSE(has_library_log_line(plain.out)) << plain.out;
  EXPECT_NE(std::string::npos, plain.out.find("nvrctl: ")) << plain.out;
  for (const std::string& verbose : {"-v " + refused, refused + " --verbose"}) {
    Outcome loud = nvrctl_stderr_only(verbose);
    EXPECT_EQ(3, loud.status);
    EXPECT_NE(std::string::npos, loud.out.find("nvrkit: ")) << loud.out;
  }
  Outcome quiet = nvrctl_stderr_only("-q " + refused);
  EXPECT_EQ(3, quiet.status);
  EXPECT_EQ("", quiet.out);
  // A debug log file the engineer names still gets the debug lines, escaped.
  const std::string rest_refused = "rest 'GET /x' -t 1 -p " + std::to_string(closed_port);
  Outcome to_file = run("HOSTUTIL_DEBUG_LOG=" + dir.file("debug.log") + " " + binary() + " " + rest_refused);
  EXPECT_EQ(3, to_file.status) << to_file.out;
  EXPECT_FALSE(has_library_log_line(to_file.out)) << to_file.out;
  std::ifstream debug_log(dir.file("debug.log"));
  std::string logged((std::istreambuf_iterator<char>(debug_log)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, logged.find("debug: ")) << logged;
  quiet = nvrctl("-q " + refused);
  EXPECT_NE(std::string::npos, quiet.out.find("state 0")) << "the result is still printed: " << quiet.out;
}

TEST(NvrctlOutput, VersionsHelpAndUnknownSubcommands) {
  Outcome v = nvrctl("--version");
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(std::string("nvrctl ") + NVRKIT_VERSION + " (libnvrkit " + NVRKIT_VERSION + ")\n", v.out);
  EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(nvrctl 1\.\d+\.\d+ \(libnvrkit 1\.\d+\.\d+\)\n)")))
      << v.out;

  Outcome unknown = nvrctl_with_stderr("no-such-command");
  EXPECT_EQ(2, unknown.status);
  EXPECT_NE(std::string::npos, unknown.out.find("unknown subcommand")) << unknown.out;

  // Each option names its unit and shows its default.
  struct Want {
    const char* command;
    std::vector<std::string> texts;
  } wants[] = {
      {"http", {"-t,--timeout SECONDS", "=5", "-p,--port PORT", "=80", "unbounded", "--password-env VAR"}},
      {"rest", {"-t,--timeout SECONDS", "=5"}},
      {"ping", {"-t,--timeout-ms MS", "=1000"}},
      {"discover", {"-t,--timeout-ms MS", "=1000", "--to IPV4=255.255.255.255"}},
      {"yuv2png", {"-W,--width PIXELS", "-H,--height ROWS"}},
  };
  for (const Want& w : wants) {
    Outcome help = nvrctl(std::string(w.command) + " --help");
    EXPECT_EQ(0, help.status);
    for (const std::string& t : w.texts)
      EXPECT_NE(std::string::npos, help.out.find(t)) << w.command << ": " << t;
  }
}

TEST(NvrctlOutput, TimesHaveFixedDecimalsAndCoverTheWholeWait) {
  for (const char* args : {"resolve localhost -n 2 --json", "resolve localhost -n 2"}) {
    Outcome r = nvrctl(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("e-")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\d+\.\d{3}\b)"))) << r.out;
  }
  // The session's end (its shutdown and the wait for the camera's close) is
  // part of the wait: a camera that holds its close for 300 ms after the
  // reply makes the printed time at least 300 ms, not the connect time alone.
  constexpr int kHoldMs = 300;
  nvrtest::LoopbackServer server([](nvrtest::Connection& conn) {
    conn.read_until("\r\n\r\n");
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    conn.pause(kHoldMs);
  });
  double wall = 0;
  Outcome r = timed_nvrctl("http 127.0.0.1 -t 2 --json -p " + std::to_string(server.port()), &wall);
  EXPECT_EQ(0, r.status) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"("ms":(\d+\.\d{3}))"))) << r.out;
  const double printed = std::stod(m[1]);
  EXPECT_LE(printed, wall) << "printed more than the process lived";
  EXPECT_GE(printed, kHoldMs) << "the printed time leaves out the wait for the camera's close";
}

TEST(NvrctlOutput, ControlBytesFromAPeerAreEscaped) {
  const std::string esc_body = "line\tone\nclear\x1b[2Jbell\x07\r\nend";
  nvrtest::LoopbackServer camera(nvrtest::LoopbackServer::answer(
      "HTTP/1.1 200 OK\r\nX-Evil: a\x1b]0;owned\x07\r\nContent-Length: " + std::to_string(esc_body.size()) +
      "\r\n\r\n" + esc_body));
  Outcome r = nvrctl("http 127.0.0.1 -t 2 --print-reply -p " + std::to_string(camera.port()));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << "a raw ESC reached the terminal";
  EXPECT_EQ(std::string::npos, r.out.find('\x07'));
  EXPECT_EQ(std::string::npos, r.out.find('\r'));
  EXPECT_NE(std::string::npos, r.out.find("X-Evil: a\\x1B]0;owned\\x07\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("line\tone\nclear\\x1B[2Jbell\\x07\\x0D\nend")) << r.out;

  // err_str arrives as JSON text "\u001b": decoded, it is a real ESC.
  const std::string json = R"({"err_no":7,"err_str":"\u001b[31mred\u001b[0m"})";
  nvrtest::LoopbackServer service(nvrtest::LoopbackServer::answer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
      "\r\n\r\n" + json));
  r = nvrctl_with_stderr("rest 'GET /api' -t 2 -v -p " + std::to_string(service.port()));
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("err_str \\x1B[31mred\\x1B[0m")) << r.out;
  // The JSON output keeps the text exact, as JSON escapes.
  r = nvrctl("rest 'GET /api' -t 2 --json -p " + std::to_string(service.port()));
  EXPECT_NE(std::string::npos, r.out.find(R"("err_str":"\u001b[31mred\u001b[0m")")) << r.out;

  // The library's log lines, shown with -v, get the same treatment: a peer
  // whose reply is not JSON has its text logged.
  nvrtest::LoopbackServer liar(nvrtest::LoopbackServer::answer(
      "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nnot json\x1b[2J\r\nforged!"));
  r = nvrctl_stderr_only("-v rest 'GET /api' -t 2 -p " + std::to_string(liar.port()));
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\nforged!")) << "a peer's line end forged a log line: " << r.out;
}

TEST(NvrctlDemo, WritesItsPictureToAFreshTemporaryFileAndPrintsThePath) {
  nvrtest::TempDir dir;
  // A link planted where a fixed name would be: never followed.
  std::ofstream(dir.file("victim")) << "keep me";
  ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("nvrctl-demo-frame.png").c_str()));
  std::vector<std::string> paths;
  for (int run = 0; run < 2; ++run) {
    Outcome j;
    j.status = nvrtest::shell("TMPDIR=" + dir.path() + " " + binary() + " demo 2>/dev/null", &j.out);
    EXPECT_EQ(0, j.status) << j.out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(j.out, m, std::regex("(" + dir.path() + "/nvrctl-demo-frame-[^ \n]+\\.png)")))
        << j.out;
    paths.push_back(m[1]);
    struct stat st {};
    ASSERT_EQ(0, lstat(paths.back().c_str(), &st)) << paths.back();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    EXPECT_TRUE(read_png(paths.back(), &w, &h, &rgb)) << paths.back();
    EXPECT_EQ(320, w);
  }
  EXPECT_NE(paths[0], paths[1]);
  std::ifstream victim(dir.file("victim"));
  std::string kept((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ("keep me", kept);
}

TEST(NvrctlCompletion, BashCompletesSubcommandsAndOptions) {
  const std::string script = NVRCTL_COMPLETION;
  // The completion runs its first word for the option lists.
  nvrtest::TempDir dir;
  const std::string tool = nvrtest::target_executable(binary_path(), dir.path());
  struct Case {
    std::string words;
    int cword;
    std::vector<std::string> want;
  } cases[] = {
      {"nvrctl ht", 1, {"http"}},
      {"nvrctl ", 1, {"demo", "http", "rest", "md5", "nics", "yuv2png"}},
      {"nvrctl http --pass", 2, {"--password-file", "--password-env", "--password-stdin"}},
      {"nvrctl b64 ", 2, {"encode", "decode"}},
      {"nvrctl -v ping -", 3, {"--timeout-ms", "--json"}},
      {"nvrctl discover --", 2, {"--onvif", "--no-ipv6", "--listen"}},
      {"nvrctl http --", 2, {"--http-version", "--basic", "--output", "--print-reply"}},
      {"nvrctl onvif ", 2, {"info", "services", "profiles", "streams", "snapshot", "events"}},
      {"nvrctl onvif events --", 3, {"--for", "--topic", "--term", "--pin", "--password-file"}},
      {"nvrctl onvif profiles cam --media ", 5, {"auto", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::string out;
    const std::string words = tool + c.words.substr(c.words.find(' '));
    ASSERT_EQ(0, nvrtest::shell("bash -c 'source " + script + "; COMP_WORDS=(" + words +
                                    (c.words.back() == ' ' ? "\"\"" : "") +
                                    "); COMP_CWORD=" + std::to_string(c.cword) +
                                    "; _nvrctl; printf \"%s\\n\" \"${COMPREPLY[@]}\"'",
                                &out));
    for (const std::string& w : c.want)
      EXPECT_NE(std::string::npos, out.find(w + "\n")) << w << " in " << out;
    // Each word once (an option named in another's help is not offered again).
    std::istringstream words_out(out);
    std::set<std::string> seen;
    for (std::string w; std::getline(words_out, w);)
      EXPECT_TRUE(seen.insert(w).second) << w << " twice in " << out;
  }
}

// The body that --print-reply streamed: what follows the head's empty line,
// up to the state line printed after it.
std::string printed_body(const std::string& out) {
  const size_t start = out.find("\n\n");
  const size_t end = out.rfind("\nstate ");
  if (start == std::string::npos || end == std::string::npos || end < start + 2) return "<no body>";
  return out.substr(start + 2, end + 1 - (start + 2));
}

TEST(NvrctlHttpReply, AKeepAliveNginxBodyArrivesWholeAndEndsWithItsLength) {
  NVRTEST_START_NGINX(nginx);
  // 10 MB of text lines, so the terminal output is the body itself.
  {
    std::ofstream big(nginx.www() + "/big.txt", std::ios::binary);
    std::mt19937 gen(7);
    std::string line(99, 'x');
    for (int i = 0; i < 100000; ++i) {
      for (char& c : line) c = static_cast<char>('a' + gen() % 26);
      big << line << '\n';
    }
  }
  chmod((nginx.www() + "/big.txt").c_str(), 0644);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.txt";
  std::string theirs;
  ASSERT_EQ(0, nvrtest::shell("curl -s " + url, &theirs));
  ASSERT_EQ(10000000u, theirs.size());
  // nginx keeps the connection open: the reply ends by its Content-Length,
  // not by the time-out (which ends a wait for the close).
  constexpr int kTimeoutS = 10;
  Outcome r = nvrctl("http " + url + " -t " + std::to_string(kTimeoutS) + " --print-reply");
  EXPECT_EQ(0, r.status) << r.out.substr(0, 300);
  const double printed = printed_wait_ms(r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0));
  EXPECT_GE(printed, 0) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  EXPECT_LT(printed, kTimeoutS * 1000) << "waited for the keep-alive connection to end";
  EXPECT_NE(std::string::npos, r.out.find("Content-Length: 10000000\n")) << r.out.substr(0, 300);
  EXPECT_TRUE(printed_body(r.out) == theirs) << "the printed body differs from curl's";
  // JSON keeps the body too.
  Outcome j = nvrctl("http " + url +
                     " -t 5 --print-reply --json | python3 -c 'import json,sys; "
                     "d=json.load(sys.stdin); print(len(d[\"body\"]), d[\"complete\"], d[\"http_status\"])'");
  EXPECT_EQ("10000000 True 200\n", j.out);
}

TEST(NvrctlHttpReply, ChunkedBodiesRealStatusesAndRepliesCutShort) {
  struct Case {
    std::string name, reply;
    bool close_after;  // false: the connection stays open (keep-alive)
    int exit_code;
    std::string body;    // the body printed
    std::string in_out;  // text the output must hold
  } cases[] = {
      {"chunked, keep-alive",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;x=y\r\n, world\r\n0\r\n\r\n",
       false, 0, "hello, world", "Transfer-Encoding: chunked"},
      // The head as curl -i shows it, the body, then the state on a line of its own.
      {"length, keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyEXTRA", false, 0, "body",
       "HTTP/1.1 200 OK\nContent-Length: 4\n\nbody\nstate 3: ok, HTTP/1.1 200 OK ("},
      {"no length, ends at the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", true, 0,
       "to the end", ""},
      {"no length, no connection header",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nup to the close", true, 0, "up to the close", ""},
      {"a server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\nbroken", false, 1,
       "broken", "HTTP/1.1 500 Internal Server Error"},
      {"length cut by the close", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true, 1,
       "only this", ""},
      {"length cut, connection kept", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false, 1,
       "only this", ""},
      {"chunks cut by the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor", true, 1, "hellowor",
       ""},
  };
  constexpr int kTimeoutS = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvrtest::LoopbackServer server([&](nvrtest::Connection& conn) {
      conn.read_until("\r\n\r\n");
      conn.send(c.reply);
      if (!c.close_after) conn.hold();
    });
    Outcome r;
    r.status =
        nvrtest::shell(binary() + " http 127.0.0.1 -t " + std::to_string(kTimeoutS) + " --print-reply -p " +
                           std::to_string(server.port()) + " 2>" + "/dev/stderr",
                       &r.out);
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.body)) << r.out;
    if (!c.in_out.empty()) {
      EXPECT_NE(std::string::npos, r.out.find(c.in_out)) << r.out;
    }
    EXPECT_EQ(std::string::npos, r.out.find("EXTRA")) << "read past the end of the reply: " << r.out;
    const bool cut = c.name.find("cut") != std::string::npos;
    EXPECT_EQ(cut, r.out.find("cut short") != std::string::npos) << r.out;
    // A reply that ends by its framing does not wait for the time-out (the
    // printed wait, which starts after nvrctl's own start-up, stays below it).
    if (!cut) {
      const double printed = printed_wait_ms(r.out);
      EXPECT_GE(printed, 0) << r.out;
      EXPECT_LT(printed, kTimeoutS * 1000) << r.out;
    }
  }
  // The real status, in text and JSON.
  nvrtest::LoopbackServer teapot(
      nvrtest::LoopbackServer::answer("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
  Outcome t = nvrctl("http 127.0.0.1 -t 1 -p " + std::to_string(teapot.port()));
  EXPECT_EQ(1, t.status);
  EXPECT_NE(std::string::npos, t.out.find("HTTP/1.1 500 Oops")) << t.out;
  t = nvrctl("http 127.0.0.1 -t 1 --json -p " + std::to_string(teapot.port()));
  EXPECT_NE(std::string::npos, t.out.find("\"http_status\":500")) << t.out;
}

TEST(NvrctlRest, RefusedAndMissingGiveTheirExitCodesAndTheStatus) {
  NVRTEST_START_NGINX(nginx);
  nvrtest::LoopbackServer refusing(nvrtest::LoopbackServer::answer(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"svc\"\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    std::string path;
    int port, exit_code;
    std::string status;
  } cases[] = {
      {"/api/v1/x", nginx.port(), 0, "200"},
      {"/nothing/here", nginx.port(), 5, "404"},
      {"/status.txt", nginx.port(), 4, "401"},
      {"/api", refusing.port(), 4, "401"},
  };
  for (const Case& c : cases) {
    const std::string args = "rest 'GET " + c.path + "' -t 2 -p " + std::to_string(c.port);
    SCOPED_TRACE(args);
    Outcome r = nvrctl_with_stderr(args);
    EXPECT_EQ(c.exit_code, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("HTTP " + c.status)) << r.out;
    std::string code;
    nvrtest::shell(
        "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(c.port) + c.path, &code);
    EXPECT_EQ(c.status, code) << "curl sees another status";
    Outcome j = nvrctl(args + " --json");
    EXPECT_NE(std::string::npos, j.out.find("\"http_status\":" + c.status)) << j.out;
  }
}

TEST(NvrctlHttpReply, ADigestChallengeIsAnsweredByTheSessionAndTheRefusalShownOnce) {
  // A camera that answers every request with a Digest challenge: the
  // session's request and reply reading answer such challenges themselves;
  // the refusal that stands is shown once.
  std::atomic<int> requests{0};
  nvrtest::LoopbackServer camera([&](nvrtest::Connection& c) {
    while (!c.read_until("\r\n\r\n", 2000).empty()) {
      ++requests;
      if (!c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", "
                  "qop=\"auth\"\r\n"
                  "Content-Length: 6\r\n\r\ndenied"))
        return;
    }
  });
  setenv("NVRCTL_TEST_PW", "wrong", 1);
  Outcome r = nvrctl("http 127.0.0.1 -t 2 --print-reply -u admin --password-env NVRCTL_TEST_PW -p " +
                     std::to_string(camera.port()));
  unsetenv("NVRCTL_TEST_PW");
  EXPECT_EQ(4, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("state 5")) << r.out;
  const size_t first = r.out.find("WWW-Authenticate: Digest");
  EXPECT_NE(std::string::npos, first) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("WWW-Authenticate", first + 1))
      << "the refusal shown twice: " << r.out;
  EXPECT_NE(std::string::npos, r.out.find("denied")) << r.out;
  EXPECT_GE(requests.load(), 2) << "the challenge was not answered";
}

}  // namespace
