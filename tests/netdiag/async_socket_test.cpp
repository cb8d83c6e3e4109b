// CAsyncSocket over loopback, and broadcasts across a veth pair between
// private namespaces.
#include "nvrkit/async_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/emulator.h"
#include "support/log_capture.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

using nvrtest::PeerNetns;
using nvrtest::sh;

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int int_option(CAsyncSocket& s, int option) {
  int value = -1;
  int len = sizeof value;
  EXPECT_TRUE(s.GetSockOpt(option, &value, &len, SOL_SOCKET));
  EXPECT_EQ(static_cast<int>(sizeof value), len);
  return value;
}

sockaddr_in ipv4(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(dotted);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Runs first in its own process (each test does): nothing has set them yet.
TEST(AsyncSocket, SourceSettingsStartAsLoadedAndKeepWhatIsStored) {
  EXPECT_EQ(0u, CAsyncSocket::GetSrcNetAddress());
  EXPECT_EQ(0xFFFFFFFFu, CAsyncSocket::GetSrcBroadcastAddress());
  EXPECT_EQ("", CAsyncSocket::GetSrcInterfaceName());

  CAsyncSocket::SetSrcNetAddress(0x0A000001u);
  CAsyncSocket::SetSrcBroadcastAddress(0x0A0000FFu);
  char name[] = "eth7";
  CAsyncSocket::SetSrcInterfaceName(name);
  name[3] = '9';
  EXPECT_EQ(0x0A000001u, CAsyncSocket::GetSrcNetAddress());
  EXPECT_EQ(0x0A0000FFu, CAsyncSocket::GetSrcBroadcastAddress());
  EXPECT_EQ("eth7", CAsyncSocket::GetSrcInterfaceName()) << "the name is a copy";
  EXPECT_EQ("eth7", CAsyncSocket::src_net_interface_name);
  char empty[] = "";
  CAsyncSocket::SetSrcInterfaceName(empty);
  CAsyncSocket::SetSrcNetAddress(0);
  CAsyncSocket::SetSrcBroadcastAddress(0xFFFFFFFFu);
}

TEST(AsyncSocket, LifecycleAndEmptyObject) {
  const int fds = nvrtest::open_fd_count();
  {
    CAsyncSocket s;
    EXPECT_EQ(-1, s.fd);
    EXPECT_EQ(0, s.Create(0, SOCK_STREAM, 0, nullptr)) << "only datagram sockets are made";
    EXPECT_EQ(-1, s.fd);
    EXPECT_EQ(fds, nvrtest::open_fd_count());

    // An empty object fails at once.
    int value = 1;
    int len = sizeof value;
    char buf[8] = {};
    sockaddr_in to = ipv4("127.0.0.1", 9);
    int to_len = sizeof to;
    EXPECT_FALSE(s.SetSockOpt(SO_REUSEADDR, &value, sizeof value, SOL_SOCKET));
    EXPECT_FALSE(s.GetSockOpt(SO_REUSEADDR, &value, &len, SOL_SOCKET));
    EXPECT_EQ(-1, s.SendTo(buf, sizeof buf, reinterpret_cast<sockaddr*>(&to), sizeof to, 0));
    EXPECT_EQ(-1, s.ReceiveFrom(buf, sizeof buf, reinterpret_cast<sockaddr*>(&to), &to_len, 0));
    EXPECT_EQ(0, s.OnReceive(0));

    ASSERT_EQ(1, s.Create(0, SOCK_DGRAM, 0, nullptr));
    ASSERT_GE(s.fd, 0);
    const int fd = s.fd;
    EXPECT_EQ(1, int_option(s, SO_REUSEADDR));
    EXPECT_EQ(1, int_option(s, SO_BROADCAST));
    EXPECT_EQ(SOCK_DGRAM, int_option(s, SO_TYPE));
    EXPECT_GT(local_port(fd), 0) << "port 0 lets the system choose";
    EXPECT_EQ(1, s.Create(0, SOCK_STREAM, 0, nullptr)) << "a socket is held already";
    EXPECT_EQ(fd, s.fd);

    // The option name comes first and the level last; errors keep errno.
    timeval tv{0, 20000};
    EXPECT_TRUE(s.SetSockOpt(SO_RCVTIMEO, &tv, sizeof tv, SOL_SOCKET));
    EXPECT_FALSE(s.SetSockOpt(SO_RCVTIMEO, &tv, sizeof tv, IPPROTO_UDP));
    errno = 0;
    EXPECT_EQ(-1, s.ReceiveFrom(buf, sizeof buf, nullptr, nullptr, 0));
    EXPECT_EQ(EAGAIN, errno) << "the receive time-out set through SetSockOpt applies";

    s.Close();
    EXPECT_EQ(-1, s.fd);
    s.Close();
    EXPECT_EQ(fds, nvrtest::open_fd_count());
    ASSERT_EQ(1, s.Create(0, SOCK_DGRAM, 0, nullptr));
  }
  EXPECT_EQ(fds, nvrtest::open_fd_count()) << "the destructor closes the socket";
}

TEST(AsyncSocket, LoopbackRoundTrip) {
  CAsyncSocket a, b;
  ASSERT_EQ(1, a.Create(0, SOCK_DGRAM, 0, nullptr));
  ASSERT_EQ(1, b.Create(0, SOCK_DGRAM, 0, nullptr));
  sockaddr_in to = ipv4("127.0.0.1", local_port(b.fd));
  EXPECT_EQ(4, a.SendTo("ping", 4, reinterpret_cast<sockaddr*>(&to), sizeof to, 0));
  char buf[16];
  sockaddr_in from{};
  int from_len = sizeof from + 4;
  EXPECT_EQ(4, b.ReceiveFrom(buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &from_len, 0));
  EXPECT_EQ(0, memcmp(buf, "ping", 4));
  EXPECT_EQ(static_cast<int>(sizeof from), from_len);
  EXPECT_EQ(local_port(a.fd), ntohs(from.sin_port));
  EXPECT_EQ(-1, b.ReceiveFrom(buf, sizeof buf, nullptr, nullptr, MSG_DONTWAIT)) << "flags are passed on";
}

TEST(AsyncSocket, TwoObjectsShareAPort) {
  CAsyncSocket a, b;
  ASSERT_EQ(1, a.Create(0, SOCK_DGRAM, 0, nullptr));
  const int port = local_port(a.fd);
  EXPECT_EQ(1, b.Create(static_cast<unsigned int>(port), SOCK_DGRAM, 0, nullptr)) << "address reuse";
  EXPECT_EQ(port, local_port(b.fd));

  // A socket without address reuse holding the port makes the bind step fail.
  const int fds = nvrtest::open_fd_count();
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = ipv4("0.0.0.0", 0);
  ASSERT_EQ(0, bind(plain, reinterpret_cast<sockaddr*>(&any), sizeof any));
  nvrtest::LogCapture log;
  CAsyncSocket c;
  EXPECT_EQ(0, c.Create(static_cast<unsigned int>(local_port(plain)), SOCK_DGRAM, 0, nullptr));
  EXPECT_EQ(-1, c.fd);
  EXPECT_TRUE(log.contains("CAsyncSocket::Create() bind error!!!")) << log.dump();
  close(plain);
  EXPECT_EQ(fds, nvrtest::open_fd_count());
}

TEST(AsyncSocket, NoDescriptorLeft) {
  nvrtest::run_isolated(0, [] {
    nvrtest::LogCapture log;
    CAsyncSocket s;
    {
      nvrtest::DescriptorsUsedUp used_up;
      EXPECT_EQ(0, s.Create(0, SOCK_DGRAM, 0, nullptr));
    }
    EXPECT_EQ(-1, s.fd);
    EXPECT_TRUE(log.contains("CAsyncSocket::Create() error: socket() errno=24, strerror=Too many open files"))
        << log.dump();
  });
}

TEST(AsyncSocket, MissingInterfaceFailsAtTheBindingStep) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    const int fds = nvrtest::open_fd_count();
    nvrtest::LogCapture log;
    char missing[] = "nosuch9";
    CAsyncSocket::SetSrcInterfaceName(missing);
    CAsyncSocket s;
    EXPECT_EQ(0, s.Create(0, SOCK_DGRAM, 0, nullptr));
    EXPECT_EQ(-1, s.fd);
    EXPECT_EQ(fds, nvrtest::open_fd_count()) << "the socket of the failed step is closed";
    EXPECT_TRUE(
        log.contains("CAsyncSocket::Create() setsockopt (SO_BINDTODEVICE) failed, Device interface=nosuch9"))
        << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << "one line, naming the failing step\n" << log.dump();

    char lo[] = "lo";
    CAsyncSocket::SetSrcInterfaceName(lo);
    EXPECT_EQ(1, s.Create(0, SOCK_DGRAM, 0, nullptr)) << "an existing interface binds";
    char bound[IFNAMSIZ] = {};
    int len = sizeof bound;
    EXPECT_TRUE(s.GetSockOpt(SO_BINDTODEVICE, bound, &len, SOL_SOCKET));
    EXPECT_STREQ("lo", bound);
  });
}

