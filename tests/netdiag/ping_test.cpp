// ICMP ping: the judging of the first packet, and real echoes between
// private network namespaces.
#include "nvrkit/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peer_netns.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using netdiag_test::PeerNetns;
using netdiag_test::sh;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Waits (up to a second) until a datagram is queued on `fd`.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 1000) == 1;
}

uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2 != 0) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// An IPv4 header of `header_words` words followed by `icmp`, as a raw
// socket hands it over.
std::vector<uint8_t> datagram(int header_words, std::vector<uint8_t> icmp) {
  std::vector<uint8_t> d(static_cast<size_t>(header_words) * 4, 0);
  if (!d.empty()) d[0] = static_cast<uint8_t>(0x40 | (header_words & 0x0f));
  if (d.size() > 9) d[9] = IPPROTO_ICMP;
  d.insert(d.end(), icmp.begin(), icmp.end());
  return d;
}

std::vector<uint8_t> icmp_header(uint8_t type, uint16_t id_in_host_order) {
  std::vector<uint8_t> h(8, 0);
  h[0] = type;
  memcpy(&h[4], &id_in_host_order, 2);
  return h;
}

// A pair of loopback datagram sockets: what is sent on `out` arrives whole
// on `in`, from 127.0.0.1, so recv_icmp judges exactly the bytes given.
struct LoopbackPair {
  int in = socket(AF_INET, SOCK_DGRAM, 0);
  int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  LoopbackPair() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(in, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    getsockname(in, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~LoopbackPair() {
    close(in);
    close(out);
  }
  void send(const std::vector<uint8_t>& d) {
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_TRUE(readable(in));
  }
};

TEST(IcmpJudge, FirstPacketDecides) {
  struct Case {
    const char* what;
    int ident_value;
    std::vector<uint8_t> packet;
    bool answer;
    const char* log;  // the message the judging logs, or null for none
  };
  const Case cases[] = {
      {"an echo reply with our identifier", 0x1234, datagram(5, icmp_header(0, 0x1234)), true,
       "Ping reply from 127.0.0.1"},
      {"identifier 0 when ident is 0", 0, datagram(5, icmp_header(0, 0)), true, "Ping reply from 127.0.0.1"},
      {"an echo reply with another identifier", 0x1234, datagram(5, icmp_header(0, 0x1235)), false,
       "Alien echo-reply received"},
      {"ident above 65535 never matches its own low bits", 70000, datagram(5, icmp_header(0, 70000 & 0xffff)),
       false, "Alien echo-reply received"},
      {"an echo request from anyone", 0x1234, datagram(5, icmp_header(8, 0x9999)), true, nullptr},
      {"destination unreachable", 0x1234, datagram(5, icmp_header(3, 0x1234)), false,
       "Other (3) icmp type received"},
      {"time exceeded", 0, datagram(5, icmp_header(11, 0)), false, "Other (11) icmp type received"},
      {"27 bytes behind a 20-byte header", 0, datagram(5, {8, 0, 0, 0, 0, 0, 0}), false,
       "Too short packet reveiced"},
      {"the header length field is honoured", 0x1234, datagram(6, icmp_header(0, 0x1234)), true,
       "Ping reply from 127.0.0.1"},
      {"31 bytes behind a 24-byte header", 0, datagram(6, {8, 0, 0, 0, 0, 0, 0}), false,
       "Too short packet reveiced"},
      {"a header length field below 5", 0, datagram(4, icmp_header(8, 0)), false,
       "Too short packet reveiced"},
  };
  LoopbackPair pair;
  const int saved = ident;
  for (const Case& c : cases) {
    nvrtest::LogCapture log;
    ident = c.ident_value;
    pair.send(c.packet);
    EXPECT_EQ(c.answer, recv_icmp(pair.in)) << c.what << "\n" << log.dump();
    if (c.log != nullptr)
      EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
    else
      EXPECT_TRUE(log.lines().empty()) << c.what << "\n" << log.dump();
  }
  ident = saved;

  nvrtest::LogCapture log;
  EXPECT_FALSE(recv_icmp(pair.in)) << "nothing to read";
  EXPECT_FALSE(log.contains("recvfrom")) << "no message when there is nothing to read";
  pair.send({});
  EXPECT_FALSE(recv_icmp(pair.in)) << "an empty datagram";
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_FALSE(recv_icmp(-1));
  EXPECT_TRUE(log.contains("recvfrom"));
}

TEST(Ping, HostNameIsRefusedAtOnce) {
  const int fds = nvrtest::open_fd_count();
  nvrtest::LogCapture log;
  long long start = now_ms();
  EXPECT_FALSE(ping("camera-7.lan", 5000, nullptr));
  EXPECT_LT(now_ms() - start, 500);
  EXPECT_TRUE(log.contains("inet_pton for [camera-7.lan] failed, errno=")) << log.dump();
  int sock = 42;
  EXPECT_FALSE(send_icmp_probe("10.0.0.256", sock, nullptr));
  EXPECT_EQ(42, sock) << "the socket variable stays untouched";
  EXPECT_EQ(fds, nvrtest::open_fd_count());
}

TEST(Ping, NoDescriptorLeftFailsWithoutASocket) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    nvrtest::LogCapture log;
    netdiag_test::DescriptorsUsedUp used_up;
    int sock = 7;
    EXPECT_FALSE(send_icmp_probe("127.0.0.1", sock, nullptr));
    EXPECT_EQ(-1, sock);
    EXPECT_FALSE(ping("127.0.0.1", 100, nullptr));
    EXPECT_TRUE(log.contains("create icmp socket failed, errno=24")) << log.dump();
  });
}

