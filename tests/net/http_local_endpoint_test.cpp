// Sessions routed to the per-channel local endpoint, 127.0.0.1:11301+channel.
// The sessions connect through an automatic interface and so write the
// channel's record under /var/auto_nic_info, and the ports are fixed: each
// case runs in private mount and network namespaces, with a tmpfs over /var.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "nvrkit/http_exchange.h"
#include "nvrkit/http_session.h"
#include "support/http_test_util.h"
#include "support/sandbox.h"
#include "support/script_server.h"

using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

// Host and port that every case names and that must not be used.
char* elsewhere() { return W("127.0.0.9"); }
constexpr int kElsewherePort = 9;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void every_constructor_connects_to_the_channel_port() {
  for (int channel : {0, 7}) {
    SCOPED_TRACE(channel);
    ScriptServer server(
        [](int fd, const std::string&) {
          ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        },
        kHttpLocalBasePort + channel);
    ASSERT_TRUE(server.listening()) << "port " << kHttpLocalBasePort + channel << " is taken";
    {
      THTTPSession s(elsewhere(), kElsewherePort, W("admin"), W("pw"), W("GET /ch"), false, nullptr, 2,
                     nullptr, nullptr, channel, true);
      EXPECT_EQ(s.state, kHttpOk);
      EXPECT_STREQ(s.ip_text, "127.0.0.1");
      EXPECT_EQ(ntohs(s.remote_addr.sin_port), kHttpLocalBasePort + channel);
      s.skip_shutdown = true;
    }
    {
      THTTPSession s(elsewhere(), kElsewherePort, 2, true, true, nullptr, channel, true);
      ASSERT_GE(s.sock, 0);
      EXPECT_TRUE(s.blocking);
      EXPECT_EQ(s.send_request(nullptr, nullptr, W("GET /waiting"), nullptr, nullptr), kHttpSent);
      unsigned char buf[256];
      EXPECT_GT(s.recv_result_v2(buf, sizeof buf), 0);
    }
    {
      THTTPSession s(elsewhere(), kElsewherePort, 2, nullptr, channel, true);
      ASSERT_GE(s.sock, 0);
      EXPECT_FALSE(s.blocking);
      EXPECT_TRUE(s.skip_shutdown);
      ASSERT_TRUE(server.wait_handled(2, 3000));
      usleep(20000);  // the connection started without waiting
      EXPECT_EQ(s.send_request(nullptr, nullptr, W("GET /polling"), nullptr, nullptr), kHttpSent);
    }
    ASSERT_TRUE(server.wait_handled(3, 3000));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("GET /ch HTTP/1.1\r\nAuthorization: Basic ", 0), 0u);
    EXPECT_EQ(requests[1], "GET /waiting HTTP/1.1\r\n\r\n");
    EXPECT_EQ(requests[2], "GET /polling HTTP/1.1\r\n\r\n");
    // The record went to this test's own /var.
    EXPECT_EQ("127.0.0.1", slurp("/var/auto_nic_info/dev_ip_ch" + std::to_string(channel)));
  }
}

TEST(HttpLocalEndpoint, EveryConstructorConnectsToTheChannelPort) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [] {
    ASSERT_TRUE(nvrtest::mount_tmpfs("/var"));
    every_constructor_connects_to_the_channel_port();
  });
}

TEST(HttpLocalEndpoint, ExchangeGoesToTheChannelPort) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [] {
    ASSERT_TRUE(nvrtest::mount_tmpfs("/var"));
    constexpr int kChannel = 5;
    ScriptServer server(
        [](int fd, const std::string&) {
          ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nch5");
        },
        kHttpLocalBasePort + kChannel);
    ASSERT_TRUE(server.listening()) << "port " << kHttpLocalBasePort + kChannel << " is taken";
    NvrHttpExchangeRequest r;
    r.host = "127.0.0.9";
    r.port = kElsewherePort;
    r.target = "/ch";
    r.timeout = 2;
    NvrHttpExchangeOptions o;
    o.channel = kChannel;
    o.via_local = true;
    NvrHttpExchangeReply reply;
    EXPECT_EQ(nvrkit_http_exchange_with(r, o, &reply, nullptr), kHttpExchangeOk);
    EXPECT_EQ(reply.body, "ch5");
    ASSERT_TRUE(server.wait_handled(1, 3000));
    EXPECT_EQ(server.requests()[0], "GET /ch HTTP/1.1\r\n\r\n");
  });
}

}  // namespace
