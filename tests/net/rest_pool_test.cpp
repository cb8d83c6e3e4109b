// The REST helper's pool of idle keep-alive connections: reuse, the one
// retry on a connection the server closed, no reuse after any doubt about
// the framing, forked children, close-on-exec, and the setting that turns
// it off. Against in-test servers that count connections, and real nginx.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/rest.h"
#include "nvrkit/settings.h"
#include "support/http_test_util.h"
#include "support/listener.h"
#include "support/nginx_fixture.h"
#include "support/sandbox.h"
#include "support/script_server.h"

using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// A keep-alive server that serves its connections at the same time, each on
// its own thread, request after request: `reply(n)` answers the n-th request
// it has seen over all connections (an empty text closes the connection
// without a reply).
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::function<std::string(int)> reply) : reply_(std::move(reply)) {
    listen_fd_ = nvrtest::listen_tcp(0, &port_, 16);
    if (listen_fd_ < 0) return;
    acceptor_ = std::thread([this] { run(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      handlers_.emplace_back([this, fd] {
        while (!stop_ && read_head(fd)) {
          std::string text = reply_(requests_++);
          if (text.empty()) break;
          ScriptServer::send_all(fd, text);
        }
        close(fd);
      });
    }
  }
  // Reads one request head; false when the client closed or the server stops.
  bool read_head(int fd) {
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      pollfd p{fd, POLLIN, 0};
      int rc = poll(&p, 1, 50);
      if (stop_) return false;
      if (rc == 0) continue;
      char c;
      if (rc < 0 || recv(fd, &c, 1, 0) != 1) return false;
      head += c;
    }
    return true;
  }

  std::function<std::string(int)> reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
};

int get(int port, std::string* reply = nullptr, char* local_ip = nullptr) {
  std::string body, r;
  int rc =
      generic_send_RESTful_req(W("GET /api/x"), body, reply ? *reply : r, port, 2, W("127.0.0.1"), local_ip);
  return rc;
}

class RestPool : public ::testing::Test {
 protected:
  void SetUp() override { nvrkit_set_rest_pool(true); }
  void TearDown() override {
    // Turned off, the pool closes what it holds, so no test sees another's.
    nvrkit_set_rest_pool(false);
    get(nvrtest::unused_port());
    nvrkit_set_rest_pool(true);
  }
};

TEST_F(RestPool, OneConnectionCarriesManyRequests) {
  KeepAliveServer server(([](int) { return kOk; }));
  for (int i = 0; i < 20; ++i) {
    std::string reply;
    char local_ip[32] = "";
    ASSERT_EQ(get(server.port(), &reply, local_ip), kRestOk);
    EXPECT_EQ(reply, "{}");
    EXPECT_STREQ(local_ip, "127.0.0.1");
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(RestPool, AgainstRealNginx) {
  NVRTEST_START_NGINX(nginx);
  const int before = nvrtest::open_fd_count();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(get(nginx.port()), kRestOk);
  // Fifty calls, one after another, leave exactly one idle connection.
  EXPECT_EQ(nvrtest::open_fd_count(), before + 1);
}

TEST_F(RestPool, RetriesOnceWhenAReusedConnectionWasClosed) {
  // The server takes the second request on a kept connection and closes it
  // without a reply, as a server does when its idle time-out strikes while
  // the request is on its way; the third (on a fresh connection) is answered.
  KeepAliveServer server(([](int i) { return i == 1 ? std::string() : kOk; }));
  ASSERT_EQ(get(server.port()), kRestOk);
  std::string reply;
  EXPECT_EQ(get(server.port(), &reply), kRestOk);
  EXPECT_EQ(reply, "{}");
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(RestPool, FreshConnectionIsNotRetried) {
  KeepAliveServer server(([](int) { return std::string(); }));
  EXPECT_EQ(get(server.port()), kRestNoStatus);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(RestPool, NoReuseAfterAnyDoubt) {
  struct Case {
    const char* name;
    std::string first_reply;
    int first_result;
  } cases[] = {
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", kRestOk},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", kRestOk},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n", kRestOk},
      {"bytes past the body", kOk + "HTTP/1.1 200 OK\r\n", kRestOk},
      {"status other than 200, body unread", "HTTP/1.1 500 x\r\nContent-Length: 2\r\n\r\n{}", kRestBadStatus},
      {"server keeps it for less than a second",
       "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=0, max=5\r\n"
       "Content-Length: 2\r\n\r\n{}",
       kRestOk},
      {"chunked beside Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       kRestOk},
      {"chunked HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       kRestOk},
      {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       kRestBodyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server(([&](int i) { return i == 0 ? c.first_reply : kOk; }));
    EXPECT_EQ(get(server.port()), c.first_result);
    EXPECT_EQ(get(server.port()), kRestOk);
    EXPECT_EQ(server.accepted(), 2);
  }
}

TEST_F(RestPool, ForkedChildNeverUsesItsParentsConnections) {
  KeepAliveServer server(([](int) { return kOk; }));
  ASSERT_EQ(get(server.port()), kRestOk);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(get(server.port()) == kRestOk ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(server.accepted(), 2) << "the child made a connection of its own";
  // The parent's connection is still its own, and still usable.
  ASSERT_EQ(get(server.port()), kRestOk);
  EXPECT_EQ(server.accepted(), 2);
}

// The client's sockets connected to `port` (the servers' own sockets have
// it as their local port, not as their peer's).
std::vector<int> client_sockets(int port) {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

TEST_F(RestPool, PooledSocketsAreCloseOnExec) {
  KeepAliveServer server(([](int) { return kOk; }));
  ASSERT_EQ(get(server.port()), kRestOk);
  std::vector<int> fds = client_sockets(server.port());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
}

TEST_F(RestPool, TurnedOffEveryCallHasAConnectionOfItsOwn) {
  KeepAliveServer server(([](int) { return kOk; }));
  ASSERT_EQ(get(server.port()), kRestOk);  // pooled
  EXPECT_EQ(client_sockets(server.port()).size(), 1u);
  nvrkit_set_rest_pool(false);
  EXPECT_EQ(get(server.port()), kRestOk);
  EXPECT_EQ(get(server.port()), kRestOk);
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_TRUE(client_sockets(server.port()).empty()) << "the idle connection is closed too";
}

}  // namespace