TEST(Ping, LoopbackAnswers) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    const int fds = nvrtest::open_fd_count();
    char lo[] = "lo";
    EXPECT_TRUE(ping("127.0.0.1", 1000, nullptr));
    EXPECT_TRUE(ping("127.0.0.1", 1000, lo));
    PING_REPLY reply{};
    EXPECT_EQ(1, CPing().Ping1("127.0.0.1", reply, 64, 1, 1));
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

// This namespace holds a0 (10.50.0.1/24); the peer namespace holds b0
// (10.50.0.2/24) at the other end of the pair.
void link_to_peer(PeerNetns& peer) {
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(sh("ip link add a0 type veth peer name b0"));
  ASSERT_TRUE(sh("ip link set b0 netns " + std::to_string(peer.pid())));
  ASSERT_TRUE(sh("ip addr add 10.50.0.1/24 dev a0 && ip link set a0 up"));
  ASSERT_EQ(0, peer.run("ip addr add 10.50.0.2/24 dev b0"));
  ASSERT_EQ(0, peer.run("ip link set b0 up"));
  ASSERT_TRUE(netdiag_test::wait_link_up("a0"));
  ASSERT_TRUE(netdiag_test::wait_link_up("b0", peer.enter()));
}

TEST(Ping, EchoAcrossNamespaces) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer;
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    const int fds = nvrtest::open_fd_count();
    char a0[] = "a0";
    char missing[] = "nosuch0";
    {
      nvrtest::LogCapture log;
      EXPECT_TRUE(ping("10.50.0.2", 3000, a0)) << log.dump();
      EXPECT_TRUE(log.contains("Ping reply from 10.50.0.2")) << log.dump();
      EXPECT_TRUE(log.contains("recv_icmp ret=SUCC"));
    }
    {
      nvrtest::LogCapture log;
      EXPECT_TRUE(ping("10.50.0.2", 3000, missing)) << "a failed binding does not stop the probe";
      EXPECT_TRUE(log.contains("ping() make_icmp_socket() setsockopt SO_BINDTODEVICE nosuch0 fail"))
          << log.dump();
    }
    PING_REPLY reply{};
    EXPECT_EQ(1, CPing().Ping1("10.50.0.2", reply, 0, 0, 0));
    {
      nvrtest::LogCapture log;
      const int saved = ident;
      ident = 65536 + 7;
      EXPECT_FALSE(ping("10.50.0.2", 3000, nullptr));
      ident = saved;
      EXPECT_TRUE(log.contains("Alien echo-reply received")) << log.dump();
      EXPECT_TRUE(log.contains("recv_icmp ret=FAILED"));
    }
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

TEST(Ping, NobodyBehindTheAddressTimesOut) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer;
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    const int fds = nvrtest::open_fd_count();
    long long start = now_ms();
    EXPECT_FALSE(ping("10.50.0.77", 300, nullptr));
    long long took = now_ms() - start;
    EXPECT_GE(took, 295);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

// The peer ignores echo requests and instead sends one of its own back: the
// first packet is an echo request, which counts as an answer.
int answer_with_echo_request(PeerNetns::Channel& channel) {
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) return 10;
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  channel.say("ready");
  uint8_t buf[1024];
  sockaddr_in from{};
  for (;;) {
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return 11;
    int hl = (buf[0] & 0x0f) * 4;
    if (n >= hl + 8 && buf[hl] == 8) break;
  }
  uint8_t request[28] = {8, 0, 0, 0, 0x42, 0x42, 0, 1};
  uint16_t sum = checksum(request, sizeof request);
  memcpy(request + 2, &sum, 2);
  if (sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), sizeof from) != 28) return 12;
  channel.say("sent");
  close(s);
  return 0;
}

TEST(Ping, EchoRequestFromThePeerCountsAsAnswer) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer(answer_with_echo_request);
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(0, peer.run("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"));
    peer.start();
    ASSERT_EQ("ready", peer.hear(5000));
    nvrtest::LogCapture log;
    EXPECT_TRUE(ping("10.50.0.2", 3000, nullptr)) << log.dump();
    EXPECT_FALSE(log.contains("Ping reply from")) << "the answer is the peer's request, not a reply";
    EXPECT_EQ("sent", peer.hear(3000));
    EXPECT_EQ(0, peer.wait_exit(3000));
  });
}

TEST(Ping, RawPeerDatagramLengths) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    // A raw socket of an unassigned protocol hands over the IPv4 header and
    // whatever payload the peer sent, however short.
    const int kProtocol = 253;
    int in = socket(AF_INET, SOCK_RAW, kProtocol);
    int out = socket(AF_INET, SOCK_RAW, kProtocol);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Case {
      size_t payload;
      bool judged;
    };
    for (Case c : {Case{7, false}, Case{8, true}}) {
      nvrtest::LogCapture log;
      uint8_t payload[8] = {8, 0, 0, 0, 0, 0, 0, 0};
      ASSERT_EQ(static_cast<ssize_t>(c.payload),
                sendto(out, payload, c.payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
      ASSERT_TRUE(readable(in));
      EXPECT_EQ(c.judged, recv_icmp(in)) << 20 + c.payload << " bytes";
      EXPECT_EQ(!c.judged, log.contains("Too short packet reveiced")) << log.dump();
    }
    close(in);
    close(out);
  });
}

}  // namespace