constexpr int kDiscoveryPort = 30303;

// Receives two datagrams on the discovery port and reports each as
// "<text> from <sender>".
int discovery_listener(PeerNetns::Channel& channel) {
  CAsyncSocket s;
  if (s.Create(kDiscoveryPort, SOCK_DGRAM, 0, nullptr) != 1) return 10;
  timeval tv{5, 0};
  s.SetSockOpt(SO_RCVTIMEO, &tv, sizeof tv, SOL_SOCKET);
  channel.say("ready");
  for (int i = 0; i < 2; ++i) {
    char buf[64];
    sockaddr_in from{};
    int from_len = sizeof from;
    int n = s.ReceiveFrom(buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &from_len, 0);
    if (n < 0) return 11;
    channel.say(std::string(buf, static_cast<size_t>(n)) + " from " + inet_ntoa(from.sin_addr));
  }
  return 0;
}

TEST(AsyncSocket, BroadcastReachesTheVethPeer) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer(discovery_listener);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(sh("ip link add a0 type veth peer name b0"));
    ASSERT_TRUE(sh("ip link set b0 netns " + std::to_string(peer.pid())));
    ASSERT_TRUE(sh("ip addr add 10.40.0.1/24 dev a0 && ip link set a0 up"));
    // Without an interface binding the limited broadcast follows the default route.
    ASSERT_TRUE(sh("ip route add default via 10.40.0.2 dev a0"));
    ASSERT_EQ(0, peer.run("ip addr add 10.40.0.2/24 dev b0"));
    ASSERT_EQ(0, peer.run("ip link set b0 up"));
    ASSERT_TRUE(nvrtest::wait_link_up("a0"));
    peer.start();
    ASSERT_EQ("ready", peer.hear(5000));

    const int fds = nvrtest::open_fd_count();
    sockaddr_in to = ipv4("255.255.255.255", kDiscoveryPort);
    for (const char* name : {"", "a0"}) {
      std::string iface = name;
      CAsyncSocket::SetSrcInterfaceName(&iface[0]);
      CAsyncSocket s;
      ASSERT_EQ(1, s.Create(0, SOCK_DGRAM, 0, nullptr)) << "interface '" << name << "'";
      std::string text = std::string("hello via '") + name + "'";
      EXPECT_EQ(static_cast<int>(text.size()), s.SendTo(text.data(), static_cast<int>(text.size()),
                                                        reinterpret_cast<sockaddr*>(&to), sizeof to, 0));
      EXPECT_EQ(text + " from 10.40.0.1", peer.hear(3000));
    }
    EXPECT_EQ(0, peer.wait_exit(3000));
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

}  // namespace
