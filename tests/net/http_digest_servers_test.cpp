// The public Digest engine against real servers nobody here wrote: lighttpd
// (MD5, SHA-256, and both challenges at once) and Apache httpd (MD5 with
// qop=auth). A plain socket client carries the requests, so what is tested
// is the engine's parsing and answers; curl --digest checks each fixture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nvrkit/http_auth.h"
#include "support/apache_fixture.h"
#include "support/lighttpd_fixture.h"

namespace {

// Sends plain GET requests over loopback sockets and checks that the library's Digest parser and
// answer builder satisfy live servers. A first request without credentials collects the
// challenges, NvrAuthChallenges picks one and builds the Authorization value, and a second request
// on a new connection carries it. Nothing passes between the two requests but the challenge text,
// so a fault in parsing or hashing shows up as a 401. The tests compare the scheme, the status and
// the body, and put the same question to the curl tool where it is installed.
struct Reply {
  // Stays 0 when connecting or sending fails or no complete head arrives, so it can't be mistaken
  // for a server's status.
  int status = 0;
  std::vector<std::string> challenges;  // WWW-Authenticate values
  std::string body;
};

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that goes silent makes recv fail after three seconds, which ends the read loop in
  // request().
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a connection of its own; the reply is read to its
// Content-Length.
Reply request(int port, const std::string& path, const std::string& authorization) {
  Reply r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  // The read loop below runs until recv returns 0 or fails, so the server is asked to close; on a
  // kept-open connection it would end at the receive time-out.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += "\r\n";
  // MSG_NOSIGNAL makes a connection closed by the server an error here instead of a SIGPIPE that
  // would end the test process.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::size_t head_end = all.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::sscanf(all.c_str(), "HTTP/1.%*d %d", &r.status);
  // Starts on the line break after the status line. Each turn takes the text up to the next break,
  // and the last header ends exactly at head_end, which stops the loop.
  std::size_t at = all.find("\r\n");
  while (at < head_end) {
    std::size_t next = all.find("\r\n", at + 2);
    std::string line = all.substr(at + 2, next - at - 2);
    const std::string key = "www-authenticate:";
    if (line.size() > key.size()) {
      std::string lower = line.substr(0, key.size());
      // Header names are case-insensitive in HTTP, so a lowered copy is compared and the value is
      // cut from the original line.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == key) {
        std::string v = line.substr(key.size());
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.challenges.push_back(v);
      }
    }
    at = next;
  }
  r.body = all.substr(head_end + 4);
  return r;
}

// Asks without credentials, answers the strongest challenge, and returns the
// answered reply; `scheme` gets the scheme used.
Reply answer(int port, const std::string& path, const char* user, const char* pass, NvrAuthScheme& scheme) {
  Reply first = request(port, path, "");
  // A non-fatal check, because the ASSERT forms can't be used in a function that returns a value.
  EXPECT_EQ(first.status, 401) << path;
  NvrAuthChallenges ch;
  for (const std::string& v : first.challenges) ch.add(v.c_str());
  scheme = ch.strongest();
  std::string value;
  // The method and path are hashed into the answer, so they must match the request sent below.
  // When no answer can be built, the caller gets the first reply back.
  if (!ch.authorization(user, pass, "GET", path.c_str(), 1, nullptr, value)) return first;
  return request(port, path, value);
}

// Returns the status curl prints, or -1 when the command can't be started or prints no number. The
// credentials stand in single quotes for the shell, so they must not contain one.
int curl_digest(int port, const std::string& path, const std::string& credentials) {
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --digest -u '" + credentials +
                    "' http://127.0.0.1:" + std::to_string(port) + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int code = -1;
  if (std::fscanf(p, "%d", &code) != 1) code = -1;
  pclose(p);
  return code;
}

bool have_curl() { return access("/usr/bin/curl", X_OK) == 0; }

TEST(HttpDigestServers, LighttpdAlgorithmsAnsweredWithTheStrongest) {
  NVRTEST_START_LIGHTTPD(server);
  using S = nvrtest::LighttpdServer;
  struct Case {
    const char* path;
    NvrAuthScheme scheme;
    std::size_t challenges;
  } cases[] = {
      {"/md5/status.txt", NvrAuthScheme::kDigestMd5, 1},
      {"/sha256/status.txt", NvrAuthScheme::kDigestSha256, 1},
      {"/dual/status.txt", NvrAuthScheme::kDigestSha256, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(request(server.port(), c.path, "").challenges.size(), c.challenges);
    NvrAuthScheme used;
    Reply ok = answer(server.port(), c.path, S::kUser, S::kPassword, used);
    EXPECT_EQ(used, c.scheme) << nvrkit_auth_scheme_name(used);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "camera ok\n");
    Reply refused = answer(server.port(), c.path, S::kUser, "wrong", used);
    EXPECT_EQ(refused.status, 401);
    if (have_curl()) {
      EXPECT_EQ(curl_digest(server.port(), c.path, std::string(S::kUser) + ":" + S::kPassword), 200);
      EXPECT_EQ(curl_digest(server.port(), c.path, std::string(S::kUser) + ":wrong"), 401);
    }
  }
  // The server's own log has to name the password as the cause, so the refusals can't all come
  // from answers it failed to parse.
  EXPECT_NE(server.error_log().find("wrong password"), std::string::npos) << server.error_log();
}

TEST(HttpDigestServers, ApacheMd5WithQopAuth) {
  NVRTEST_START_APACHE(server);
  using S = nvrtest::ApacheServer;
  NvrAuthScheme used;
  Reply ok = answer(server.port(), "/secure/status.txt", S::kUser, S::kPassword, used);
  EXPECT_EQ(used, NvrAuthScheme::kDigestMd5);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "camera ok\n");
  EXPECT_EQ(answer(server.port(), "/secure/status.txt", S::kUser, "wrong", used).status, 401);
  if (have_curl()) {
    EXPECT_EQ(curl_digest(server.port(), "/secure/status.txt", std::string(S::kUser) + ":" + S::kPassword),
              200);
    EXPECT_EQ(curl_digest(server.port(), "/secure/status.txt", std::string(S::kUser) + ":wrong"), 401);
  }
}

}  // namespace
