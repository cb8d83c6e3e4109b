// TUDPSession over loopback and inside private namespaces.
#include "nvrkit/udp_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

// A plain datagram socket on 127.0.0.1 and an ephemeral port.
struct Endpoint {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  // The member initialisers have already run, so the socket is open and the port in addr is zero.
  // bind takes that zero as a request for a free port, and getsockname writes the chosen one back
  // into addr for port() to read.
  Endpoint() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Endpoint() { close(fd); }
  int port() const { return ntohs(addr.sin_port); }
  // Copies this endpoint's own loopback address and swaps only the port, which is enough because
  // the sessions under test listen on the same host.
  void send_to_port(int port, const std::string& text) const {
    sockaddr_in to = addr;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  // The next datagram within `wait_ms`, with its sender's port; "" if none.
  std::string receive(int* from_port, int wait_ms = 1000) const {
    // Splits milliseconds into seconds and microseconds: 1000 gives {1, 0} and 50 gives {0,
    // 50000}. A wait of 0 would switch the time-out off and block until a datagram comes.
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A time-out ends here as a negative result. An empty datagram also yields "", so tests must
    // send at least one byte to tell the two apart.
    if (n < 0) return "";
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
  }
};

// inet_ntoa returns a static buffer that a later call overwrites, so the text is copied into a
// string at once.
std::string dotted(const sockaddr_in& a) { return inet_ntoa(a.sin_addr); }

TEST(UdpSession, SendAnswersWhoeverSpokeLast) {
  // Counted before any socket exists, so the comparison after the block covers both endpoints as
  // well as the session.
  const int fds = nvrtest::open_fd_count();
  {
    Endpoint first, second;
    char host[] = "127.0.0.1";
    TUDPSession session(host, first.port());
    ASSERT_GE(session.sock, 0);
    const int port = session.get_send_port();
    EXPECT_GT(port, 0) << "the system chose an ephemeral port";
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(0, getsockname(session.sock, reinterpret_cast<sockaddr*>(&local), &len));
    EXPECT_EQ(port, ntohs(local.sin_port));
    EXPECT_EQ(htonl(INADDR_ANY), local.sin_addr.s_addr) << "bound on every local address";

    unsigned char hello[] = "hello";
    EXPECT_EQ(5, session.Send(hello, 5));
    int from = 0;
    EXPECT_EQ("hello", first.receive(&from));
    EXPECT_EQ(port, from);

    // The session was built with first as its peer. Recv stores the sender in peer_addr and Send
    // reads its target from there, so this one datagram redirects the reply to second.
    second.send_to_port(port, "who is there");
    unsigned char buf[64];
    EXPECT_EQ(12, session.Recv(buf, sizeof buf));
    EXPECT_EQ("127.0.0.1", dotted(session.peer_addr));
    EXPECT_EQ(second.port(), ntohs(session.peer_addr.sin_port));
    unsigned char reply[] = "me";
    EXPECT_EQ(2, session.Send(reply, 2));
    EXPECT_EQ("me", second.receive(nullptr));
    // This wait is expected to run out, so it is kept at 50 ms instead of the default second.
    EXPECT_EQ("", first.receive(nullptr, 50)) << "the reply went to the constructor's peer";

    // A datagram longer than the buffer is cut to it and still counts.
    first.send_to_port(port, "0123456789");
    EXPECT_EQ(4, session.Recv(buf, 4));
    EXPECT_EQ(first.port(), ntohs(session.peer_addr.sin_port));
  }
  EXPECT_EQ(fds, nvrtest::open_fd_count()) << "the destructor closes the socket";
}

TEST(UdpSession, PeerFromTheHostText) {
  struct Case {
    const char* host;
    int port;
    const char* address;
    int peer_port;
  };
  // inet_addr lets the last part fill the remaining bytes, so in "1.2.3" the 3 covers 16 bits and
  // becomes 0.3. Its failure value has all bits set, which prints as 255.255.255.255.
  const Case cases[] = {
      {"127.0.0.1", 5000, "127.0.0.1", 5000},
      {"10.1.2.3", 65536 + 80, "10.1.2.3", 80},  // the low 16 bits of the port
      {"999.1.1.1", 9, "255.255.255.255", 9},    // not an address: inet_addr's failure value
      {"1.2.3", 9, "1.2.0.3", 9},                // inet_addr's short forms
  };
  for (const Case& c : cases) {
    std::string host = c.host;
    // Nothing is sent, so the addresses need not be reachable; only the parsed peer_addr is
    // checked.
    TUDPSession session(&host[0], c.port);
    EXPECT_GE(session.sock, 0) << c.host;
    EXPECT_EQ(AF_INET, session.peer_addr.sin_family);
    EXPECT_EQ(c.address, dotted(session.peer_addr)) << c.host;
    EXPECT_EQ(c.peer_port, ntohs(session.peer_addr.sin_port)) << c.host;
  }
}

TEST(UdpSession, BlockingAndNonBlockingRecv) {
  Endpoint other;
  char host[] = "127.0.0.1";
  TUDPSession session(host, other.port());
  ASSERT_GE(session.sock, 0);
  const int port = session.get_send_port();

  // -2 marks a Recv that has not returned; the results checked in these tests are -1, 0 or a byte
  // count.
  std::atomic<int> got{-2};
  std::thread reader([&] {
    unsigned char buf[16];
    got = session.Recv(buf, sizeof buf);
  });
  // Gives the reader time to enter Recv. A reader that starts late still leaves -2, so a slow
  // machine cannot fail the check.
  usleep(150000);
  EXPECT_EQ(-2, got.load()) << "a blocking Recv waits for a datagram";
  other.send_to_port(port, "wake");
  reader.join();
  EXPECT_EQ(4, got.load());

  // Switched only after the join, so the mode does not change under a waiting Recv. An empty queue
  // then gives 0, distinct from the -1 of a session without a socket.
  EXPECT_EQ(0, session.set_non_blocking(true));
  unsigned char buf[16];
  EXPECT_EQ(0, session.Recv(buf, sizeof buf)) << "nothing to read";
  EXPECT_EQ(0, session.set_non_blocking(false));
}

TEST(UdpSession, NoSocketMeansMinusOne) {
  nvrtest::run_isolated(0, [] {
    char host[] = "127.0.0.1";
    // One session first: the undefined-behaviour sanitizer needs a free
    // descriptor the first time it checks an object of a class.
    { TUDPSession warm_up(host, 9); }
    // Opened before the descriptors run out and kept past the inner block, so the log is examined
    // once they are free again.
    nvrtest::LogCapture log;
    {
      nvrtest::DescriptorsUsedUp used_up;
      TUDPSession session(host, 9);
      EXPECT_EQ(-1, session.sock);
    }
    // On Linux 24 is EMFILE, the process's limit on open descriptors.
    EXPECT_TRUE(log.contains("TUDPSession::socket failed, errno=24")) << log.dump();
  });
}

TEST(UdpSession, HostNamesThroughTheHostsFile) {
  NVRTEST_REQUIRE_ROOT();
  // The mount namespace keeps the replaced /etc files private to this test, and the network
  // namespace keeps lookups away from the host's resolver.
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    nvrtest::TempDir dir;
    ASSERT_EQ(0, nvrtest::shell("printf '10.1.2.3 camera-7.lan\\n' > " + dir.file("hosts")));
    ASSERT_EQ(0, nvrtest::shell("printf 'nameserver 127.0.0.1\\n' > " + dir.file("resolv.conf")));
    ASSERT_TRUE(nvrtest::bind_mount(dir.file("hosts"), "/etc/hosts"));
    ASSERT_TRUE(nvrtest::bind_mount(dir.file("resolv.conf"), "/etc/resolv.conf"));
    const int fds = nvrtest::open_fd_count();
    {
      char known[] = "camera-7.lan";
      TUDPSession session(known, 8554);
      ASSERT_GE(session.sock, 0);
      EXPECT_EQ("10.1.2.3", dotted(session.peer_addr));
      EXPECT_EQ(8554, ntohs(session.peer_addr.sin_port));
    }
    {
      char unknown[] = "camera-8.lan";
      TUDPSession session(unknown, 8554);
      EXPECT_EQ(-1, session.sock);
      // Started after the constructor, whose own messages would otherwise spoil the empty-log
      // check. That check must also come before get_send_port, which does log.
      nvrtest::LogCapture log;
      unsigned char buf[8] = {};
      EXPECT_EQ(-1, session.Send(buf, sizeof buf));
      EXPECT_EQ(-1, session.Recv(buf, sizeof buf));
      EXPECT_TRUE(log.lines().empty()) << log.dump();
      EXPECT_EQ(-1, session.get_send_port());
      EXPECT_TRUE(log.contains("TUDPSession::get_send_port failed, ret=-1")) << log.dump();
      EXPECT_EQ(-1, session.set_non_blocking(true));
      // 9 is EBADF on Linux, the result of calling fcntl on descriptor -1.
      EXPECT_TRUE(log.contains("TUDPSession fcntl( -1, set_non_blocking failed, errno=9")) << log.dump();
    }
    EXPECT_EQ(fds, nvrtest::open_fd_count()) << "the failed session closed its socket";
  });
}

TEST(UdpSession, SendFailureIsLogged) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    // 999.1.1.1 becomes the broadcast address, which a socket without
    // SO_BROADCAST may not send to.
    char host[] = "999.1.1.1";
    // The constructor accepts the unusable address and opens a socket, so the failure first shows
    // in Send.
    TUDPSession session(host, 9);
    ASSERT_GE(session.sock, 0);
    nvrtest::LogCapture log;
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, session.Send(buf, sizeof buf));
    // The match stops before the number, so it holds for whichever errno the kernel reports.
    EXPECT_TRUE(log.contains("sendto failed, errno=")) << log.dump();
  });
}

}  // namespace
